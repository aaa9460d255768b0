#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/apimemory.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hidmeasurements.h"
#include "device/devicefixture.h"
#include "hid/report/report.h"
#include "eventually.h"
#include "virtualdevice.h"

namespace tvx::test {

using tevrix::device::library::detail::ApiMemory;
using tevrix::device::library::detail::LockedStorage;
using tevrix::device::library::detail::device::features::HidDeviceValues;
using tevrix::device::library::detail::device::features::HidMeasurements;

// One reader of a kind on the double, opened as the process object would,
// with the device's two features and records from the registry that go
// when the test ends.
class FeatureFixture : public DeviceFixture {
protected:
    void TearDown() override
    {
        device.reset();
        for (const auto &release : releases) {
            release();
        }
        DeviceFixture::TearDown();
    }

    // Attaches a reader of the kind (listing the default reports without
    // `missing`) and opens it; the start-up's traffic has been answered
    // when it returns.
    void openReader(const char *kind, std::vector<uint16_t> missing = {})
    {
        reader = tvx_fakehid_attach(kind, "S1");
        ASSERT_NE(reader, 0);
        if (!missing.empty()) {
            auto ids = VirtualDevice::defaultReports(*VirtualDevice::kindFromName(kind), DeviceMode::Application);
            std::erase_if(ids, [&](uint16_t id) { return std::find(missing.begin(), missing.end(), id) != missing.end(); });
            ASSERT_TRUE(tvx_fakehid_set_supported_reports(reader, ids.data(), ids.size()));
        }
        device = open(reader, "S1");
        settle(*device);
    }

    // The reader leaves the bus; the device is left without transport.
    void loseTransport()
    {
        ASSERT_TRUE(tvx_fakehid_detach(reader));
        ASSERT_TRUE(eventually([this] { return !device->isOpen(); }));
    }

    HidDeviceValues &values() { return device->deviceValues(); }
    HidMeasurements &measurements() { return device->measurements(); }
    static ApiMemory &memory() { return tevrix::device::library::detail::Api::instance().memory(); }

    // A record of the registry, freed when the test ends.
    template <typename Record>
    Record *record(LockedStorage<Record> storage)
    {
        Record *made = storage.create();
        releases.push_back([storage, made]() mutable { storage.free(made); });
        return made;
    }

    // The reports of the id the host wrote since the reader was attached.
    std::size_t written(uint16_t reportId) const { return tvx_fakehid_written(reader, reportId); }

    // Reads of one data field the host wrote. Counting the field rather than
    // every data read keeps the device's own background reads (queue depth,
    // heartbeat) out of the count.
    std::size_t fieldReads(uint16_t field) const
    {
        std::size_t count = 0;
        tvx_fakehid_packet packet{};
        for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
            const auto word = [&](std::size_t at) { return packet.report[at] | packet.report[at + 1] << 8; };
            count += packet.to_device != 0 && word(0) == tvx::devices::tevrix::hid::REPORT_ID_DATA_READ && word(2) == field ? 1 : 0;
        }
        return count;
    }

    // The payload of the last report of the id the host wrote.
    std::vector<uint8_t> lastWritten(uint16_t reportId) const
    {
        std::vector<uint8_t> last;
        tvx_fakehid_packet packet{};
        for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
            if (packet.to_device != 0 && (packet.report[0] | packet.report[1] << 8) == reportId) {
                last.assign(std::begin(packet.report), std::end(packet.report));
            }
        }
        return last;
    }

    int reader = 0;
    std::vector<std::function<void()>> releases;
};

} // namespace tvx::test
