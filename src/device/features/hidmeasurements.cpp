/*
 * Runs the absorbance, luminescence and fluorescence measurements of one reader, and the reads
 * that go with them, each answered through a future. A call checks support, then its arguments,
 * then the connection on the caller's thread, copies what it needs from the configuration and
 * queues the rest on the task worker. Measurements and calibrations share one MeasurementQueue,
 * where one holds the turn until its answer is set; the wavelength, filter set and module reads do
 * not take a turn. Lists guarded by m_listMutex carry results from one call to the checks of the
 * next, so wavelengths or filter sets must be read before a configuration that names them is
 * accepted.
 */
#include "device/features/hidmeasurements.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "api/apimemory.h"
#include "api/errorcode.h"
#include "device/apiworker.h"
#include "device/features/featurehelpers.h"
#include "device/features/hiddevicevalues.h"
#include "device/hidserialdevice.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "hid/report/request/status.h"

namespace tevrix::device::library::detail::device::features {

using namespace std::chrono_literals;
using tvx::devices::tevrix::hid::guarded;
using tvx::devices::tevrix::hid::hidLog;
namespace request = tvx::devices::tevrix::hid::report::request;
using request::AbsMeasurementResult;
using request::AbsModuleData;
using request::AbsWavelength;
using request::Dorv384TriggerMeasurement;
using request::Dorv96TriggerMeasurement;
using request::FluFilterSet;
using request::Ovra1TriggerMeasurement;
using request::Ovra96TriggerMeasurement;
using request::Sivo96TriggerMeasurement;
using request::Status;

// Serves the measurements of one device one at a time. The measurement
// classes cancel a request still running when the next one starts, so a
// second caller's measurement waits until the first has its answer; each
// parked start is queued on the task worker when the one before it ends.
// A restart waits the same way: it begins once the one in flight has its
// answer, before a parked one starts, which then finds it under way. So
// does an update's step that holds the request queue, which takes the turn
// of a measurement: those that come meanwhile park until it lets go.
//
// Threads: enter on the task worker; leave wherever the answer of the
// measurement in flight is set (protocol thread, task worker) or where its
// last holder lets go. Held by the feature and by the tasks it queued; the
// answers' hooks hold it weakly, so one that fires after the feature has
// gone does nothing.
class MeasurementQueue : public std::enable_shared_from_this<MeasurementQueue> {
public:
    using Start = std::function<void(const HidMeasurements::Answer &)>;

    explicit MeasurementQueue(HidSerialDevice &device) : m_device(device) {}

    // Claims the turn and begins at once when nobody holds it; otherwise parks the start together
    // with its answer, for leave() to begin in order of arrival.
    void enter(const HidMeasurements::Answer &reply, Start start)
    {
        // As at the call: a restart under way is answered at once.
        if (m_device.restartUnderWay()) {
            reply->set(TEVRIX_ERROR_NOT_CONNECTED);
            return;
        }
        {
            // The flag is tested and claimed under one lock, so of two starts that arrive together
            // one begins and the other parks.
            std::lock_guard lock(m_mutex);
            if (m_busy) {
                m_parked.push_back({reply, std::move(start)});
                return;
            }
            m_busy = true;
        }
        // Begun with the lock released: a start may set its answer at once, and the hook on that
        // answer runs leave(), which takes the same mutex.
        begin(reply, start);
    }

    // Gives a step that is no measurement the same exclusive turn. With the queue idle it runs
    // here, on the caller's thread; otherwise it is stored and runs later on whichever thread
    // calls leave().
    void takeTurn(std::function<void(ProtocolHandler::QueueTurn)> step)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_busy) {
                m_busy = true;
            } else {
                m_turnSteps.push_back(std::move(step));
                // A moved-from std::function has no specified content, so it is emptied
                // explicitly; the test after the lock reads an empty step as one that was stored.
                step = nullptr;
            }
        }
        if (!step) {
            hidLog(HidLogLevel::Info, "The image transfer waits until the measurement in flight has its answer.");
            return;
        }
        // Reached only with m_busy claimed above, so the step owns the turn before it gets its
        // token.
        runTurnStep(step);
    }

    // Runs the step here when the queue is idle, or stores it for the end of the current turn.
    // Unlike enter() and takeTurn() it does not claim the turn for the step.
    void afterInFlight(std::function<void()> then)
    {
        // Remembers the outcome beyond the lock, so that neither the logging nor the step itself
        // runs with the mutex held.
        bool waits = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_busy) {
                // There is one slot for such a step, not a list: one stored while another still
                // waits takes its place.
                m_afterInFlight = std::move(then);
                waits = true;
            }
        }
        if (waits) {
            hidLog(HidLogLevel::Info, "The restart waits until the measurement in flight has its answer.");
            return;
        }
        then();
    }

