#pragma once

#include <any>
#include <cstdint>
#include <utility>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// What the block reports of one firmware transfer share: which blocks the
// device has acknowledged and the caller's callback. The transfer is complete
// only when every block is acknowledged, in whatever order the
// acknowledgements come (a block sent again after a lost acknowledgement may
// come last), and it reports exactly once: the first failure or the
// completion ends it, and nothing after that reaches the caller.
//
// Protocol thread only: the block completions run there, one after another.
class BlockTransfer {
public:
    using ReturnCode = Report::ReturnCode;

    BlockTransfer(uint32_t blocks, OptionalResultCallback callback)
        : m_acknowledged(blocks, false), m_callback(std::move(callback))
    {
    }

    uint32_t blocks() const { return static_cast<uint32_t>(m_acknowledged.size()); }
    bool ended() const { return m_ended; }
    bool allAcknowledged() const { return m_count == m_acknowledged.size(); }

    // Records block `index` (from 0) as acknowledged; a repeat counts once.
    void acknowledge(uint32_t index)
    {
        if (index < m_acknowledged.size() && !m_acknowledged[index]) {
            m_acknowledged[index] = true;
            ++m_count;
        }
    }

    // Ends the transfer with its one result.
    void finish(ReturnCode code, const std::any &data, unsigned requestId)
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        RequestReport::callIfValid(m_callback, code, data, requestId);
    }

    // Ends the block phase and hands the caller's callback to the step that
    // reports instead.
    OptionalResultCallback handOver()
    {
        m_ended = true;
        return std::exchange(m_callback, std::nullopt);
    }

private:
    std::vector<bool> m_acknowledged;
    std::size_t m_count = 0;
    bool m_ended = false;
    OptionalResultCallback m_callback;
};

} // namespace tvx::devices::tevrix::hid::report::request
