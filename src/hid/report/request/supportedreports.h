#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// The device's list of supported report ids, read page by page with report
// 0x10. The list is read from many threads while the protocol thread fills
// it, so it is guarded and handed out as copies.
class SupportedReports : public RequestReport {
public:
    static constexpr char INTERFACE[] = "SupportedReports";
    using ChangedCallback = std::function<void(const std::vector<uint16_t> &)>;

    explicit SupportedReports(ProtocolHandler &handler);

    void send(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void clearState() override;

    std::vector<uint16_t> supportedReports() const;
    bool reportSupported(uint16_t reportId) const;
    void addSupportedReportsChangedCallback(ChangedCallback &&callback);

private:
    void notifyChanged(const std::vector<uint16_t> &list);

    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_supportedReports;
    std::size_t m_pagesThisRead = 0;
    std::vector<ChangedCallback> m_changedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
