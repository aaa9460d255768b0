#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hid/report/protocolhandler.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {
class Dorv384TriggerMeasurement;
class Dorv96TriggerMeasurement;
class Ovra1TriggerMeasurement;
class Ovra96TriggerMeasurement;
class Sivo96TriggerMeasurement;
} // namespace tvx::devices::tevrix::hid::report::request

namespace tvx::fuzz {

using tvx::devices::tevrix::hid::report::ProtocolHandler;
using tvx::devices::tevrix::hid::report::request::RequestReport;

// The measurement class of every reader model, each with a measurement under
// way whose pages the measurements target offers them. A setting from 0 to
// 15 picks the measurement: the wavelengths of the absorbance readers, the
// integration time, the number of filter sets (0 to 3, so also none). The
// seeds are recorded from virtual readers answering the triggers of the same
// settings.
class MeasuringReaders {
public:
    enum class Model : uint8_t {
        Ovra96,
        OvraSolo,
        Dorv96,
        Dorv384,
        Sivo96,
    };
    static constexpr Model kModels[] = {Model::Ovra96, Model::OvraSolo, Model::Dorv96, Model::Dorv384, Model::Sivo96};

    explicit MeasuringReaders(ProtocolHandler &handler);
    ~MeasuringReaders();
    MeasuringReaders(const MeasuringReaders &) = delete;
    MeasuringReaders &operator=(const MeasuringReaders &) = delete;

    // Queues the model's trigger; its measurement replaces the one under way.
    void start(Model model, uint8_t setting);
    void startAll(uint8_t setting);
    // Offers a page to each class in turn until one takes it.
    void offer(const devices::tevrix::hid::hid_report_t &page);
    // As the engine's abort resets them.
    void clear();
    std::vector<std::shared_ptr<RequestReport>> all() const;

private:
    std::shared_ptr<devices::tevrix::hid::report::request::Ovra96TriggerMeasurement> m_ovra96;
    std::shared_ptr<devices::tevrix::hid::report::request::Ovra1TriggerMeasurement> m_ovraSolo;
    std::shared_ptr<devices::tevrix::hid::report::request::Dorv96TriggerMeasurement> m_dorv96;
    std::shared_ptr<devices::tevrix::hid::report::request::Dorv384TriggerMeasurement> m_dorv384;
    std::shared_ptr<devices::tevrix::hid::report::request::Sivo96TriggerMeasurement> m_sivo96;
};

} // namespace tvx::fuzz
