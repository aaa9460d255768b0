#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace tvx::devices::tevrix::hid::report::request {

// An image file of the firmware-transfer classes, opened for reading as raw
// bytes, with its size as the file system reports it. Empty when the file does
// not open or its size cannot be told; the caller logs and fails as for a file
// that does not open.
struct ImageFile {
    std::ifstream stream;
    uint64_t size = 0;

    static std::optional<ImageFile> open(const std::string &path)
    {
        ImageFile file;
        file.stream.open(path, std::ios::in | std::ios::binary);
        if (!file.stream.is_open()) {
            return std::nullopt;
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) {
            return std::nullopt;
        }
        file.size = size;
        return file;
    }
};

} // namespace tvx::devices::tevrix::hid::report::request