private:
    // A measurement waiting for its turn. The answer is kept next to the start so that a restart
    // can answer the call without ever starting it.
    struct Parked {
        HidMeasurements::Answer reply;
        Start start;
    };

    // Starts a measurement whose turn has come. The caller must have m_busy claimed for it,
    // because the hook set here gives the turn away again.
    void begin(const HidMeasurements::Answer &reply, const Start &start)
    {
        // The hook goes on before anything can set the answer. Each way out below, be it a
        // refusal, a failed start or a result much later, then ends in leave(); without it the
        // queue would stay busy and the parked calls would wait on.
        reply->whenFinished([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->leave();
            }
        });
        // The checks and the start run inside the helper, so that a start that throws still gives
        // its caller an answer and, through the hook, passes the turn on.
        answerOrFail(reply, [&] {
            // A parked measurement starts long after its call's checks: a
            // restart begun meanwhile (as the one before had its answer) is
            // answered now, as at the call, and nothing goes to the reader.
            if (m_device.restartUnderWay()) {
                reply->set(TEVRIX_ERROR_NOT_CONNECTED);
                return;
            }
            // A reader lost meanwhile: the call was waiting on it, and
            // answers as the one before did, without a request of its own.
            if (!m_device.isOpen()) {
                reply->set(m_device.readerSilent() ? TEVRIX_ERROR_COMMUNICATION_FAILED : TEVRIX_ERROR_REQUEST_FAILED);
                return;
            }
            start(reply);
        });
    }

    // The step holds the turn until the last copy of its token goes; the
    // turn then passes on as at the end of a measurement.
    void runTurnStep(const std::function<void(ProtocolHandler::QueueTurn)> &step)
    {
        // The token holds a null pointer but still has a deleter, which a shared_ptr runs when its
        // last copy goes, even for null. A step that keeps a copy for a long transfer keeps the
        // turn that long; one that drops it gives the turn back as it returns.
        ProtocolHandler::QueueTurn turn(nullptr, [weak = weak_from_this()](const void *) {
            if (auto self = weak.lock()) {
                self->leave();
            }
        });
        // The token is moved into the step and no copy stays behind here, since one would hold the
        // turn beyond the step's own use of it.
        guarded("A step that holds the request queue", [&] { step(std::move(turn)); });
    }

    // Passes the turn on. A step waiting for the measurement in flight comes first, then the steps
    // that hold the request queue, then the parked measurements, oldest first within each list.
    // With measurements B and C parked and a turn step T stored behind A, the order after A is T,
    // B, C.
    void leave()
    {
        // Goes round again only after a waiting step, which does not take the turn itself. The
        // other two cases return, because what they started calls leave() when it ends.
        for (;;) {
            std::function<void()> waiting;
            std::function<void(ProtocolHandler::QueueTurn)> turnStep;
            std::optional<Parked> next;
            {
                // The lock covers only the choice of what comes next. The chosen work is moved out
                // to the locals and run after the lock is released, as it may come back into this
                // queue.
                std::lock_guard lock(m_mutex);
                if (m_afterInFlight) {
                    // Taken out before it runs, so the slot is free again and the next round does
                    // not find the same step.
                    waiting = std::exchange(m_afterInFlight, {});
                } else if (!m_turnSteps.empty()) {
                    turnStep = std::move(m_turnSteps.front());
                    m_turnSteps.pop_front();
                } else if (m_parked.empty()) {
                    // Under the lock that stores a step: none is left behind.
                    m_busy = false;
                    return;
                } else {
                    // m_busy stays true while the turn passes to the parked start, so a
                    // measurement that arrives in between parks behind the others instead of
                    // overtaking them.
                    next = std::move(m_parked.front());
                    m_parked.pop_front();
                }
            }
            if (next) {
                // This may be the protocol thread, so the start is handed to the task worker
                // rather than run here. The task holds the queue by a shared pointer, which keeps
                // it alive until the start has begun even if the feature lets go of it first.
                m_device.apiWorker().addTask(
                    [self = shared_from_this(), next = std::move(*next)] { self->begin(next.reply, next.start); });
                return;
            }
            if (turnStep) {
                // The token made there ends this turn. If the step drops it at once, leave() has
                // already run again, nested, by the time the call returns, so nothing more may be
                // done with the turn here.
                runTurnStep(turnStep);
                return;
            }
            // Still busy meanwhile: a measurement that comes now parks, and
            // finds the restart under way when its turn comes.
            guarded("The step after a measurement", waiting);
            // Runs while m_busy is still true. When it has emptied the parked list, the next round
            // takes a stored turn step or, with none left, marks the queue idle.
            answerParkedWhileRestarting();
        }
    }

    // The restart has begun: every measurement parked answers now, as at its
    // call, not one after the other on the task worker, where the
    // reconnect's search may hold each for long.
    void answerParkedWhileRestarting()
    {
        // The step that ran need not have begun a restart. If none is under way, the parked
        // measurements keep their places and start in turn.
        if (!m_device.restartUnderWay()) {
            return;
        }
        std::deque<Parked> parked;
        {
            std::lock_guard lock(m_mutex);
            // Swapped out under the lock and answered after it, so that whatever an answer sets
            // off can enter the queue without meeting a held mutex. These answers have not been
            // through begin() and carry no hook from it, so setting them does not pass the turn
            // on.
            parked.swap(m_parked);
        }
        for (const Parked &each : parked) {
            each.reply->set(TEVRIX_ERROR_NOT_CONNECTED);
        }
    }

    HidSerialDevice &m_device;
    // Guards the flag, the parked starts and the steps after the one in
    // flight.
    std::mutex m_mutex;
    // True from the moment a measurement or step claims the turn until leave() finds nothing
    // waiting. It is not cleared between one holder and the next.
    bool m_busy = false;
    // Measurements in order of arrival; filled only while m_busy is true.
    std::deque<Parked> m_parked;
    // Runs before the two lists, whatever they hold, once the current turn ends.
    std::function<void()> m_afterInFlight;
    // Steps that will hold the turn themselves, in order of arrival. They go ahead of parked
    // measurements, even those that were parked earlier.
    std::deque<std::function<void(ProtocolHandler::QueueTurn)>> m_turnSteps;
};

