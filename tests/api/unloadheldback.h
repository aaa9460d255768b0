#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "eventually.h"
#include "fakehid.h"

namespace tvx::test {

// For a program that unloads the library while calls of its own wait in it.
// The unload answers those calls and waits for them to leave the library,
// but a call's thread may not have run since: a library whose code went then
// would be unmapped under the call's return, which a program must not let
// happen. So the next write to another opened reader is held up, which the
// unload waits for, until the calls have returned to the program (told by
// `returned`) after the unload began; a thread of its own then lets it go
// on. Calls never answered end the program with `why` on standard error, a
// minute after the unload began.
class UnloadHeldBack {
public:
    template <typename Returned>
    UnloadHeldBack(int reader, Returned returned, std::string why) : m_reader(reader)
    {
        constexpr uint32_t kTenMinutes = 600000;
        tvx_fakehid_block_write(reader, kTenMinutes);
        m_held = eventually([reader] { return tvx_fakehid_write_blocked(reader); }, std::chrono::seconds(60));
        if (!m_held) {
            return;
        }
        m_letGo = std::thread([this, returned = std::move(returned), why = std::move(why)] {
            if (!eventually([this, &returned] { return m_unloading.load() && returned(); }, std::chrono::seconds(60))) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(1);
            }
            tvx_fakehid_unblock_write(m_reader);
        });
    }
    ~UnloadHeldBack()
    {
        if (m_letGo.joinable()) {
            m_letGo.join();
        }
    }
    UnloadHeldBack(const UnloadHeldBack &) = delete;
    UnloadHeldBack &operator=(const UnloadHeldBack &) = delete;

    // False when no write to the reader was ever held up.
    bool held() const { return m_held; }
    // Just before the unload.
    void unloadBegins() { m_unloading = true; }
    // Once the unload returned: the writes go on.
    void letGo()
    {
        if (m_letGo.joinable()) {
            m_letGo.join();
        }
    }

private:
    const int m_reader;
    bool m_held = false;
    std::atomic<bool> m_unloading{false};
    std::thread m_letGo;
};

} // namespace tvx::test
