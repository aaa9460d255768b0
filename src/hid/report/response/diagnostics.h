#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/report/logging.h"
#include "hid/report/messagebuffer.h"
#include "hid/report/ownercallbacks.h"
#include "hid/report/response/responsereport.h"

namespace tvx::devices::tevrix::hid::report::response {

// The device's diagnostic messages: a severity and a text in pieces, each
// message keyed by its requester and request number so that messages may
// interleave.
class Diagnostics : public ResponseReport {
public:
    static constexpr char INTERFACE[] = "Diagnostics";
    using DiagnosticsReceivedCallback = std::function<void(unsigned char, const std::string &)>;

    explicit Diagnostics(ProtocolHandler &handler);

    void clearState() override;
    int processIncomingRequest(const hid_report_t &report) override;

    void addDiagnosticsReceivedCallback(const void *owner, DiagnosticsReceivedCallback &&callback);
    void removeDiagnosticsReceivedCallback(const void *owner) noexcept;

    static HidLogLevel logLevel(uint8_t deviceLevel);

    // All open messages of one object together never hold more than this; a
    // device that opens message after message and never ends them costs no
    // more than that.
    static constexpr std::size_t kMaxOpenBytes = 1024 * 1024;

private:
    void acknowledge(const hid_report_t &report);

    struct OpenMessage {
        MessageBuffer text;
        uint64_t opened = 0; // order of opening, the oldest goes first
    };

    // With m_mutex held: drops the oldest open messages other than `keep`
    // until `incoming` more bytes fit; answers how many it dropped.
    std::size_t makeRoom(uint16_t keep, std::size_t incoming);

    std::mutex m_mutex;
    std::unordered_map<uint16_t, OpenMessage> m_partialMessages;
    // Bytes held by all open messages together, and the next opening number.
    std::size_t m_openBytes = 0;
    uint64_t m_nextOpened = 0;
    OwnerCallbacks<unsigned char, const std::string &> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report::response
