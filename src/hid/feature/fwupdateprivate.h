#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid/feature/fwupdate.h"

namespace tvx::devices::tevrix::hid::feature {

// The private part of FwUpdate. The package readers are static: they need no
// device and keep no state between calls.
class FwUpdatePrivate {
public:
    // Largest entry accepted from a package. The sizes come from the archive's
    // headers, which a damaged or hostile package can set to anything; the
    // manifest is a few kilobytes, and no main or wireless-module image comes
    // near the image limit.
    static constexpr std::size_t MAX_MANIFEST_ENTRY_SIZE = std::size_t{1} << 20;
    static constexpr std::size_t MAX_IMAGE_ENTRY_SIZE = std::size_t{64} << 20;

    // Content of the entry whose stored name equals entryName, read from the
    // package as a plain zip. Empty when the package cannot be read, the entry
    // is missing, empty, larger than its limit or damaged.
    static std::vector<char> readZipFileContent(const std::string &packagePath, const std::string &entryName);

    // Error::None, Error::CannotOpenFile (empty content) or Error::CrcMismatch.
    static FwUpdate::Error checkUpdateFileValidity(const FwUpdate::UpdateFile &file);

    // The standard CRC-32 (as zip and zlib compute it).
    static std::uint32_t getCrc32(const std::vector<char> &content);
};

} // namespace tvx::devices::tevrix::hid::feature
