/*
 * Collects the names of a device's remote procedures from replies that bring one entry each, and
 * starts a procedure by its index. Replies fill m_rpcs under m_mutex until the count carried by
 * the entries is reached; subscribers then get a snapshot with the mutex released. sendExecute
 * neither needs a read first nor checks its index against the map.
 */
#include "hid/report/request/supportedrpcs.h"

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/namedentry.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kIndexPos = 2;
} // namespace

SupportedRpcs::SupportedRpcs(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_SUPPORTED_RPCS, REPORT_ID_RPC_EXECUTE})
{
}

void SupportedRpcs::sendRead(OptionalResultCallback &&callback)
{
    // The flag is set from the request's completion and not in processIncomingReply, so replies
    // that no read asked for can fill the map without making enumerated() true.
    protocolHandler().sendReport(makeReport(REPORT_ID_SUPPORTED_RPCS), {REPORT_ID_SUPPORTED_RPCS},
                                 afterSuccess([this] { m_enumerated = true; }, std::move(callback)));
}

void SupportedRpcs::sendExecute(uint16_t index, OptionalResultCallback &&callback)
{
    hid_report_t report = makeReport(REPORT_ID_RPC_EXECUTE);
    writeLe<uint16_t>(report, kIndexPos, index);
    protocolHandler().sendReport(std::move(report), {}, std::move(callback));
}

void SupportedRpcs::clearState()
{
    {
        std::lock_guard lock(m_mutex);
        m_enumerated = false;
        m_rpcs.clear();
    }
    // Runs after the block has released m_mutex: a subscriber that calls supportedRpcs() from here
    // would otherwise deadlock on the non-recursive mutex.
    m_changedCallbacks.call(RpcMap{});
}

SupportedRpcs::ProcessingResult SupportedRpcs::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_SUPPORTED_RPCS) {
        return result;
    }
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    const auto entry = NamedEntry::read(report);
    {
        std::lock_guard lock(m_mutex);
        // An index that comes again overwrites its name, so a repeated read adds no duplicates.
        m_rpcs[entry.index] = entry.name;
    }
    if (!incReceivedMessagesAndCheckExpectation(result.replyId, entry.count)) {
        result.status = ProcessingStatus::Waiting;
        return result;
    }
    result.status = ProcessingStatus::Finished;
    // A device may send replies nobody asked for without end; the whole map
    // is copied only for a request that takes it or for subscribers, who
    // share that one snapshot.
    if (result.replyId || m_changedCallbacks.size() != 0) {
        result.data = supportedRpcs();
        m_changedCallbacks.call(*std::any_cast<RpcMap>(&result.data));
    }
    return result;
}

SupportedRpcs::RpcMap SupportedRpcs::supportedRpcs() const
{
    std::lock_guard lock(m_mutex);
    return m_rpcs;
}

bool SupportedRpcs::enumerated() const
{
    return m_enumerated;
}

void SupportedRpcs::addSupportedRpcsChangedCallback(SupportedRpcsChangedCallback &&callback)
{
    m_changedCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
