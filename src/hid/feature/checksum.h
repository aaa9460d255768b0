#pragma once

#include <cstdint>
#include <span>

namespace tvx::devices::tevrix::hid::feature {

// The standard CRC-32 of ISO-HDLC, the one of zip and zlib, starting from 0.
std::uint32_t standardCrc32(std::span<const char> data);

} // namespace tvx::devices::tevrix::hid::feature
