#include "hid/report/protocolhandler.h"

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"

namespace tvx::devices::tevrix::hid::report {

class ProtocolHandlerPrivate {
public:
    ProtocolHandlerPrivate(ProtocolHandler *ownerHandler,
                           std::unique_ptr<ReportHandler<request::RequestReport>> &&requests,
                           std::unique_ptr<ReportHandler<response::ResponseReport>> &&responses,
                           ProtocolHandler::RequesterType requester, ProtocolHandler::SupportedApiVersion supportedApi,
                           bool allowUninitialized)
        : owner(ownerHandler), requestHandler(std::move(requests)), responseHandler(std::move(responses)),
          supportedApiVersion(supportedApi), requesterType(requester),
          allowUninitializedCommunication(allowUninitialized)
    {
    }

    ProtocolHandler *owner;
    std::unique_ptr<ReportHandler<request::RequestReport>> requestHandler;
    std::unique_ptr<ReportHandler<response::ResponseReport>> responseHandler;
    CallbackList<const std::vector<uint16_t> &> supportedReportsChangedCallbacks;
    ProtocolHandler::SupportedApiVersion supportedApiVersion;
    uint32_t deviceApiVersion = 1;
    ProtocolHandler::RequesterType requesterType;
    bool allowUninitializedCommunication;
};

ProtocolHandler::ProtocolHandler(std::unique_ptr<ReportHandler<request::RequestReport>> &&requestHandler,
                                 std::unique_ptr<ReportHandler<response::ResponseReport>> &&responseHandler,
                                 RequesterType requesterType, SupportedApiVersion supportedApiVersion,
                                 bool allowUninitializedCommunication)
    : d(std::make_unique<ProtocolHandlerPrivate>(this, std::move(requestHandler), std::move(responseHandler),
                                                 requesterType, supportedApiVersion, allowUninitializedCommunication))
{
}

ProtocolHandler::~ProtocolHandler() = default;

ReportHandler<request::RequestReport> &ProtocolHandler::requestHandler() { return *d->requestHandler; }

ReportHandler<response::ResponseReport> &ProtocolHandler::responseHandler() { return *d->responseHandler; }

bool ProtocolHandler::allowUninitializedCommunication() const { return d->allowUninitializedCommunication; }

uint32_t ProtocolHandler::deviceApiVersion() const { return d->deviceApiVersion; }

bool ProtocolHandler::reportSupported(uint16_t /*reportId*/) const
{
    // Answered from the device's supported-reports list once the start-up reads it.
    return false;
}

ProtocolHandler::SubscriptionToken
ProtocolHandler::addSupportedReportsChangedCallback(SupportedReportsChangedCallback &&callback)
{
    return d->supportedReportsChangedCallbacks.add(std::move(callback));
}

void ProtocolHandler::removeSupportedReportsChangedCallback(SubscriptionToken token)
{
    d->supportedReportsChangedCallbacks.remove(token);
}

} // namespace tvx::devices::tevrix::hid::report
