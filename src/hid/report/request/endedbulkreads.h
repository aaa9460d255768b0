#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report {
class AwaitingReplyQueue;
}

namespace tvx::devices::tevrix::hid::report::request {

// The request numbers under which bulk reads of one report class ended
// (finished, failed, timed out, cancelled, cleared). The device may go on
// sending chunks under such a number; they answer no request any more, and
// passed on they would reach the device log and join its next text. A
// number is forgotten when a new read of the class takes it, or once another
// request carries it: a chunk under it may then be that request's. Chunks
// without requester bits are the device's own and never count as late.
//
// Threads: the owning report class's, under the class's own lock.
class EndedBulkReads {
public:
    // requestInfo: the request_info a chunk of the read carries.
    void add(uint16_t requestInfo);
    void forget(uint16_t requestInfo);

    // True for a chunk that belongs to an ended read, which the caller then
    // takes without passing it on; a protocol-detail line records the drop.
    bool dropsLateChunk(const hid_report_t &chunk, const AwaitingReplyQueue &awaiting);

private:
    static constexpr uint16_t kKeyMask = request_info::kRequesterMask | request_info::kRequestNoMask;
    static constexpr int kKeyShift = 7;
    static constexpr std::size_t kKeys = (kKeyMask >> kKeyShift) + 1;
    static std::size_t keyOf(uint16_t requestInfo) { return (requestInfo & kKeyMask) >> kKeyShift; }

    // By requester and request number.
    std::bitset<kKeys> m_ended;
};

} // namespace tvx::devices::tevrix::hid::report::request
