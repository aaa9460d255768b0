#pragma once

// Update packages for the C interface suites, written by the generator the
// build makes (tvx_make_update_package) for a virtual reader of a kind.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tvx::test {

// The versions a generated package brings.
struct PackageVersions {
    uint32_t stm = 0;
    uint32_t esp = 0;
};

// Writes the generator's package for a reader of the kind, through the flow;
// with a mark (letters and digits), the direct flow's main image ends with it.
inline PackageVersions makePackage(const char *kind, const char *flow, const std::filesystem::path &out,
                                   const std::string &mark = {})
{
    const std::string command = std::string("\"") + TVX_MAKE_UPDATE_PACKAGE + "\" " + kind + " " + flow + " \"" +
                                out.string() + "\"" + (mark.empty() ? "" : " " + mark);
    FILE *generator = popen(command.c_str(), "r");
    if (generator == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, generator) != nullptr) {
        said += buffer;
    }
    EXPECT_EQ(pclose(generator), 0) << said;
    PackageVersions versions;
    const auto at = said.find("firmware version ");
    EXPECT_NE(at, std::string::npos) << said;
    if (at != std::string::npos) {
        EXPECT_EQ(std::sscanf(said.c_str() + at, "firmware version 0x%" SCNx32 ", wireless-module version 0x%" SCNx32,
                              &versions.stm, &versions.esp),
                  2)
            << said;
    }
    return versions;
}

} // namespace tvx::test