namespace {

// The shortest custom integration time a measurement accepts.
constexpr HidMeasurements::Microseconds kShortestCustomIntegration = 50ms;
// The luminescence trigger carries 32 bits of microseconds...
constexpr HidMeasurements::Microseconds kLongestLuminescenceIntegration{std::numeric_limits<uint32_t>::max()};
// ...the fluorescence trigger 16 bits of whole milliseconds.
constexpr HidMeasurements::Microseconds kLongestFluorescenceIntegration =
    std::chrono::milliseconds(std::numeric_limits<uint16_t>::max() + 1) - 1us;
// The module read's answer when the device acknowledged it with code 4.
constexpr auto kModulesNack = ReturnCode::Nack4;
// A calibration after which the status disagrees.
constexpr tevrix_error_code kCalibrationRefused = TEVRIX_ERROR_REQUEST_FAILED;

// Sets the code first and hands the same future back, so a refused call returns with its answer
// ready and nothing queued. The reply is not under a turn yet, so the measurement queue is not
// touched.
std::future<tevrix_error_code> refuse(const HidMeasurements::Answer &reply, std::future<tevrix_error_code> answer,
                                      tevrix_error_code code)
{
    reply->set(code);
    return answer;
}

// Turns the configured choice into microseconds, the unit in which the limits are compared. A
// value that is none of the named cases counts as 2 s and is not refused.
template <typename Config>
HidMeasurements::Microseconds integrationTime(const Config &config)
{
    // Switched as a plain number, since a C caller can store a value in the field that the
    // enumeration does not name; such a value reaches the default.
    switch (static_cast<uint32_t>(config.integration_time)) {
    case TEVRIX_INTEGRATION_TIME_100_MS:
        return 100ms;
    case TEVRIX_INTEGRATION_TIME_20_S:
        return 20s;
    case TEVRIX_INTEGRATION_TIME_CUSTOM:
        // Widened to 64 bits before the multiplication: 5,000,000 ms becomes 5,000,000,000 us,
        // which 32 bits could not hold. A setting of 250 becomes 250,000 us.
        return HidMeasurements::Microseconds(static_cast<int64_t>(config.custom_integration_time_ms) * 1000);
    default:
        return 2s;
    }
}

// A custom time below the shortest, or any time the trigger cannot carry,
// is refused before anything is sent.
template <typename Config>
bool integrationAccepted(const Config &config, HidMeasurements::Microseconds longest)
{
    const auto integration = integrationTime(config);
    // Only a custom time can fall below the shortest: 49 ms is refused and 50 ms accepted. The
    // fixed choices start at 100 ms.
    if (config.integration_time == TEVRIX_INTEGRATION_TIME_CUSTOM && integration < kShortestCustomIntegration) {
        return false;
    }
    // The limit itself is accepted. For luminescence it is 4,294,967,295 us, a little over 71
    // minutes. For fluorescence it is 65,536 ms less 1 us, that is 65,535,999 us, so a time of
    // 65,535 ms passes and one of 65,536 ms does not; cut to whole milliseconds, the longest
    // accepted time still fits 16 bits.
    return integration <= longest;
}

// Copies the wells into a value a queued start can own. The caller's configuration is read only
// during the call, while the start may run much later.
template <std::size_t N>
std::array<bool, N> wellsOf(const bool (&wells)[N])
{
    std::array<bool, N> copy{};
    std::copy(std::begin(wells), std::end(wells), copy.begin());
    return copy;
}

// True when at least one well is selected. Only the fluorescence check asks for this.
template <std::size_t N>
bool anyWell(const bool (&wells)[N])
{
    return std::find(std::begin(wells), std::end(wells), true) != std::end(wells);
}

// Compares by value, so it serves both the list of int the device's wavelengths are kept in and
// the list of uint16_t of initialised ones, without narrowing either.
template <typename Wavelength>
bool listed(const std::vector<Wavelength> &list, uint16_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The signal must be listed; a reference of 0 means none and is skipped. With 450 and 620 listed,
// signal 450 with reference 0 or 620 passes, while signal 450 with reference 500 fails. An empty
// list refuses the configuration.
template <typename List>
bool singleConfigListed(const List &list, const tevrix_ovra96_single_measurement_config_t &config)
{
    return !list.empty() && listed(list, config.signal_wavelength) &&
           (config.reference_wavelength == 0 || listed(list, config.reference_wavelength));
}

// Entries 0 are skipped; every other entry must be listed.
template <typename List>
bool multipleConfigListed(const List &list, const tevrix_ovra96_multiple_measurement_config_t &config)
{
    // Tested before the array is touched: no entries or no array is not a valid configuration. An
    // array holding only zeros does pass below and later gives an empty queue.
    if (config.count == 0 || config.wavelengths == nullptr) {
        return false;
    }
    return std::all_of(config.wavelengths, config.wavelengths + config.count,
                       [&](uint16_t wavelength) { return wavelength == 0 || listed(list, wavelength); });
}

// Copies the wavelengths out of the caller's array, which a queued start could no longer rely on.
// Order and duplicates are kept and only zeros go: 450, 0, 620, 450 becomes 450, 620, 450. The
// count must match the array, as the entries are read without a further test.
std::queue<uint16_t> nonZeroWavelengths(const tevrix_ovra96_multiple_measurement_config_t &config)
{
    std::queue<uint16_t> queue;
    for (uint32_t i = 0; i < config.count; ++i) {
        if (config.wavelengths[i] != 0) {
            queue.push(config.wavelengths[i]);
        }
    }
    return queue;
}

// The first plate of an absorbance result; none throws, which answers 1.
const request::AbsPlate &firstPlate(const AbsMeasurementResult &result)
{
    // Throws when the result holds another alternative than plates or holds no plate. The
    // reference points into the result, so it is good only as long as the result is, here for the
    // length of the completion.
    return std::get<std::vector<request::AbsPlate>>(result).at(0);
}

// The trigger's flags for a configuration's trigger flag.
uint8_t absorbanceFlags(bool triggerFlag) { return static_cast<uint8_t>(triggerFlag ? 2 : 1); }

// Answers code, or 3 when the registry's record went before it could be
// written.
void answerWritten(const HidMeasurements::Answer &reply, bool written, tevrix_error_code code = TEVRIX_ERROR_NONE)
{
    reply->set(written ? code : TEVRIX_ERROR_INVALID_ARGUMENT);
}

} // namespace

// The queue is made through make_shared because it takes weak and shared pointers to itself, which
// needs a shared owner from the start.
HidMeasurements::HidMeasurements(HidSerialDevice &device, ApiMemory &memory)
    : m_device(device), m_memory(memory), m_measurements(std::make_shared<MeasurementQueue>(device))
{
}

HidMeasurements::~HidMeasurements() = default;

// Lets a restart wait for the answer in flight. The step may run before this returns, on the
// caller's thread, if nothing is in flight.
void HidMeasurements::afterMeasurementInFlight(std::function<void()> then)
{
    m_measurements->afterInFlight(std::move(then));
}

// The step receives a token and holds up new measurements until the last copy of that token is
// gone, so it should keep one exactly as long as it needs the request queue.
void HidMeasurements::takeMeasurementTurn(std::function<void(std::shared_ptr<const void>)> step)
{
    m_measurements->takeTurn(std::move(step));
}

// Carries a checked measurement to the task worker, so the calling thread goes back to its caller
// without sending the trigger. The task shares ownership of the queue. The start must own its
// inputs by value, as it may sit parked behind other measurements long after the call has
// returned.
void HidMeasurements::queueMeasurement(const Answer &reply, std::function<void(const Answer &)> start)
{
    m_device.apiWorker().addTask([queue = m_measurements, reply, start = std::move(start)]() mutable {
        queue->enter(reply, std::move(start));
    });
}

// Returns a copy taken under the lock, so a check can walk it while a completion replaces the list
// on another thread. The list is empty until getAbsAvailableWavelengths has had an answer.
std::vector<int> HidMeasurements::availableWavelengths() const
{
    std::lock_guard lock(m_listMutex);
    return m_availableWavelengths;
}

// Holds wavelengths whose calibration the device's status has confirmed, not those merely asked
// for.
std::vector<uint16_t> HidMeasurements::initializedWavelengths() const
{
    std::lock_guard lock(m_listMutex);
    return m_initializedWavelengths;
}

// Indices of the filter sets last read by getSivo96AvailableFilterSets; empty before that, so no
// fluorescence configuration is valid until then.
std::vector<uint8_t> HidMeasurements::availableFilterSets() const
{
    std::lock_guard lock(m_listMutex);
    return m_availableFilterSets;
}

// ---- Capability queries

bool HidMeasurements::absAvailableWavelengthsSupported() const
{
    return supportedReport<AbsWavelength>(m_device) != nullptr;
}

bool HidMeasurements::ovra96MeasurementSupported() const
{
    return supportedReport<Ovra96TriggerMeasurement>(m_device) != nullptr;
}

bool HidMeasurements::ovra96ModulesSupported() const { return supportedReport<AbsModuleData>(m_device) != nullptr; }

bool HidMeasurements::ovraSoloMeasurementSupported() const
{
    return supportedReport<Ovra1TriggerMeasurement>(m_device) != nullptr;
}

bool HidMeasurements::dorv96MeasurementSupported() const
{
    return supportedReport<Dorv96TriggerMeasurement>(m_device) != nullptr;
}

bool HidMeasurements::dorv384MeasurementSupported() const
{
    return supportedReport<Dorv384TriggerMeasurement>(m_device) != nullptr;
}

bool HidMeasurements::sivo96MeasurementSupported() const
{
    return supportedReport<Sivo96TriggerMeasurement>(m_device) != nullptr;
}

bool HidMeasurements::sivo96AvailableFilterSetsSupported() const
{
    // Registered is enough: a device without the report refuses the request.
    return m_device.protocolHandler().requestHandler().reportAvailable<FluFilterSet>();
}

// ---- Configuration tests

bool HidMeasurements::isOvra96SingleInitializationConfigValid(
    const tevrix_ovra96_single_measurement_config_t *config) const
{
    // Before a calibration the question is what the device offers, so the list read from it
    // decides. The pointer must not be null; callers test it first.
    return singleConfigListed(availableWavelengths(), *config);
}

bool HidMeasurements::isOvra96SingleMeasurementConfigValid(const tevrix_ovra96_single_measurement_config_t *config) const
{
    // Before a measurement the question is what has been calibrated, so a wavelength the device
    // offers but has not been initialised for fails here. The reference needs its own calibration
    // too.
    return singleConfigListed(initializedWavelengths(), *config);
}

bool HidMeasurements::isOvra96MultipleInitializationConfigValid(
    const tevrix_ovra96_multiple_measurement_config_t *config) const
{
    // Judged against what the device offers, as for a single wavelength; an entry of 0 is a gap
    // and is not looked up.
    return multipleConfigListed(availableWavelengths(), *config);
}

bool HidMeasurements::isOvra96MultipleMeasurementConfigValid(
    const tevrix_ovra96_multiple_measurement_config_t *config) const
{
    // Each entry that is not 0 must have been calibrated, or the whole configuration is refused
    // before the first wavelength is measured.
    return multipleConfigListed(initializedWavelengths(), *config);
}

bool HidMeasurements::isSivo96MeasurementConfigValid(const tevrix_sivo96_measurement_config_t *config) const
{
    // Copied once into a local: each call returns a new vector, and the search and its end must
    // belong to the same one.
    const auto filterSets = availableFilterSets();
    return std::find(filterSets.begin(), filterSets.end(), config->filter_set_index) != filterSets.end() &&
           anyWell(config->wells);
}

HidMeasurements::Microseconds HidMeasurements::toIntegrationTime(const tevrix_dorv96_measurement_config_t *config)
{
    return integrationTime(*config);
}

HidMeasurements::Microseconds HidMeasurements::toIntegrationTime(const tevrix_dorv384_measurement_config_t *config)
{
    return integrationTime(*config);
}

HidMeasurements::Microseconds HidMeasurements::toIntegrationTime(const tevrix_sivo96_measurement_config_t *config)
{
    return integrationTime(*config);
}

// ---- Absorbance

std::future<tevrix_error_code> HidMeasurements::getAbsAvailableWavelengths(tevrix_ovra96_wavelengths_t *wavelengths)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    // The order of the checks decides which code a caller sees: a device without the report
    // answers NOT_SUPPORTED whatever the pointer, and a bad pointer is reported even with the
    // device closed.
    if (!absAvailableWavelengthsSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    // Pinned on the caller's thread and carried in the completion, which writes through the pin
    // and not through the caller's raw pointer, and learns from it when the record has gone.
    const auto pinned = m_memory.ovra96Wavelengths().pin(wavelengths);
    if (!pinned) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    queueRequest<AbsWavelength>(m_device, reply, [this, pinned](AbsWavelength &command, const Answer &queued) {
        command.request(completion<std::vector<int>>(queued, [this, queued, pinned](const std::vector<int> &list) {
            {
                // Stored before the answer is set, so a caller that wakes on the future can
                // validate an initialisation at once. The list is kept even if the record went
                // meanwhile and the answer is 3.
                std::lock_guard lock(m_listMutex);
                m_availableWavelengths = list;
            }
            const bool written =
                pinned.write([&list](tevrix_ovra96_wavelengths_t &, std::vector<uint16_t> &backing) {
                    // Replaces the former content, so a second read does not append; the int
                    // values are narrowed to the record's 16 bits here.
                    backing.assign(list.begin(), list.end());
                });
            answerWritten(queued, written);
        }));
    });
    return answer;
}

// Asks for the slot status and waits for it on this thread. It must therefore not be called on the
// task worker or the protocol thread, which the request needs to get its answer.
tevrix_error_code HidMeasurements::checkSlot()
{
    tevrix_device_slot_state slot = TEVRIX_DEVICE_SLOT_STATE_UNKNOWN;
    const tevrix_error_code code = m_device.deviceValues().getSlotStatus(&slot).get();
    if (code != TEVRIX_ERROR_NONE) {
        // A status that could not be read ends the initialisation with the read's own code.
        return code;
    }
    // Only an undefined slot stops the initialisation; the other states, unknown included, go on.
    return slot == TEVRIX_DEVICE_SLOT_STATE_UNDEFINED ? TEVRIX_ERROR_SLOT_UNDEFINED : TEVRIX_ERROR_NONE;
}

// Calibrates the signal wavelength, and the reference if there is one, with a single trigger, then
// reads the status to learn whether the device accepted it. Only then are the wavelengths listed
// as initialised. getAbsAvailableWavelengths must have been answered first, or the configuration
// is refused as invalid.
std::future<tevrix_error_code>
HidMeasurements::ovra96InitializeSingleMeasurement(const tevrix_ovra96_single_measurement_config_t *config)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (config == nullptr || !isOvra96SingleInitializationConfigValid(config)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Comes last because it sends a request and waits: the cheaper checks have passed and the
    // connection is open by then.
    if (const tevrix_error_code slot = checkSlot(); slot != TEVRIX_ERROR_NONE) {
        return refuse(reply, std::move(answer), slot);
    }
    // Copied before queueing; the configuration belongs to the caller and is not read after this
    // call returns.
    const uint16_t signal = config->signal_wavelength;
    const uint16_t reference = config->reference_wavelength;
    queueMeasurement(reply, [this, signal, reference](const Answer &queued) {
        {
            // Cleared when the turn comes, not at the call. If the calibration then fails, the
            // list stays empty and a following measurement answers NOT_INITIALIZED instead of
            // using a former calibration.
            std::lock_guard lock(m_listMutex);
            m_initializedWavelengths.clear();
        }
        withReport<Ovra96TriggerMeasurement>(m_device, queued, [&](Ovra96TriggerMeasurement &trigger) {
            trigger.calibrate(static_cast<int16_t>(signal), static_cast<int16_t>(reference), 0,
                              afterSuccess(queued, [this, queued, signal, reference] {
                                  withReport<Status>(m_device, queued, [&](Status &status) {
                                      status.request(completion<Status::StatusResult>(
                                          queued, [this, queued, signal, reference](const Status::StatusResult &result) {
                                              // Both must hold: an initialised device that reports
                                              // an error code is refused as well.
                                              if (!result.initialized || result.errorCode != 0) {
                                                  queued->set(kCalibrationRefused);
                                                  return;
                                              }
                                              {
                                                  // Entered before the answer is set, so a measurement
                                                  // called right after the future is ready passes its
                                                  // check. A reference of 0 stands for none and is
                                                  // left out.
                                                  std::lock_guard lock(m_listMutex);
                                                  m_initializedWavelengths.push_back(signal);
                                                  if (reference != 0) {
                                                      m_initializedWavelengths.push_back(reference);
                                                  }
                                              }
                                              queued->set(TEVRIX_ERROR_NONE);
                                          }));
                                  });
                              }));
        });
    });
    return answer;
}

// Takes several wavelengths through one turn of the queue. The zeros are dropped and the rest
// copied here; initOvra96MultipleWavelengths then calibrates them one after another, and the
// answer is set only at the end of that chain.
std::future<tevrix_error_code>
HidMeasurements::ovra96InitializeMultipleMeasurement(const tevrix_ovra96_multiple_measurement_config_t *config)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (config == nullptr || !isOvra96MultipleInitializationConfigValid(config)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    if (const tevrix_error_code slot = checkSlot(); slot != TEVRIX_ERROR_NONE) {
        return refuse(reply, std::move(answer), slot);
    }
    queueMeasurement(reply, [this, wavelengths = nonZeroWavelengths(*config)](const Answer &queued) {
        initOvra96MultipleWavelengths(wavelengths, queued);
    });
    return answer;
}

// Handles the front wavelength and calls itself with the rest once the status has confirmed it.
// For 450 and 620 that is calibrate 450, status, calibrate 620, status, then an empty queue and
// the answer. The reply stays unset in between, so no other measurement gets the turn halfway. A
// refusal stops the chain; wavelengths confirmed before it stay listed.
void HidMeasurements::initOvra96MultipleWavelengths(const Wavelengths &wavelengths, const Answer &reply)
{
    // The end of the chain, and also the answer to a configuration of zeros only, which sends no
    // calibration.
    if (wavelengths.empty()) {
        reply->set(TEVRIX_ERROR_NONE);
        return;
    }
    withReport<Ovra96TriggerMeasurement>(m_device, reply, [&](Ovra96TriggerMeasurement &trigger) {
        trigger.calibrate(
            static_cast<int16_t>(wavelengths.front()), 0, 0, afterSuccess(reply, [this, reply, wavelengths] {
                withReport<Status>(m_device, reply, [&](Status &status) {
                    status.request(completion<Status::StatusResult>(
                        reply, [this, reply, rest = wavelengths](const Status::StatusResult &result) mutable {
                            if (!result.initialized || result.errorCode != 0) {
                                reply->set(kCalibrationRefused);
                                return;
                            }
                            {
                                std::lock_guard lock(m_listMutex);
                                // Listed only after its own status, and before the pop that
                                // discards it from the queue.
                                m_initializedWavelengths.push_back(rest.front());
                            }
                            rest.pop();
                            initOvra96MultipleWavelengths(rest, reply);
                        }));
                });
            }));
    });
}

std::future<tevrix_error_code>
HidMeasurements::ovra96SingleMeasure(const tevrix_ovra96_single_measurement_config_t *config,
                                     tevrix_ovra96_single_measurement_result_t *result)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (config == nullptr || result == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    // Checked at the call against the list as it is now. The answer of the initialisation must
    // therefore have arrived first; one that is still running does not count.
    if (!isOvra96SingleMeasurementConfigValid(config)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_INITIALIZED);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    const auto signal = static_cast<int16_t>(config->signal_wavelength);
    const auto reference = static_cast<int16_t>(config->reference_wavelength);
    // The flag byte is 2 with the trigger flag set and 1 without it.
    const uint8_t flags = absorbanceFlags(config->trigger_flag);
    // Built before queueing and copied into the start, so the raw result pointer is tied to its
    // registry storage while the call is still running.
    RecordOutput output(m_memory.ovra96SingleMeasurementResult(), result);
    queueMeasurement(reply, [this, signal, reference, flags, output](const Answer &queued) {
        withReport<Ovra96TriggerMeasurement>(m_device, queued, [&](Ovra96TriggerMeasurement &trigger) {
            trigger.measure(signal, reference, flags,
                            completion<AbsMeasurementResult>(
                                queued, [queued, output](const AbsMeasurementResult &measured) mutable {
                                    // A result of the wrong kind or without a plate throws here,
                                    // before the record is touched, and the completion turns that
                                    // into an error answer.
                                    const auto &plate = firstPlate(measured);
                                    answerWritten(queued, output.write([&](auto &record) {
                                        // The plate's size decides how many values are copied, so
                                        // record.values must have room for at least that many.
                                        std::copy(plate.begin(), plate.end(), std::begin(record.values));
                                    }));
                                }));
        });
    });
    return answer;
}

// Measures the wavelengths one after another in one turn and adds a row to the record for each.
// The row order is the configuration's order with the zeros left out: 450, 0, 620 gives row 0 for
// 450 and row 1 for 620.
std::future<tevrix_error_code>
HidMeasurements::ovra96MultipleMeasure(const tevrix_ovra96_multiple_measurement_config_t *config,
                                       tevrix_ovra96_multiple_measurement_result_t *result)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    const auto pinned = m_memory.ovra96MultipleMeasurementResult().pin(result);
    // A count of 0 passes here even without an array, but not the next check: it answers
    // NOT_INITIALIZED, where the initialisation call answers INVALID_ARGUMENT for the same
    // configuration.
    if (config == nullptr || !pinned || (config->count != 0 && config->wavelengths == nullptr)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!isOvra96MultipleMeasurementConfigValid(config)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_INITIALIZED);
    }
    // The rows are appended one by one later, so those of a former measurement must go first. This
    // happens before the connection check: a closed device leaves the record without rows, while a
    // configuration refused above leaves the old ones.
    if (!pinned.write([](auto &, MeasurementRows &rows) { rows.clear(); })) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    queueMeasurement(reply, [this, wavelengths = nonZeroWavelengths(*config), triggerFlag = config->trigger_flag,
                             pinned](const Answer &queued) {
        measureOvra96MultipleWavelengths(wavelengths, triggerFlag, queued, pinned);
    });
    return answer;
}

