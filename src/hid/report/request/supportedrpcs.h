#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// The remote procedures a device offers, read one reply per procedure, and
// the start of one of them by its index.
class SupportedRpcs : public RequestReport {
public:
    static constexpr char INTERFACE[] = "SupportedRpcs";
    using RpcMap = std::unordered_map<uint16_t, std::string>;
    using SupportedRpcsChangedCallback = std::function<void(const RpcMap &)>;

    explicit SupportedRpcs(ProtocolHandler &handler);

    void sendRead(OptionalResultCallback &&callback);
    void sendExecute(uint16_t index, OptionalResultCallback &&callback);

    void clearState() override;
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    // A copy: the protocol thread may be filling the map meanwhile.
    RpcMap supportedRpcs() const;
    bool enumerated() const;
    void addSupportedRpcsChangedCallback(SupportedRpcsChangedCallback &&callback);

private:
    mutable std::mutex m_mutex;
    std::atomic<bool> m_enumerated{false};
    // Keyed by the 16-bit index, so it never holds more than 65536 names.
    RpcMap m_rpcs;
    CallbackList<const RpcMap &> m_changedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
