#include "device/features/devicelabel.h"

#include <algorithm>
#include <cstddef>

namespace tevrix::device::library::detail::device::features {

namespace {

constexpr std::string_view kSerialMarker = "SN: ";
constexpr std::string_view kReferenceMarker = "REF:";

// The classic locale's classes, spelled out: the host program's locale must
// not change what a label reads as.
bool isWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool endsLine(char c) { return c == '\n' || c == '\r'; }

// The length of the run from `from` on of characters that pass.
template <typename Passes>
std::size_t runFrom(std::string_view text, std::size_t from, Passes passes)
{
    const auto end = std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), passes);
    return static_cast<std::size_t>(end - text.begin()) - from;
}

} // namespace

std::string serialFromLabel(std::string_view text)
{
    for (std::size_t at = text.find(kSerialMarker); at != std::string_view::npos;
         at = text.find(kSerialMarker, at + 1)) {
        const std::size_t from = at + kSerialMarker.size();
        if (const std::size_t length = runFrom(text, from, isWordCharacter); length > 0) {
            return std::string(text.substr(from, length));
        }
    }
    return std::string(text);
}

std::string referenceFromLabel(std::string_view text)
{
    for (std::size_t at = text.find(kReferenceMarker); at != std::string_view::npos;
         at = text.find(kReferenceMarker, at + 1)) {
        const std::size_t from = at + kReferenceMarker.size();
        const std::size_t rest = from + runFrom(text, from, isBlank);
        if (rest < text.size()) {
            return std::string(text.substr(rest, runFrom(text, rest, [](char c) { return !endsLine(c); })));
        }
        // Only blanks follow: the last that ends no line stands for the rest.
        const std::string_view blanks = text.substr(from);
        const auto last = std::find_if_not(blanks.rbegin(), blanks.rend(), endsLine);
        if (last != blanks.rend()) {
            return std::string(1, *last);
        }
    }
    return std::string(text);
}

} // namespace tevrix::device::library::detail::device::features
