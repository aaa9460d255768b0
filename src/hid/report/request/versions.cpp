/*
 * Requests the version report and unpacks its single reply into a VersionsResult, which goes to
 * the subscribers and to the request's own result.
 */
#include "hid/report/request/versions.h"

#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

Versions::Versions(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_VERSIONS}) {}

void Versions::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_VERSIONS, std::move(callback));
}

RequestReport::ProcessingResult Versions::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_VERSIONS, [this](const hid_report_t &reply) {
        VersionsResult versions;
        // Six 32-bit values lie back to back from byte 2, so each offset is 4 past the one before
        // and the last value covers bytes 22 to 25.
        versions.sys = readLe<uint32_t>(reply, 2);
        versions.stm = readLe<uint32_t>(reply, 6);
        versions.stmDev = readLe<uint32_t>(reply, 10);
        versions.esp = readLe<uint32_t>(reply, 14);
        versions.espDev = readLe<uint32_t>(reply, 18);
        versions.stmBoot = readLe<uint32_t>(reply, 22);
        // Subscribers are called before the result is returned to finishSingleReply().
        m_versionsCallbacks.call(versions);
        return versions;
    });
}

void Versions::addVersionsChangedCallback(std::function<void(const VersionsResult &)> &&callback)
{
    m_versionsCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
