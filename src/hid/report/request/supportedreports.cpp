#include "hid/report/request/supportedreports.h"

#include <algorithm>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kPageOffset = 2;
constexpr std::size_t kPageCountOffset = 3;
constexpr std::size_t kFirstIdOffset = 4;
constexpr std::size_t kIdsPerPage = 29;
// As many ids as the largest list a device can page (255 pages); a device
// that keeps sending pages beyond that cannot grow the list without bound.
constexpr std::size_t kMaxListSize = 255 * kIdsPerPage;
// A page count is one byte, so a whole list never takes more pages than this.
// A device that goes on sending pages that never reach the last one would keep
// the read (and the start-up waiting for it) alive for ever.
constexpr std::size_t kMaxPagesPerRead = 255;
} // namespace

SupportedReports::SupportedReports(ProtocolHandler &handler) : RequestReport(handler, {}) {}

void SupportedReports::send(OptionalResultCallback &&callback)
{
    {
        // Pages of an earlier read that failed do not count against this one.
        std::lock_guard lock(m_mutex);
        m_pagesThisRead = 0;
    }
    protocolHandler().sendReport(makeReport(REPORT_ID_SUPPORTED_REPORTS), {REPORT_ID_SUPPORTED_REPORTS},
                                 std::move(callback));
}

RequestReport::ProcessingResult SupportedReports::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_SUPPORTED_REPORTS) {
        return result;
    }
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    const auto page = readLe<uint8_t>(report, kPageOffset);
    const auto pageCount = readLe<uint8_t>(report, kPageCountOffset);
    hidLog(HidLogLevel::Debug, "Device capability report (page {} of {})", page + 1, pageCount);
    std::vector<uint16_t> list;
    bool tooManyPages = false;
    {
        std::lock_guard lock(m_mutex);
        tooManyPages = ++m_pagesThisRead > kMaxPagesPerRead;
        for (std::size_t i = 0; i < kIdsPerPage; ++i) {
            const auto id = readLe<uint16_t>(report, kFirstIdOffset + 2 * i);
            if (id == 0) {
                continue;
            }
            if (m_supportedReports.size() >= kMaxListSize) {
                hidLog(HidLogLevel::Error, "Supported report list is full; ignoring 0x{:X}", id);
                continue;
            }
            m_supportedReports.push_back(id);
            hidLog(HidLogLevel::Debug, "\t0x{:X}", id);
        }
        list = m_supportedReports;
        if (tooManyPages || page + 1 >= pageCount) {
            m_pagesThisRead = 0;
        }
    }
    if (tooManyPages) {
        hidLog(HidLogLevel::Error, "Device capability report sent more than {} pages; giving up the read",
               kMaxPagesPerRead);
        result.status = ProcessingStatus::Finished;
        result.returnCode = ReturnCode::Failed;
        return result;
    }
    if (page + 1 < pageCount) {
        result.status = ProcessingStatus::Waiting;
        return result;
    }
    result.status = ProcessingStatus::Finished;
    result.data = list;
    notifyChanged(list);
    return result;
}

void SupportedReports::clearState()
{
    {
        std::lock_guard lock(m_mutex);
        m_supportedReports.clear();
        m_pagesThisRead = 0;
    }
    notifyChanged({});
}

std::vector<uint16_t> SupportedReports::supportedReports() const
{
    std::lock_guard lock(m_mutex);
    return m_supportedReports;
}

bool SupportedReports::reportSupported(uint16_t reportId) const
{
    std::lock_guard lock(m_mutex);
    return std::find(m_supportedReports.begin(), m_supportedReports.end(), reportId) != m_supportedReports.end();
}

void SupportedReports::addSupportedReportsChangedCallback(ChangedCallback &&callback)
{
    std::lock_guard lock(m_mutex);
    m_changedCallbacks.push_back(std::move(callback));
}

void SupportedReports::notifyChanged(const std::vector<uint16_t> &list)
{
    // Observers ask reportSupported again, so they run outside the lock.
    std::vector<ChangedCallback> callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks = m_changedCallbacks;
    }
    callEachGuarded("A supported-reports observer", callbacks, list);
}

} // namespace tvx::devices::tevrix::hid::report::request
