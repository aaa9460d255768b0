#include "hid/feature/checksum.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <zlib.h>

namespace tvx::devices::tevrix::hid::feature {

std::uint32_t standardCrc32(std::span<const char> data)
{
    uLong crc = crc32(0L, nullptr, 0);
    // zlib takes at most a uInt of input per call.
    while (!data.empty()) {
        const std::size_t chunk = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(chunk));
        data = data.subspan(chunk);
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace tvx::devices::tevrix::hid::feature