// Measures the front wavelength, appends its plate and calls itself with the rest until the queue
// is empty. As in the calibration chain, the reply is set only at the end, which keeps the turn.
// If a later wavelength fails, the rows written so far stay in the record beside the error code.
void HidMeasurements::measureOvra96MultipleWavelengths(
    const Wavelengths &wavelengths, bool triggerFlag, const Answer &reply,
    const PinnedRecord<tevrix_ovra96_multiple_measurement_result_t> &result)
{
    if (wavelengths.empty()) {
        reply->set(TEVRIX_ERROR_NONE);
        return;
    }
    withReport<Ovra96TriggerMeasurement>(m_device, reply, [&](Ovra96TriggerMeasurement &trigger) {
        trigger.measure(
            static_cast<int16_t>(wavelengths.front()), 0, absorbanceFlags(triggerFlag),
            completion<AbsMeasurementResult>(
                reply, [this, reply, rest = wavelengths, triggerFlag, result](const AbsMeasurementResult &measured) mutable {
                    const auto &plate = firstPlate(measured);
                    const bool written = result.write([&plate](auto &, MeasurementRows &rows) { rows.push_back(plate); });
                    // The record has gone, so the remaining wavelengths are not measured: there
                    // would be nowhere to put their rows.
                    if (!written) {
                        reply->set(TEVRIX_ERROR_INVALID_ARGUMENT);
                        return;
                    }
                    // Popped only after the row is in, which keeps rows and wavelengths in step.
                    rest.pop();
                    measureOvra96MultipleWavelengths(rest, triggerFlag, reply, result);
                }));
    });
}

