#pragma once

#include <chrono>
#include <thread>

namespace tvx::test {

// Polls a state that nothing announces (the hidapi double's counters, a
// transport's open flag) until it holds; false when `limit` passed first,
// which only guards against a hang.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tvx::test
