/*
 * Answers a caller's questions about one reader (environment values, slot, uptime, flags, state,
 * identity texts) by sending requests through the report objects registered on the device. The
 * typical operation makes a Reply, takes its future, refuses what it can on the caller's thread,
 * then queues a task on the device's worker; the request's completion writes the output first and
 * sets the reply last, so a caller woken by the future finds the value in place. Outputs that may
 * be registry records are pinned before the task is queued, while plain numbers and flags are
 * written straight through the caller's pointer. The device-information read splits into three
 * reads joined by a countdown. Tasks and callbacks refer to the device and to this object without
 * owning them, so both must outlive queued work.
 */
#include "device/features/hiddevicevalues.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include "api/apimemory.h"
#include "api/errorcode.h"
#include "device/features/devicelabel.h"
#include "device/features/featurehelpers.h"
#include "device/hidserialdevice.h"
#include "hid/report/guarded.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/versions.h"

namespace tevrix::device::library::detail::device::features {

using tvx::devices::tevrix::hid::guarded;
namespace request = tvx::devices::tevrix::hid::report::request;
using request::DataFields;
using request::Environment;
using request::Status;
using request::Versions;

namespace {

// The readout orientation follows the z acceleration beyond this magnitude.
constexpr int kOrientationThreshold = 4;
// The single-sample reader counts its uptime in milliseconds.
constexpr uint32_t kOvraSoloUptimeDivisor = 1000;

// Writes the output before it sets the reply, since the caller may read the output as soon as the
// future is ready. A registry record freed meanwhile turns the answer into
// TEVRIX_ERROR_INVALID_ARGUMENT, whatever code was passed, a failed request's code included.
template <typename Record>
void deliver(const Answer &reply, const RecordOutput<Record> &output, Record value, tevrix_error_code code)
{
    const bool written = output.write([value](Record &record) { record = value; });
    reply->set(written ? code : TEVRIX_ERROR_INVALID_ARGUMENT);
}

// UNDEFINED stands for a reply that came but carries a byte other than 0 or 1; a request that
// failed is told apart from it by the UNKNOWN that getSlotStatus writes.
tevrix_device_slot_state slotState(tvx::devices::tevrix::hid::slot_status occupied)
{
    // Switching on the raw byte lets a value the enumeration does not name end in the default
    // case.
    switch (static_cast<uint8_t>(occupied)) {
    case 0:
        return TEVRIX_DEVICE_SLOT_STATE_EMPTY;
    case 1:
        return TEVRIX_DEVICE_SLOT_STATE_OCCUPIED;
    default:
        return TEVRIX_DEVICE_SLOT_STATE_UNDEFINED;
    }
}

// Both bounds are exclusive: z = 5 reads as up and z = -5 as down, while 4, 0 and -4 all stay
// unknown.
tevrix_device_readout_orientation orientation(int z)
{
    if (z > kOrientationThreshold) {
        return TEVRIX_DEVICE_READOUT_ORIENTATION_UP;
    }
    if (z < -kOrientationThreshold) {
        return TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN;
    }
    return TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN;
}

// The future comes in as an argument because a promise gives out its future only once, and the
// operation has already taken it. It is ready when the caller gets it.
std::future<tevrix_error_code> refuse(const Answer &reply, std::future<tevrix_error_code> answer,
                                      tevrix_error_code code)
{
    reply->set(code);
    return answer;
}

// One environment read whose values become the caller's output.
template <typename OnValues>
std::future<tevrix_error_code> readEnvironment(HidSerialDevice &device, bool supported, const void *output,
                                               OnValues onValues)
{
    auto reply = Reply<tevrix_error_code>::make();
    auto answer = reply->future();
    // The order of the refusals is part of the answer: an unsupported value is reported as such
    // even with a null output or a closed device, and a null output goes before a lost connection.
    if (!supported) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (output == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // The device may still close after the check above. The caller then hears the code of the
    // failed request, or the Cancelled answer the reply gives when its task is dropped unrun.
    queueRequest<Environment>(device, reply, [onValues](Environment &environment, const Answer &queued) {
        // A failed request never reaches onValues, so the output keeps what it had. A result of
        // another type makes completion's cast throw, which answers TEVRIX_ERROR_GENERIC.
        environment.request(completion<Environment::EnvValues>(queued, [queued, onValues](const auto &values) {
            onValues(values);
            queued->set(TEVRIX_ERROR_NONE);
        }));
    });
    return answer;
}

// The three texts of a device-information record, read at once. Every part
// ends in the countdown exactly once, whatever became of it; the last one
// writes the kind and answers. A part that fails keeps its text as it was;
// when all three fail nothing was read, and that is no success.
class DeviceInfoRead {
public:
    DeviceInfoRead(const HidDeviceValues &values, Answer reply, PinnedRecord<tevrix_device_info_t> info)
        : m_values(values), m_reply(std::move(reply)), m_info(std::move(info))
    {
    }

    // The object lives only for this call, while the reads end later on other threads. Whatever a
    // callback needs must therefore be copied into it; only the lambdas given to part may capture
    // this, as part runs them at once.
    void start()
    {
        auto reply = m_reply;
        auto info = m_info;
        const HidSerialDevice &device = m_values.device();
        // Taken when the read starts, and written into the record only after the last part has
        // ended.
        const tevrix_device_types kind = device.deviceInformation().type;
        // Must equal the number of part calls below: with a higher count the last part would never
        // be recognized, with a lower one the answer would go out while a read is still under way.
        auto remaining = std::make_shared<std::atomic<int>>(3);
        auto anyRead = std::make_shared<std::atomic<bool>>(false);
        // Shared by the three parts; its captures keep the reply and the pinned record alive until
        // the last callback is gone.
        m_countdown = std::make_shared<const std::function<void(bool)>>(
            [reply, info, remaining, anyRead, kind, &device](bool read) mutable {
                // Stored before the count goes down, so that the last part to end sees a success
                // of either earlier one.
                if (read) {
                    anyRead->store(true);
                }
                // fetch_sub gives the value before the subtraction: the three parts see 3, 2 and 1
                // in the order they end, and only the one that sees 1 goes on to answer.
                if (remaining->fetch_sub(1) != 1) {
                    return;
                }
                answerOrFail(reply, [&] {
                    if (!anyRead->load()) {
                        // With no part read, the connection decides the code: a device still open
                        // failed the requests, a closed one explains why they failed.
                        reply->set(device.isOpen() ? TEVRIX_ERROR_REQUEST_FAILED : TEVRIX_ERROR_NOT_CONNECTED);
                        return;
                    }
                    // This write also settles whether the record is still listed: the text sinks
                    // ignore a failed write, so a record freed during the reads is reported here.
                    const bool written =
                        info.write([kind](tevrix_device_info_t &record, DeviceInfoStrings &) { record.type = kind; });
                    reply->set(written ? TEVRIX_ERROR_NONE : TEVRIX_ERROR_INVALID_ARGUMENT);
                });
            });
        part([this] { readReference(); });
        part([this] {
            // The serial number is cut out of the label: "SN: AB12-7" gives "AB12", because '-' is
            // no word character, and a label without the marker is stored whole.
            m_values.readDeviceField(request::DATA_FIELD_LABEL, sink(&DeviceInfoStrings::serialNumber), m_countdown,
                                     serialFromLabel);
        });
        part([this] { readFirmwareVersion(); });
    }

private:
    // A part that could not even start counts as ended.
    template <typename Start>
    void part(Start start)
    {
        try {
            start();
        } catch (...) {
            (*m_countdown)(false);
        }
    }

    HidDeviceValues::TextSink sink(std::string DeviceInfoStrings::*text) const
    {
        // Holds its own copy of the pin and the pointer to the member, so it stays usable after
        // this object is gone. The member pointer lets one sink serve each of the three texts.
        return [info = m_info, text](const std::string &value) {
            info.write([&](tevrix_device_info_t &, DeviceInfoStrings &texts) { texts.*text = value; });
        };
    }

    // Data field 8, or the label's reference when the device cannot give it.
    void readReference()
    {
        // A reference to the HidDeviceValues itself, not to this object's member, because the
        // fallback below may run after this object is destroyed. The countdown is copied for the
        // same reason.
        const auto &values = m_values;
        auto toReference = sink(&DeviceInfoStrings::refNumber);
        auto countdown = m_countdown;
        // Stands in for the countdown as the first read's end: a success is passed on, a failure
        // starts the label read, which then carries the countdown itself. Either way the part is
        // counted once although it may take two requests.
        auto fallback = std::make_shared<const std::function<void(bool)>>(
            [&values, toReference, countdown](bool read) {
                if (read) {
                    (*countdown)(true);
                    return;
                }
                try {
                    // A label holding "REF:  1234" and a line end gives "1234": the blanks after
                    // the marker are skipped and the line end stops the text.
                    values.readDeviceField(request::DATA_FIELD_LABEL, toReference, countdown, referenceFromLabel);
                } catch (...) {
                    (*countdown)(false);
                }
            });
        // The fallback goes by the request's code alone: a read that succeeds without a text in
        // the field leaves the reference number as it was and does not turn to the label.
        values.readDeviceField(request::DATA_FIELD_REFERENCE_NUMBER, toReference, fallback);
    }

    // The system version when the device reports versions, else the version text.
    void readFirmwareVersion()
    {
        auto toFirmware = sink(&DeviceInfoStrings::firmwareVersion);
        // Needs the reader to offer the report, not just the object to be registered; otherwise
        // the version comes from a data field as text.
        auto versions = supportedReport<Versions>(m_values.device());
        if (!versions) {
            m_values.readDeviceField(request::DATA_FIELD_VERSION_TEXT, toFirmware, m_countdown);
            return;
        }
        versions->request(ResultCallback(
            [toFirmware, countdown = m_countdown](ReturnCode code, const std::any &data, unsigned) mutable {
                if (code == ReturnCode::Success) {
                    // Guarded so that a failure while the text is built or stored cannot skip the
                    // countdown call after it, without which the caller would not be answered by
                    // the last part.
                    guarded("The firmware version of a device-information read", [&] {
                        const auto *result = std::any_cast<Versions::VersionsResult>(&data);
                        // A system version of 0 is not stored as a version; getDeviceStatus takes
                        // the same 0 as the sign of a reader in its bootloader. The part still
                        // counts as read.
                        if (result != nullptr && result->sys != 0) {
                            toFirmware(std::to_string(result->sys));
                        }
                    });
                }
                (*countdown)(code == ReturnCode::Success);
            }));
    }

    // Not owned, and used by the reference fallback after this object is gone: the HidDeviceValues
    // must outlive the requests.
    const HidDeviceValues &m_values;
    Answer m_reply;
    PinnedRecord<tevrix_device_info_t> m_info;
    // Set by start before the first part runs, since each part either hands it on or calls it.
    HidDeviceValues::ReadDone m_countdown;
};

} // namespace

HidDeviceValues::HidDeviceValues(HidSerialDevice &device, ApiMemory &memory) : m_device(device), m_memory(memory) {}

tevrix_device_types HidDeviceValues::kind() const { return m_device.deviceInformation().type; }

// ---- Capability queries

bool HidDeviceValues::temperatureSupported() const { return supportedReport<Environment>(m_device) != nullptr; }

// Humidity shares its list of kinds with the readout orientation, so a change to that list changes
// both answers.
bool HidDeviceValues::humiditySupported() const { return readoutOrientationSupported(); }

bool HidDeviceValues::readoutOrientationSupported() const
{
    const auto type = kind();
    return (type == TEVRIX_DEVICE_TYPE_DORV96 || type == TEVRIX_DEVICE_TYPE_DORV384 ||
            type == TEVRIX_DEVICE_TYPE_SIVO96) &&
           temperatureSupported();
}

// The counterpart of initializedSupported: on a device that offers the status report exactly one
// of the two is true, chosen by the kind.
bool HidDeviceValues::slotStatusSupported() const
{
    return kind() != TEVRIX_DEVICE_TYPE_OVRASOLO && uptimeSupported();
}

bool HidDeviceValues::uptimeSupported() const { return supportedReport<Status>(m_device) != nullptr; }

bool HidDeviceValues::initializedSupported() const
{
    return kind() == TEVRIX_DEVICE_TYPE_OVRASOLO && uptimeSupported();
}

std::future<bool> HidDeviceValues::partsAlignedSupported() const
{
    // Dropped unrun, it answers as a read that failed.
    auto reply = Reply<bool>::make(false);
    auto answer = reply->future();
    if (kind() != TEVRIX_DEVICE_TYPE_OVRA96) {
        reply->set(false);
        return answer;
    }
    if (!m_device.isOpen()) {
        // A closed reader of this kind cannot be asked. Answering true lets getPartsAligned pass
        // its support check and report the missing connection instead of a missing feature.
        reply->set(true);
        return answer;
    }
    // The flag exists on the 96-well absorbance reader whose firmware answers its field.
    m_device.apiWorker().addTask([&device = m_device, reply] {
        answerOrFail(reply, false, [&] {
            auto fields = device.protocolHandler().requestHandler().reportPtr<DataFields>();
            if (!fields) {
                reply->set(false);
                return;
            }
            fields->readDataFieldValue(request::DATA_FIELD_PARTS_ALIGNED,
                                       ResultCallback([reply](ReturnCode code, const std::any &, unsigned) {
                                           // Only the code counts: a field that can be read means
                                           // the firmware knows it, whatever value it holds.
                                           reply->set(code == ReturnCode::Success);
                                       }));
        });
    });
    return answer;
}

// ---- Operations

std::future<tevrix_error_code> HidDeviceValues::getTemperature(float *temperature)
{
    // The value goes straight through the caller's pointer when the completion runs, so that
    // memory must stay valid until the future is ready.
    return readEnvironment(m_device, temperatureSupported(), temperature,
                           [temperature](const Environment::EnvValues &values) { *temperature = values.temperature; });
}

std::future<tevrix_error_code> HidDeviceValues::getHumidity(float *humidity)
{
    // The reading does not depend on humiditySupported: every device with
    // the environment report gives it.
    return readEnvironment(m_device, temperatureSupported(), humidity,
                           [humidity](const Environment::EnvValues &values) { *humidity = values.humidity; });
}

std::future<tevrix_error_code> HidDeviceValues::getReadoutOrientation(tevrix_device_readout_orientation *result)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    if (!readoutOrientationSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (result == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Made here and not in the task, so that a registry record is pinned before the caller can go
    // on and free it. Freed after that, it makes the later write report false instead of reaching
    // a reused address.
    RecordOutput output(m_memory.deviceReadoutOrientation(), result);
    queueRequest<Environment>(m_device, reply, [output](Environment &environment, const Answer &queued) {
        // Handles the code itself rather than through completion, because a failed request must
        // also put UNKNOWN into the output.
        environment.request(ResultCallback([queued, output](ReturnCode code, const std::any &data, unsigned) mutable {
            answerOrFail(queued, [&] {
                if (code != ReturnCode::Success) {
                    deliver(queued, output, TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN, return_code_to_error_code(code));
                    return;
                }
                // A result of another type throws here; answerOrFail then answers
                // TEVRIX_ERROR_GENERIC and the output is not written.
                const auto &values = std::any_cast<const Environment::EnvValues &>(data);
                deliver(queued, output, orientation(values.z), TEVRIX_ERROR_NONE);
            });
        }));
    });
    return answer;
}

std::future<tevrix_error_code> HidDeviceValues::getSlotStatus(tevrix_device_slot_state *slot)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    if (!slotStatusSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (slot == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Pinned on the caller's thread, before the task is queued, as for the readout orientation.
    RecordOutput output(m_memory.deviceSlotStatus(), slot);
    queueRequest<Status>(m_device, reply, [output](Status &status, const Answer &queued) {
        status.request(ResultCallback([queued, output](ReturnCode code, const std::any &data, unsigned) mutable {
            answerOrFail(queued, [&] {
                if (code != ReturnCode::Success) {
                    deliver(queued, output, TEVRIX_DEVICE_SLOT_STATE_UNKNOWN, return_code_to_error_code(code));
                    return;
                }
                const auto &result = std::any_cast<const Status::StatusResult &>(data);
                deliver(queued, output, slotState(result.occupied), TEVRIX_ERROR_NONE);
            });
        }));
    });
    return answer;
}

std::future<tevrix_error_code> HidDeviceValues::getUptime(uint32_t *uptime)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    if (!uptimeSupported()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (uptime == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Brings both kinds of reader to one unit by whole-number division: with the divisor 1000 an
    // uptime of 12345 is handed out as 12, and 999 as 0.
    const uint32_t divisor = kind() == TEVRIX_DEVICE_TYPE_OVRASOLO ? kOvraSoloUptimeDivisor : 1;
    m_device.apiWorker().addTask([this, reply, uptime, divisor] {
        // Covers only the start of the request on the worker. The completion runs later, outside
        // this call, and so needs the answerOrFail of its own inside.
        answerOrFail(reply, [&] {
            requestStatusReport([reply, uptime, divisor](ReturnCode code, std::optional<StatusResult> status) {
                answerOrFail(reply, [&] {
                    // On success the status may still be missing, when the result had another
                    // type: value() then throws and the caller hears TEVRIX_ERROR_GENERIC.
                    if (code != ReturnCode::Success) {
                        reply->set(return_code_to_error_code(code));
                        return;
                    }
                    *uptime = status.value().upTime / divisor;
                    reply->set(TEVRIX_ERROR_NONE);
                });
            });
        });
    });
    return answer;
}

std::future<tevrix_error_code> HidDeviceValues::getPartsAligned(bool *aligned)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    // Blocks the caller until the support check has made its round trip through the worker and the
    // reader. Called on a thread that has to run that task or its completion, it would wait for
    // itself.
    if (!partsAlignedSupported().get()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_SUPPORTED);
    }
    if (aligned == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    // Needed even after the support check: that one answers true for a closed device, and the
    // connection may have gone while it waited.
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    queueRequest<DataFields>(m_device, reply, [aligned](DataFields &fields, const Answer &queued) {
        fields.readDataFieldValue(
            request::DATA_FIELD_PARTS_ALIGNED,
            completion<DataFields::Field>(queued, [queued, aligned](const DataFields::Field &field) {
                // Anything but a flag leaves the output as it was.
                if (field.value) {
                    if (const auto *flag = std::get_if<bool>(&*field.value)) {
                        *aligned = *flag;
                    }
                }
                // Answered with success whether or not a flag was found; a caller that must tell
                // the two apart sets its own start value first.
                queued->set(TEVRIX_ERROR_NONE);
            }));
    });
    return answer;
}

std::future<std::pair<tevrix_error_code, bool>> HidDeviceValues::getInitialized()
{
    using Result = std::pair<tevrix_error_code, bool>;
    // Dropped unrun, it answers as a status request the closing device cancelled.
    auto reply = Reply<Result>::make({return_code_to_error_code(ReturnCode::Cancelled), false});
    auto answer = reply->future();
    // The kind is not checked here: a device without a Status object hears the code mapped from
    // NotSupported, which requestStatusReport gives.
    if (!m_device.isOpen()) {
        reply->set({TEVRIX_ERROR_NOT_CONNECTED, false});
        return answer;
    }
    // The answer for anything thrown. Both the task and the completion copy it, as each guards its
    // own part of the way.
    const Result failed{TEVRIX_ERROR_GENERIC, false};
    m_device.apiWorker().addTask([this, reply, failed] {
        answerOrFail(reply, failed, [&] {
            requestStatusReport([reply, failed](ReturnCode code, std::optional<StatusResult> status) {
                answerOrFail(reply, failed, [&] {
                    if (code != ReturnCode::Success) {
                        reply->set({return_code_to_error_code(code), false});
                        return;
                    }
                    const StatusResult &result = status.value();
                    // An initialized reader that reports an error counts as not initialized: with
                    // errorCode 5 the answer is no error and false.
                    reply->set({TEVRIX_ERROR_NONE, result.initialized && result.errorCode == 0});
                });
            });
        });
    });
    return answer;
}

std::future<tevrix_error_code> HidDeviceValues::getDeviceStatus(tevrix_device_state *state)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    if (state == nullptr) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    RecordOutput output(m_memory.deviceStatus(), state);
    // Written before the connection is looked at, so each later refusal or failure leaves UNKNOWN
    // in the output and not an old state. It fails only for a registry record already freed.
    if (!output.write([](tevrix_device_state &record) { record = TEVRIX_DEVICE_STATE_UNKNOWN; })) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    // A reader opened for its application but known to be in the bootloader is answered without
    // any request. In another open mode the state is asked for like any other.
    if (m_device.inBootloaderMode() && m_device.openMode() == OpenMode::Application) {
        deliver(reply, output, TEVRIX_DEVICE_STATE_BOOTLOADER, TEVRIX_ERROR_NONE);
        return answer;
    }
    queueRequest<Status>(m_device, reply, [&device = m_device, output](Status &status, const Answer &queued) {
        // Up to two requests in a row: the status reply settles an error, and only without one
        // does its completion start the versions request that tells application from bootloader.
        // The reply travels along, so dropping either callback still answers the caller.
        status.request(ResultCallback([&device, queued, output](ReturnCode code, const std::any &, unsigned) mutable {
            answerOrFail(queued, [&] {
                if (code != ReturnCode::Success) {
                    deliver(queued, output, TEVRIX_DEVICE_STATE_UNKNOWN, return_code_to_error_code(code));
                    return;
                }
                // The reply has stored its error byte through the error
                // callback before this runs.
                if (device.error() != 0) {
                    // The state is the error, not the call: the question was answered, hence
                    // TEVRIX_ERROR_NONE.
                    deliver(queued, output, TEVRIX_DEVICE_STATE_ERROR, TEVRIX_ERROR_NONE);
                    return;
                }
                auto versions = supportedReport<Versions>(device);
                if (!versions) {
                    // Without a versions report there is nothing further to ask, and a status
                    // reply without an error is enough for OK.
                    deliver(queued, output, TEVRIX_DEVICE_STATE_OK, TEVRIX_ERROR_NONE);
                    return;
                }
                versions->request(ResultCallback(
                    [queued, output](ReturnCode versionsCode, const std::any &data, unsigned) mutable {
                        answerOrFail(queued, [&] {
                            if (versionsCode != ReturnCode::Success) {
                                deliver(queued, output, TEVRIX_DEVICE_STATE_UNKNOWN,
                                        return_code_to_error_code(versionsCode));
                                return;
                            }
                            const auto &result = std::any_cast<const Versions::VersionsResult &>(data);
                            deliver(queued, output,
                                    result.sys != 0 ? TEVRIX_DEVICE_STATE_OK : TEVRIX_DEVICE_STATE_BOOTLOADER,
                                    TEVRIX_ERROR_NONE);
                        });
                    }));
            });
        }));
    });
    return answer;
}

std::future<tevrix_error_code> HidDeviceValues::getDeviceInfo(tevrix_device_info_t *info)
{
    auto reply = Answer::element_type::make();
    auto answer = reply->future();
    auto pinned = m_memory.deviceInfo().pin(info);
    // An empty pin refuses the call. Unlike the outputs that go through RecordOutput, memory of
    // the caller's own is not accepted, because the texts live in the backing only registry
    // records have.
    if (!pinned) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    if (!m_device.isOpen()) {
        return refuse(reply, std::move(answer), TEVRIX_ERROR_NOT_CONNECTED);
    }
    m_device.apiWorker().addTask([this, reply, pinned = std::move(pinned)] {
        // The reader object is gone as soon as start returns; the callbacks' own copies of the
        // reply and the pin carry the read to its end.
        answerOrFail(reply, [&] { DeviceInfoRead(*this, reply, pinned).start(); });
    });
    return answer;
}

// Sends no request and answers at once with the error the device object last stored, which is as
// old as the last report that set it.
tevrix_error_code HidDeviceValues::getDeviceError(uint32_t *error) const
{
    if (error == nullptr) {
        return TEVRIX_ERROR_INVALID_ARGUMENT;
    }
    if (!m_device.isOpen()) {
        return TEVRIX_ERROR_NOT_CONNECTED;
    }
    *error = static_cast<uint32_t>(m_device.error());
    return TEVRIX_ERROR_NONE;
}

// ---- Helpers

void HidDeviceValues::requestStatusReport(StatusDone &&done) const
{
    // Without a Status object done runs right here, on the calling thread and before this method
    // returns; otherwise it runs in the request's completion.
    auto status = m_device.protocolHandler().requestHandler().reportPtr<Status>();
    if (!status) {
        done(ReturnCode::NotSupported, std::nullopt);
        return;
    }
    status->request(ResultCallback([done = std::move(done)](ReturnCode code, const std::any &data, unsigned) {
        if (code != ReturnCode::Success) {
            done(code, std::nullopt);
            return;
        }
        // The pointer form of any_cast gives null instead of throwing, so a result of another type
        // reaches done as Success without a status. Callers must be ready for that pair.
        const auto *result = std::any_cast<Status::StatusResult>(&data);
        done(code, result != nullptr ? std::optional<StatusResult>(*result) : std::nullopt);
    }));
}

void HidDeviceValues::readDeviceField(uint16_t fieldId, TextSink sink, ReadDone done, TextTransform transform) const
{
    auto fields = m_device.protocolHandler().requestHandler().reportPtr<DataFields>();
    if (!fields) {
        // The device object registers DataFields on every device.
        if (done) {
            (*done)(false);
        }
        return;
    }
    fields->readDataFieldValue(
        fieldId, ResultCallback([sink = std::move(sink), done = std::move(done), transform = std::move(transform)](
                                    ReturnCode code, const std::any &data, unsigned) {
            if (code == ReturnCode::Success) {
                // Guarded so that a throwing transform or sink cannot keep done from being called.
                // A field without a value, or with one that is no text, leaves the sink uncalled.
                guarded("A data-field read", [&] {
                    const auto *field = std::any_cast<DataFields::Field>(&data);
                    if (field == nullptr || !field->value) {
                        return;
                    }
                    if (const auto *text = std::get_if<std::string>(&*field->value)) {
                        // An empty transform passes the text on as it was read.
                        sink(transform ? transform(*text) : *text);
                    }
                });
            }
            // Called after the sink, never before: the last part of a device-information read
            // answers the caller from here, and its text must be stored by then. It tells whether
            // the request succeeded, not whether a text was found.
            if (done) {
                (*done)(code == ReturnCode::Success);
            }
        }));
}

void HidDeviceValues::writeDeviceField(uint16_t fieldId, const FieldValue &value, WriteDone done) const
{
    // Whoever waits for the write hears exactly once, also when building
    // the write fails.
    const auto finish = [done](ReturnCode code) {
        if (done) {
            done(code);
        }
    };
    const auto fields = m_device.protocolHandler().requestHandler().reportPtr<DataFields>();
    if (!fields) {
        finish(ReturnCode::NotSupported);
        return;
    }
    // Reads the field before writing it; the write starts from what dataField then gives and
    // replaces only the value. When the read fails nothing is written, and done hears the read's
    // code. The captured fields keeps the report object alive until then.
    fields->readDataFieldValue(
        fieldId, ResultCallback([fields, fieldId, value, finish](ReturnCode code, const std::any &, unsigned) {
            if (code != ReturnCode::Success) {
                finish(code);
                return;
            }
            // Tells who finishes. Once writeDataField has returned, the write's own completion
            // does; if something threw before that, the flag stays false and Failed is reported
            // below.
            bool sent = false;
            guarded("A data-field write", [&] {
                auto field = fields->dataField(fieldId);
                field.value = value;
                fields->writeDataField(fieldId, field,
                                       ResultCallback([finish](ReturnCode written, const std::any &, unsigned) {
                                           finish(written);
                                       }));
                sent = true;
            });
            if (!sent) {
                finish(ReturnCode::Failed);
            }
        }));
}

} // namespace tevrix::device::library::detail::device::features