// Reads the module list into the pinned record. It goes through queueRequest and not through the
// measurement queue, so it does not wait for a turn there.
std::future<tevrix_error_code> HidMeasurements::ovra96GetModules(tevrix_ovra96_modules_t *modules)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96ModulesSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    const auto pinned = m_memory.ovra96Modules().pin(modules);
    if (!pinned) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    queueRequest<AbsModuleData>(m_device, reply, [pinned](AbsModuleData &command, const Answer &queued) {
        // Written out instead of using completion() because one return code gets its own meaning:
        // a Nack4 answers REQUEST_ABANDONED, and the other failures take the general translation.
        command.request(ResultCallback([queued, pinned](ReturnCode code, const std::any &data, unsigned) {
            answerOrFail(queued, [&] {
                if (code == kModulesNack) {
                    queued->set(TEVRIX_ERROR_REQUEST_ABANDONED);
                    return;
                }
                if (code != ReturnCode::Success) {
                    queued->set(return_code_to_error_code(code));
                    return;
                }
                // Cast to a reference, so the list is not copied. Data of another type throws,
                // which the surrounding helper turns into an answer.
                const auto &read = std::any_cast<const std::vector<AbsModuleData::ModuleDataResult> &>(data);
                const bool written =
                    pinned.write([&read](tevrix_ovra96_modules_t &, Ovra96ModuleBackingStorage &backing) {
                        Ovra96ModuleArray &array = backing.modules();
                        Ovra96ModuleTexts &texts = backing.texts();
                        // Both lists are emptied together and then filled in the same loop. Entry
                        // i of one must describe the same module as entry i of the other.
                        array.clear();
                        texts.clear();
                        for (const auto &module : read) {
                            // The three text pointers are left null here; the strings themselves
                            // go into the texts list at the same index. The positional order must
                            // follow the fields of the public structure.
                            array.push_back({module.slot_index, nullptr, nullptr, nullptr,
                                             module.mask_supported_positions, module.wavelength,
                                             static_cast<uint16_t>(module.fwhm), module.ampacity,
                                             module.num_setup_attempts, module.calibrated_slot_index,
                                             module.module_state});
                            texts.push_back({module.serial_number, module.ref_number, module.production_date});
                        }
                    });
                answerWritten(queued, written);
            });
        }));
    });
    return answer;
}

