#pragma once

#include <regex>
#include <string>

namespace tvx::test {

// The patterns a reader's label is read with, as regular expressions: what
// the label readers give must be what these give, on any text (the whole
// text where a pattern holds nowhere). The classic locale's classes, as the
// readers spell them out.
class LabelPatterns {
public:
    std::string serial(const std::string &text) const { return byPattern(text, m_serial); }
    std::string reference(const std::string &text) const { return byPattern(text, m_reference); }

private:
    static std::string byPattern(const std::string &text, const std::regex &pattern)
    {
        std::smatch match;
        if (!std::regex_search(text, match, pattern)) {
            return text;
        }
        return match[1].matched ? match[1].str() : std::string();
    }

    std::regex m_serial{R"(SN: ([\w]+))", std::regex::ECMAScript};
    std::regex m_reference{R"(REF:\s*(.+))", std::regex::ECMAScript};
};

} // namespace tvx::test
