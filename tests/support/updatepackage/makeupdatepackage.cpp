// Writes an update package for a virtual reader of a kind, matching what such
// a reader reports by default (reference number, chip names, versions), to be
// installed through the reader's bootloader or into its flash slots. The
// manifest carries each image file's CRC-32:
//
//   tvx_make_update_package KIND FLOW OUT.zip [MARK]
//
// KIND: ovra96, ovrasolo, dorv96, dorv384 or sivo96; FLOW: direct or ab.
// MARK: a text the direct flow's main image ends with, so that a test tells
// whose package a reader took its image from.

#include <cstdio>
#include <exception>
#include <string>

#include "readerpackage.h"
#include "virtualdevice.h"

int main(int argc, char **argv)
{
    using namespace tvx::test;
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s KIND FLOW OUT.zip [MARK]\n  KIND: ovra96, ovrasolo, dorv96, dorv384, sivo96\n"
                             "  FLOW: direct, ab\n",
                     argv[0]);
        return 2;
    }
    const auto kind = VirtualDevice::kindFromName(argv[1]);
    const auto flow = updateFlowFromName(argv[2]);
    if (!kind || !flow) {
        std::fprintf(stderr, "unknown %s: %s\n", kind ? "flow" : "kind", kind ? argv[2] : argv[1]);
        return 2;
    }
    try {
        auto package = readerPackage(*kind, *flow);
        if (argc == 5 && *flow == UpdateFlow::Direct) {
            const std::string mark = argv[4];
            auto &image = package.image("STM")->files.at(0).content;
            image.insert(image.end(), mark.begin(), mark.end());
        }
        package.checksumFiles();
        package.write(argv[3]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[3], error.what());
        return 1;
    }
    // The main image's version is the firmware version the reader shows
    // once it runs it.
    std::printf("%s: %s update for %s, firmware version 0x%08X, wireless-module version 0x%08X\n", argv[3], argv[2],
                argv[1], readerPackageStmVersion(), readerPackageEspVersion());
    return 0;
}