// Needs no output record: the caller learns only whether the read succeeded.
std::future<tevrix_error_code> HidMeasurements::ovra96SetupModules()
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovra96ModulesSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // The module-data read, as the module list; its answer is dropped.
    queueRequest<AbsModuleData>(m_device, reply, [](AbsModuleData &command, const Answer &queued) {
        command.request(afterSuccess(queued, [queued] { queued->set(TEVRIX_ERROR_NONE); }));
    });
    return answer;
}

// One link in a chain of requests: writes 1 or 0 to the auto mode field and runs the continuation
// only if the write succeeded. Otherwise the reply gets the translated code and the chain ends.
// Once the write succeeds, the continuation is responsible for setting the reply.
void HidMeasurements::enableOvraSoloAutoMode(bool on, std::function<void()> &&continuation, const Answer &reply)
{
    // The write first reads the field for its description, so this costs two requests, and a
    // failure of either one arrives in the callback below.
    m_device.deviceValues().writeDeviceField(
        request::DATA_FIELD_AUTO_MODE, uint32_t{on ? 1U : 0U},
        [reply, continuation = std::move(continuation)](ReturnCode code) {
            answerOrFail(reply, [&] {
                if (code != ReturnCode::Success) {
                    reply->set(return_code_to_error_code(code));
                    return;
                }
                // Called inside the helper, so that a continuation that throws still leads to an
                // answer and the turn is not kept.
                continuation();
            });
        });
}

