#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "virtualreader.h"

namespace tvx::test {

// Faults a firmware plays on the blocks of an image transfer, by the block's
// number from 0: a NACK in place of the acknowledgement, or a block that is
// taken but whose acknowledgement is lost (so the host sends it again).
// Not locked: the firmware that owns it holds its own lock around every use.
class BlockFaults {
public:
    void nack(uint32_t block, uint16_t code, int times)
    {
        m_nacks[block] = {code, times};
    }

    void dropAck(uint32_t block, int times) { m_drops[block] = times; }

    // Plays the fault due for the block on the answer the reader is giving;
    // true when the block is refused and must not be taken.
    bool refuses(VirtualReader &reader, const hid_report_t &request, uint32_t block)
    {
        if (const auto it = m_nacks.find(block); it != m_nacks.end() && take(it->second.second)) {
            reader.sendAck(request, it->second.first, "block refused");
            return true;
        }
        if (const auto it = m_drops.find(block); it != m_drops.end() && take(it->second)) {
            reader.withholdAck();
        }
        return false;
    }

private:
    static bool take(int &times)
    {
        if (times <= 0) {
            return false;
        }
        if (times != VirtualReader::kForever) {
            --times;
        }
        return true;
    }

    std::map<uint32_t, std::pair<uint16_t, int>> m_nacks;
    std::map<uint32_t, int> m_drops;
};

} // namespace tvx::test
