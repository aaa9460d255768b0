#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid {

// Plate slot state as the device sends it; values other than these two are
// passed through unchanged and mean an undefined slot state.
enum class slot_status : uint8_t {
    Empty = 0,
    Occupied = 1,
};

} // namespace tvx::devices::tevrix::hid

namespace tvx::devices::tevrix::hid::report::request {

// Reads the device status (report 0x300) and passes the device's error code on
// to the protocol handler's error callback. The reader models differ only in
// how they name a non-zero error code.
class Status : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Status";

    struct StatusResult {
        bool initialized = false;
        slot_status occupied = slot_status::Empty;
        uint8_t errorCode = 0;
        uint32_t upTime = 0;
        bool measuring = false;
        bool bootDone = false;
        std::chrono::milliseconds measurementTimeRemaining{0};
        uint8_t measurementProgress = 0;
    };

    explicit Status(ProtocolHandler &handler);

    // The callback receives a StatusResult. A positive delay parks the
    // request in the handler's delayed queue first.
    void request(OptionalResultCallback &&callback, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    // The identifier text reported with a non-zero device error code.
    virtual std::string firmwareErrorId(uint8_t errorCode) const;

    void addInitializedReceivedCallback(std::function<void(bool)> &&callback);
    void addOccupiedReceivedCallback(std::function<void(slot_status)> &&callback);
    void addErrorCodeReceivedCallback(std::function<void(uint8_t)> &&callback);
    void addUpTimeReceivedCallback(std::function<void(uint32_t)> &&callback);
    void addMeasuringReceivedCallback(std::function<void(bool)> &&callback);
    void addBootDoneReceivedCallback(std::function<void(bool)> &&callback);
    void addMeasurementTimeRemainingReceivedCallback(std::function<void(std::chrono::milliseconds)> &&callback);
    void addMeasurementProgressReceivedCallback(std::function<void(uint8_t)> &&callback);

protected:
    struct ErrorName {
        uint8_t code;
        std::string_view suffix;
    };
    // The error prefix and the suffix the table gives for the whole code
    // value; a code the table does not list is an unknown error.
    static std::string identifierFromTable(uint8_t errorCode, std::span<const ErrorName> table);

private:
    void notifyObservers(const StatusResult &status) const;

    CallbackList<bool> m_initializedCallbacks;
    CallbackList<slot_status> m_occupiedCallbacks;
    CallbackList<uint8_t> m_errorCodeCallbacks;
    CallbackList<uint32_t> m_upTimeCallbacks;
    CallbackList<bool> m_measuringCallbacks;
    CallbackList<bool> m_bootDoneCallbacks;
    // A status reply carries neither value; these wait for code that embeds
    // the class and feeds them from elsewhere.
    CallbackList<std::chrono::milliseconds> m_measurementTimeRemainingCallbacks;
    CallbackList<uint8_t> m_measurementProgressCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
