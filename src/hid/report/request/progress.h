/*
 * Declares a query whose one reply serves two audiences: the requester gets both values in a
 * single ProgressResult, while observers get each value on its own.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads how far a running measurement has come (report 0x360).
class Progress : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Progress";

    struct ProgressResult {
        std::chrono::milliseconds measurementTimeRemaining{0};
        // Taken from the reply byte as it is, without a clamp to 100.
        uint8_t measurementProgressInPercent = 0;
    };

    explicit Progress(ProtocolHandler &handler);

    // The callback receives a ProgressResult.
    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    // Neither of these two methods returns a handle, so an observer cannot be withdrawn through
    // this class.
    void addMeasurementTimeRemainingReceivedCallback(std::function<void(std::chrono::milliseconds)> &&callback);
    void addMeasurementProgressInPercentReceivedCallback(std::function<void(uint8_t)> &&callback);

private:
    CallbackList<std::chrono::milliseconds> m_timeRemainingCallbacks;
    CallbackList<uint8_t> m_percentCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
