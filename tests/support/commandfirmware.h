#pragma once

#include <array>
#include <chrono>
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
    // Unset, the uptime counts from `startedAt`: in milliseconds on the
    // single-sample reader, in seconds on the others.
    std::optional<uint32_t> uptime;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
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
        uint8_t supportedPositions = 0;
        uint32_t setupAttempts = 0;
        uint8_t calibratedSlot = 0;
        uint8_t state = 0;
    };
    // None fitted: the answer is one page that lists none.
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
};

// One file write as the reader received it.
struct FileWrite {
    uint8_t flags = 0;
    std::vector<uint8_t> content; // the announced size, filled by the chunks' offsets
};

// The report ids a reader of the kind lists for the device commands.
std::vector<uint16_t> commandReportIds(ReaderKind kind);

// Installs the firmware of the device commands on the reader, answering from
// the shared model; the reader lists the commands of the model's kind.
void installCommandFirmware(VirtualReader &reader, const std::shared_ptr<ReaderModel> &model);

// The files the host wrote, by file id: each announcement (0x250) with the
// chunks that followed under its request number.
std::map<uint16_t, FileWrite> fileWrites(const VirtualReader &reader);

} // namespace tvx::test
