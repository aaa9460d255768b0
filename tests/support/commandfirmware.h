#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "virtualreader.h"

namespace tvx::test {

// The five reader models the library drives.
enum class ReaderKind {
    Ovra96,   // 96-well absorbance
    OvraSolo, // single-sample absorbance
    Dorv96,   // 96-well luminescence
    Dorv384,  // 384-well luminescence
    Sivo96,   // 96-well fluorescence
};

// What a reader's firmware knows that the device commands read and write.
// Values are kept as the wire carries them, so a test can send any bytes.
struct ReaderModel {
    explicit ReaderModel(ReaderKind readerKind = ReaderKind::Ovra96) : kind(readerKind) {}

    ReaderKind kind;

    // Status.
    uint8_t initialized = 1;
    uint8_t slot = 0;
    uint8_t error = 0;
    uint32_t uptime = 0;
    uint8_t measuring = 0;
    uint8_t bootDone = 1;

    // sys, stm, stmDev, esp, espDev, stmBoot.
    std::array<uint32_t, 6> versions{};

    // Environment, raw: hundredths of a degree, thousandths, acceleration.
    std::array<int16_t, 5> environment{};

    uint32_t timeRemainingMs = 0;
    uint8_t progressPercent = 0;

    // Wireless-module status bytes 2 to 16 of the reply.
    std::array<uint8_t, 15> espStatus{};

    // Up to 30 entries; 0 and negative values are empty slots.
    std::vector<int16_t> wavelengths;

    struct Module {
        uint8_t slot = 0;
        std::string refNumber;
        std::string serialNumber;
        std::string productionDate;
        uint16_t wavelength = 0;
        int16_t fwhm = 0;
        uint8_t ampacity = 0;
    };
    std::vector<Module> modules;
    // Pages of the next module answer that are never sent.
    std::vector<std::size_t> lostModulePages;

    struct FilterSet {
        uint8_t index = 0;
        std::array<uint16_t, 2> exc{};
        std::array<uint16_t, 2> meas{};
    };
    std::vector<FilterSet> filterSets;

    // Read when the firmware is installed: false drops every acknowledgement
    // of the LED bar report.
    bool ledBarAcknowledges = true;

    struct File {
        std::string name;
        uint8_t flags = 0x80; // bit 7 readable, bit 6 second access bit
        std::vector<uint8_t> content;
    };
    std::map<uint16_t, File> files;
    // Faults of the next file read: chunks (by number) that are lost or sent
    // twice, and a size announced in place of the content's.
    std::vector<std::size_t> lostChunks;
    std::vector<std::size_t> repeatedChunks;
    std::optional<uint32_t> announcedSize;
    // What file writes delivered, by file id, placed by the chunks' offsets.
    std::map<uint16_t, std::vector<uint8_t>> written;
    std::map<uint16_t, uint8_t> writeFlags;
};

// The report ids a reader of the kind lists for the device commands.
std::vector<uint16_t> commandReportIds(ReaderKind kind);

// Installs the firmware of the device commands on the reader, answering from
// the shared model; the reader lists the commands of the model's kind.
void installCommandFirmware(VirtualReader &reader, const std::shared_ptr<ReaderModel> &model);

} // namespace tvx::test
