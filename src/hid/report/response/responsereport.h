#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report::response {

// Base of the classes that take reports the device starts itself and answer them.
class ResponseReport : public Report {
public:
    ResponseReport(ProtocolHandler &handler, std::vector<uint16_t> &&involvedReportIds);

    // Returns a ProcessingStatus value; Unhandled passes the report on.
    virtual int processIncomingRequest(const hid_report_t &report) = 0;

    const std::vector<uint16_t> &involvedReportIds() const { return m_involvedReportIds; }
    bool disabled() const { return m_disabled.load(); }
    void setDisabled(bool disabled) { m_disabled = disabled; }

    // request_info of the next message of a multi-message response: messageNo
    // counts up and wraps from 127 to 0, requester and requestNo stay.
    static uint16_t nextResponseRequesterInfo(uint16_t info);

    // Streams data to the device as unacknowledged chunks answering the
    // device request whose request_info is given; nothing is reported back.
    void writeBulkData(uint16_t requestInfo, const std::vector<uint8_t> &data, uint64_t baseOffset) const;
    void writeBulkData(uint16_t requestInfo, std::vector<uint8_t> &&data, uint64_t baseOffset) const;
    // Sends the batch starting at data position `position`; the next batch
    // follows once the transport has taken every chunk of this one.
    void sendBulkDataBatched(uint16_t requestInfo, std::shared_ptr<const std::vector<uint8_t>> data,
                             uint64_t baseOffset, uint64_t position) const;

private:
    std::vector<uint16_t> m_involvedReportIds;
    std::atomic<bool> m_disabled{false};
};

} // namespace tvx::devices::tevrix::hid::report::response