// Runs four steps in one turn: auto mode on, calibrate, auto mode off, status. Unlike the 96-well
// calibration it keeps no list of initialised wavelengths; ovraSoloMeasure asks the device itself
// instead.
std::future<tevrix_error_code> HidMeasurements::ovraSoloInitializeMeasurement(uint16_t wavelength)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovraSoloMeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (!listed(availableWavelengths(), wavelength)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    queueMeasurement(reply, [this, wavelength](const Answer &queued) {
        // Auto mode on for the calibration, off again after it, then the
        // status tells whether the reader took it.
        enableOvraSoloAutoMode(true, [this, wavelength, queued] {
            withReport<Ovra1TriggerMeasurement>(m_device, queued, [&](Ovra1TriggerMeasurement &trigger) {
                trigger.calibrate(
                    static_cast<int16_t>(wavelength), 0, 0, afterSuccess(queued, [this, queued] {
                        enableOvraSoloAutoMode(false, [this, queued] {
                            m_device.deviceValues().requestStatusReport(
                                [queued](ReturnCode code, std::optional<Status::StatusResult> status) {
                                    // The return code comes first, then whether there is a status
                                    // at all, and only then its fields, as the optional may be
                                    // empty when the request failed. Each way of failing gives the
                                    // same code, including a status request that got no answer.
                                    const bool initialized = code == ReturnCode::Success && status &&
                                                             status->initialized && status->errorCode == 0;
                                    queued->set(initialized ? TEVRIX_ERROR_NONE : kCalibrationRefused);
                                });
                        }, queued);
                    }));
            });
        }, queued);
    });
    return answer;
}

std::future<tevrix_error_code> HidMeasurements::ovraSoloMeasure(uint16_t wavelength, float *value)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!ovraSoloMeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    // This is the caller's own float and not a registry record, so nothing can tell later whether
    // it still exists. The caller must keep it alive until the future is ready.
    if (value == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // A device that says it is not initialised still measures: it decides.
    if (const auto initialized = m_device.deviceValues().getInitialized().get();
        initialized.first != TEVRIX_ERROR_NONE) {
        // Only the code of the query counts here, which means the status could not be read. The
        // wait for it takes place on the caller's thread, before the measurement is queued.
        return refuse(reply, std::move(answer), initialized.first);
    }
    queueMeasurement(reply, [this, wavelength, value](const Answer &queued) {
        withReport<Ovra1TriggerMeasurement>(m_device, queued, [&](Ovra1TriggerMeasurement &trigger) {
            // Sent without a reference and with flag byte 1, the value absorbanceFlags gives when
            // no trigger flag is set.
            trigger.measure(static_cast<int16_t>(wavelength), 0, 1,
                            completion<AbsMeasurementResult>(queued, [queued, value](const AbsMeasurementResult &measured) {
                                *value = std::get<float>(measured);
                                // Set after the value is written, so a caller that wakes on the
                                // future reads the new one.
                                queued->set(TEVRIX_ERROR_NONE);
                            }));
        });
    });
    return answer;
}

// ---- Luminescence and fluorescence

