#pragma once

#include <streambuf>
#include <vector>

namespace tvx::devices::tevrix::hid::report::request {

// A read-only stream buffer over bytes held in memory, so that one routine
// reads an image from a file stream and from memory alike. The vector must
// outlive the buffer; reading past its end gives end-of-file.
class vectorbuf : public std::streambuf {
public:
    explicit vectorbuf(const std::vector<char> &bytes)
    {
        // The get area is only ever read; streambuf merely lacks a const form.
        char *begin = const_cast<char *>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
    ~vectorbuf() override = default;
};

} // namespace tvx::devices::tevrix::hid::report::request
