// A program that ends while another of its threads waits inside the shipped
// library for a measurement whose reply the reader holds back: by returning
// from main with the library still loaded ("exit"), or by unloading the
// library first ("unload"). Either way the reader then sends what it held
// back, and the waiting call must have answered. The program prints nothing
// and returns 0 when all went well; what it prints otherwise is why. Logging
// stays off throughout, so a log line is a failure as well.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace {

constexpr uint16_t kLuminescenceTrigger = 0x340;

// Static, so that they stay when main's frame is gone: the reader, whether
// the call waits inside the library, and whether it returned.
std::atomic<int> g_reader{0};
std::atomic<bool> g_waiting{false};
std::atomic<bool> g_answered{false};

template <typename Function>
Function *symbol(void *library, const char *name)
{
    return reinterpret_cast<Function *>(dlsym(library, name));
}

#define TVX_SYMBOL(library, name) symbol<decltype(name)>(library, #name)

int fail(const char *why)
{
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

// Polls a state nothing announces; the limit only guards against a hang.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// After the library let go (its teardown at exit runs before this, as it was
// registered later): the reader sends the reply it held back, which nothing
// may take any more, and the call must have answered.
void afterTheLibrary()
{
    if (!g_waiting) {
        return;
    }
    tvx_fakehid_release_held_replies(g_reader);
    if (!eventually([] { return g_answered.load(); })) {
        std::fprintf(stderr, "the waiting call never answered\n");
        std::_Exit(1);
    }
}

bool stillLoaded()
{
    void *const handle = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "unload") != 0)) {
        return fail("usage: tvx_api_c_exit_child exit|unload");
    }
    const bool unload = std::strcmp(argv[1], "unload") == 0;
    const int reader = tvx_fakehid_attach("dorv96", "E1");
    g_reader = reader;
    std::atexit(afterTheLibrary);
    void *const library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return fail(dlerror());
    }
    auto *const list = TVX_SYMBOL(library, tevrix_available_devices);
    auto *const openDevice = TVX_SYMBOL(library, tevrix_open_device);
    auto *const createResult = TVX_SYMBOL(library, tevrix_create_dorv96_measurement_result);
    auto *const measure = TVX_SYMBOL(library, tevrix_dorv96_measure);
    if (list == nullptr || openDevice == nullptr || createResult == nullptr || measure == nullptr) {
        return fail("a function is missing");
    }

    tevrix_device_t *devices = nullptr;
    int count = 0;
    list(&devices, &count);
    uint32_t handle = 0;
    if (count != 1 || openDevice(&devices[0], &handle) != TEVRIX_ERROR_NONE) {
        return fail("the reader did not open");
    }
    // A record of the library's own, which the unload frees.
    tevrix_dorv96_measurement_result_t *result = nullptr;
    if (createResult(&result) != TEVRIX_ERROR_NONE || !tvx_fakehid_hold_replies(reader, kLuminescenceTrigger, 1)) {
        return fail("the measurement could not be prepared");
    }
    tevrix_dorv96_measurement_config_t config{};
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    std::fill(std::begin(config.wells), std::end(config.wells), true);
    std::thread waiting([measure, handle, config, result] {
        measure(handle, &config, result);
        g_answered = true;
    });
    if (!eventually([reader] { return tvx_fakehid_written(reader, kLuminescenceTrigger) == 1; })) {
        waiting.detach();
        return fail("the measurement never reached the reader");
    }
    g_waiting = true;

    if (!unload) {
        // The library's teardown at exit finds the call still waiting.
        waiting.detach();
        return 0;
    }
    dlclose(library);
    afterTheLibrary();
    waiting.join();
    if (stillLoaded()) {
        return fail("the library stayed loaded");
    }
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    if (stats.open_handles != 0 || tvx_fakehid_misuse() != 0) {
        return fail("the reader's handle was left open or misused");
    }
    return 0;
}
