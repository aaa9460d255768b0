#pragma once

#include <string>
#include <string_view>

namespace tevrix::device::library::detail::device::features {

// The two numbers a reader's label text carries. Each search looks for the
// first place in the whole text where its pattern holds and gives what
// follows the marker there; a text where it holds nowhere is given back
// whole. Plain functions of the text, without any state, so the device
// threads that read labels use nothing that the end of the process
// destroys.

// After the first "SN: " that a word character (an ASCII letter or digit, or
// '_') follows: the word characters from there on.
std::string serialFromLabel(std::string_view text);

// After the first "REF:", the blanks (' ', '\t', '\n', '\v', '\f', '\r') that
// follow it skipped: the rest of that line (up to a '\n' or '\r'). When
// nothing but blanks follows the marker: the last of them that ends no line,
// or the whole text when each of them ends one.
std::string referenceFromLabel(std::string_view text);

} // namespace tevrix::device::library::detail::device::features
