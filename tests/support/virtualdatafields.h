#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtualreader.h"

namespace tvx::test {

// The data-field firmware of a virtual reader: a table of fields answering
// enumeration (0x220), reads (0x200, continued in 0x30 chunks beyond 52
// bytes) and writes (0x210, continued by the host's 0x30 chunks, which it
// ACKs and assembles by offset). Installs its handlers on construction.
class VirtualDataFields {
public:
    struct Field {
        std::string name;
        // Type code in bits 0-3, 0x80 readable, 0x40 the second access flag.
        uint8_t flags = 0x80;
        std::vector<uint8_t> value;
    };

    explicit VirtualDataFields(VirtualReader &reader);

    void set(uint16_t id, Field field);
    void setText(uint16_t id, std::string_view text);
    void setNumber(uint16_t id, uint32_t number);
    // A removed field is answered as unknown.
    void remove(uint16_t id);
    std::vector<uint8_t> value(uint16_t id) const;

    // Faults of the host's write chunks, by the chunk's offset. The time-out
    // is armed by the chunk before it, so it needs chunks in order and not the
    // first one of a transfer.
    void nackChunk(uint32_t offset, uint16_t code, int times);
    void timeOutChunk(uint32_t offset);
    void delayChunk(uint32_t offset, std::chrono::milliseconds delay);
    // The chunks that continue read values announce this length instead.
    void announceLength(std::optional<uint32_t> length);

private:
    void answerEnumeration(VirtualReader &reader, const hid_report_t &request);
    void answerRead(VirtualReader &reader, const hid_report_t &request);
    void takeWrite(const hid_report_t &request);
    void takeChunk(VirtualReader &reader, const hid_report_t &request);

    struct PendingWrite {
        uint16_t id = 0;
        std::vector<uint8_t> value;
    };

    mutable std::mutex m_mutex;
    std::map<uint16_t, Field> m_fields;
    std::optional<PendingWrite> m_pendingWrite;
    std::map<uint32_t, std::pair<uint16_t, int>> m_chunkNacks;
    std::optional<uint32_t> m_timeOutOffset;
    std::optional<std::pair<uint32_t, std::chrono::milliseconds>> m_delay;
    std::optional<uint32_t> m_announcedLength;
};

} // namespace tvx::test
