/*
 * Keeps one measurement object per reader model, all built on the same protocol handler, and turns
 * a small setting into the arguments of their measure calls. Pages offered later pass through the
 * objects in a fixed order until one takes them. Clearing resets every object, whether or not it
 * was started.
 */
#include "measuringreaders.h"

#include <array>
#include <chrono>

#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"

namespace tvx::fuzz {

using namespace tvx::devices::tevrix::hid::report::request;

namespace {
template <std::size_t N>
std::array<bool, N> allWells()
{
    std::array<bool, N> wells{};
    wells.fill(true);
    return wells;
}
} // namespace

MeasuringReaders::MeasuringReaders(ProtocolHandler &handler)
    : m_ovra96(std::make_shared<Ovra96TriggerMeasurement>(handler)),
      m_ovraSolo(std::make_shared<Ovra1TriggerMeasurement>(handler)),
      m_dorv96(std::make_shared<Dorv96TriggerMeasurement>(handler)),
      m_dorv384(std::make_shared<Dorv384TriggerMeasurement>(handler)),
      m_sivo96(std::make_shared<Sivo96TriggerMeasurement>(handler))
{
}

MeasuringReaders::~MeasuringReaders() = default;

void MeasuringReaders::start(Model model, uint8_t setting)
{
    // The product is computed as an int, so setting 15 gives 15000 microseconds without wrapping,
    // and setting 0 a time of zero.
    const auto integration = std::chrono::microseconds(setting * 1000);
    switch (model) {
    case Model::Ovra96:
        // Odd settings pass 620 as the second value, even ones 0: setting 3 gives 403 and 620,
        // setting 2 gives 402 and 0.
        m_ovra96->measure(static_cast<int16_t>(400 + setting), static_cast<int16_t>(setting % 2 != 0 ? 620 : 0), 1,
                          std::nullopt);
        break;
    case Model::OvraSolo:
        m_ovraSolo->measure(static_cast<int16_t>(400 + setting), 0, 0, std::nullopt);
        break;
    case Model::Dorv96:
        m_dorv96->measure(integration, 0, allWells<96>(), std::nullopt);
        break;
    case Model::Dorv384:
        m_dorv384->measure(integration, 0, allWells<384>(), std::nullopt);
        break;
    case Model::Sivo96: {
        std::vector<uint8_t> sets;
        // Setting 6 leaves 2 and so picks sets 0 and 1; a multiple of 4 leaves the list empty.
        for (uint8_t set = 0; set < setting % 4; ++set) {
            sets.push_back(set);
        }
        m_sivo96->measure(integration, sets, 0, allWells<96>(), std::nullopt);
        break;
    }
    }
}

void MeasuringReaders::startAll(uint8_t setting)
{
    for (const Model model : kModels) {
        start(model, setting);
    }
}

void MeasuringReaders::offer(const devices::tevrix::hid::hid_report_t &page)
{
    for (const auto &reader : all()) {
        // Any status but Unhandled ends the search, so later classes do not see the page; one that
        // nobody takes is dropped silently.
        if (reader->processIncomingReply(page).status != devices::tevrix::hid::report::ProcessingStatus::Unhandled) {
            return;
        }
    }
}

void MeasuringReaders::clear()
{
    for (const auto &reader : all()) {
        reader->clearState();
    }
}

std::vector<std::shared_ptr<RequestReport>> MeasuringReaders::all() const
{
    // This order decides which class is offered a page first. The returned pointers share
    // ownership with the members.
    return {m_ovra96, m_ovraSolo, m_dorv96, m_dorv384, m_sivo96};
}

} // namespace tvx::fuzz