std::future<tevrix_error_code> HidMeasurements::dorv96Measure(const tevrix_dorv96_measurement_config_t *config,
                                                              tevrix_dorv96_measurement_result_t *result)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!dorv96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    // The null tests must stay in front, since the integration check reads the configuration. Too
    // short a custom time, or one beyond 32 bits of microseconds, is refused here with the same
    // code as a null pointer.
    if (config == nullptr || result == nullptr || !integrationAccepted(*config, kLongestLuminescenceIntegration)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    RecordOutput output(m_memory.dorv96MeasurementResult(), result);
    // The captures are evaluated now, on the caller's thread, while the configuration is still
    // valid; the start works on the copies alone.
    queueMeasurement(reply, [this, integration = toIntegrationTime(config), wells = wellsOf(config->wells),
                             output](const Answer &queued) {
        withReport<Dorv96TriggerMeasurement>(m_device, queued, [&](Dorv96TriggerMeasurement &trigger) {
            trigger.measure(integration, 0, wells,
                            completion<Dorv96TriggerMeasurement::Results>(
                                queued, [queued, output](const Dorv96TriggerMeasurement::Results &measured) mutable {
                                    // Only the first plate is used. A result without one throws
                                    // here and is answered as a failure, with the record left as
                                    // it was.
                                    const auto &plate = measured.plates.at(0);
                                    answerWritten(queued, output.write([&](auto &record) {
                                        std::copy(plate.begin(), plate.end(), std::begin(record.values));
                                    }));
                                }));
        });
    });
    return answer;
}

std::future<tevrix_error_code> HidMeasurements::dorv384Measure(const tevrix_dorv384_measurement_config_t *config,
                                                               tevrix_dorv384_measurement_result_t *result)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!dorv384MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (config == nullptr || result == nullptr || !integrationAccepted(*config, kLongestLuminescenceIntegration)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Follows the same path as the 96-well luminescence measurement, with its own record type and
    // report.
    RecordOutput output(m_memory.dorv384MeasurementResult(), result);
    queueMeasurement(reply, [this, integration = toIntegrationTime(config), wells = wellsOf(config->wells),
                             output](const Answer &queued) {
        withReport<Dorv384TriggerMeasurement>(m_device, queued, [&](Dorv384TriggerMeasurement &trigger) {
            trigger.measure(integration, 0, wells,
                            completion<Dorv384TriggerMeasurement::Results>(
                                queued, [queued, output](const Dorv384TriggerMeasurement::Results &measured) mutable {
                                    const auto &plate = measured.plates.at(0);
                                    answerWritten(queued, output.write([&](auto &record) {
                                        std::copy(plate.begin(), plate.end(), std::begin(record.values));
                                        // Written in the same step as the values, so the flag and
                                        // the values in the record come from one measurement.
                                        record.result_flag = measured.resultFlag;
                                    }));
                                }));
        });
    });
    return answer;
}

// Reads the filter sets once and keeps them in two forms: full records for the caller and the bare
// indices for the check of later fluorescence configurations.
std::future<tevrix_error_code> HidMeasurements::getSivo96AvailableFilterSets(tevrix_sivo96_filter_sets_t *filterSets)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!sivo96AvailableFilterSetsSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    const auto pinned = m_memory.sivo96FilterSets().pin(filterSets);
    if (!pinned) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    using SetList = std::vector<FluFilterSet::FilterSetResult>;
    queueRequest<FluFilterSet>(m_device, reply, [this, pinned](FluFilterSet &command, const Answer &queued) {
        command.request(completion<SetList>(queued, [this, queued, pinned](const SetList &read) {
            std::vector<tevrix_sivo96_filter_set_t> records;
            std::vector<uint8_t> indices;
            for (const auto &set : read) {
                // The record takes the first two exc and the first two meas entries of a set.
                records.push_back({set.index, {set.exc[0], set.exc[1]}, {set.meas[0], set.meas[1]}});
                indices.push_back(set.index);
            }
            {
                // The indices are in place before the answer is set, so sivo96Measure can be
                // called as soon as the future is ready. They replace the former list as a whole.
                std::lock_guard lock(m_listMutex);
                m_availableFilterSets = std::move(indices);
            }
            const bool written =
                pinned.write([&records](tevrix_sivo96_filter_sets_t &, std::vector<tevrix_sivo96_filter_set_t> &backing) {
                    // Moved, as the records have no further use here; the indices were stored
                    // separately above.
                    backing = std::move(records);
                });
            answerWritten(queued, written);
        }));
    });
    return answer;
}

std::future<tevrix_error_code> HidMeasurements::sivo96Measure(const tevrix_sivo96_measurement_config_t *config,
                                                              tevrix_sivo96_measurement_result_t *result)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    if (!sivo96MeasurementSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    // Null pointers are ruled out before the configuration is read. The filter set must be in the
    // list read earlier and at least one well selected; a device whose sets have not been read
    // answers INVALID_ARGUMENT, not NOT_INITIALIZED.
    if (config == nullptr || result == nullptr || !isSivo96MeasurementConfigValid(config) ||
        !integrationAccepted(*config, kLongestFluorescenceIntegration)) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    RecordOutput output(m_memory.sivo96MeasurementResult(), result);
    // The filter set index is copied too, as it is needed twice: to ask for the set and to find
    // its plates in the answer.
    queueMeasurement(reply, [this, integration = toIntegrationTime(config), filterSet = config->filter_set_index,
                             wells = wellsOf(config->wells), output](const Answer &queued) {
        withReport<Sivo96TriggerMeasurement>(m_device, queued, [&](Sivo96TriggerMeasurement &trigger) {
            // The trigger takes a list of filter sets; one is measured per call, so the list has a
            // single entry.
            trigger.measure(
                integration, {filterSet}, 0, wells,
                completion<Sivo96TriggerMeasurement::Results>(
                    queued, [queued, output, filterSet](const Sivo96TriggerMeasurement::Results &measured) mutable {
                        // An answer without pages of the configured set was
                        // refused (7) before it came here; at() only keeps a
                        // broken result from being read out of bounds (1).
                        const auto &plate = measured.filterSetPlates.at(filterSet).at(0);
                        answerWritten(queued, output.write([&](auto &record) {
                            std::copy(plate.begin(), plate.end(), std::begin(record.values));
                        }));
                    }));
        });
    });
    return answer;
}

} // namespace tevrix::device::library::detail::device::features
