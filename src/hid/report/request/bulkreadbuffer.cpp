#include "hid/report/request/bulkreadbuffer.h"

#include <algorithm>
#include <utility>

namespace tvx::devices::tevrix::hid::report::request {

BulkReadBuffer::BulkReadBuffer(uint32_t size, uint32_t start)
    : m_size(std::min(size, kMaxSize)), m_start(std::min(start, m_size)), m_data(m_size - m_start),
      m_arrived(m_data.size(), false), m_missing(m_data.size())
{
}

BulkReadBuffer::Outcome BulkReadBuffer::place(uint32_t offset, uint32_t totalLength, std::span<const uint8_t> chunk)
{
    if (totalLength != m_size || offset < m_start || offset > totalLength) {
        return Outcome::Failed;
    }
    const std::size_t n = std::min<std::size_t>(totalLength - offset, chunk.size());
    const auto first = m_arrived.begin() + (offset - m_start);
    if (std::any_of(first, first + static_cast<std::ptrdiff_t>(n), [](bool arrived) { return arrived; })) {
        return Outcome::Failed;
    }
    std::copy_n(chunk.begin(), n, m_data.begin() + (offset - m_start));
    std::fill_n(first, n, true);
    m_missing -= n;
    if (m_missing == 0) {
        return Outcome::Complete;
    }
    // The device sends in order: once the end is reached nothing else follows.
    return offset + n >= totalLength ? Outcome::Failed : Outcome::Incomplete;
}

std::vector<uint8_t> BulkReadBuffer::take() { return std::exchange(m_data, {}); }

} // namespace tvx::devices::tevrix::hid::report::request
