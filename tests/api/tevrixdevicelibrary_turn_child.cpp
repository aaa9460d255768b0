// A program in which one session's restart of a 96-well absorbance reader
// waits for its turn: session A's update restarts A's reader into its
// bootloader, which shows no serial number, and the reader never comes back,
// so A's search holds the turn for its whole length; then session B's restart
// of another such reader begins. What the program does meanwhile is the
// first argument:
//   unload  B's restart is the open of B's reader, found in its bootloader;
//           the program unloads the library, a write to a third reader held
//           up until the open and A's update have returned, so that the
//           unload ends after that (the library's code must not go while a
//           call may still return through it);
//   exit    the same, and the program returns from main;
//   call    B's restart is the first of B's update; the program reads B's
//           uptime, and B's reader hears nothing while the restart waits
//           (no heartbeat either, over a few of its periods).
// The second argument is an update package for the readers. The program
// learns that B's restart waits from the library's own log line: logging is
// on, and standard output is a pipe that the program reads itself. It prints
// nothing and returns 0 when all went well; what it prints on standard error
// otherwise is why.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "eventually.h"
#include "fakehid.h"
#include "stillloaded.h"
#include "tevrixdevicelibrary.h"
#include "unloadheldback.h"

namespace {

constexpr uint16_t kRebootReport = 0x100;
constexpr char kRestartWaits[] = "The restart waits until another reader's restart";
constexpr tvx_fakehid_reboot_plan kNeverBack{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
// Stands for a value no call writes.
constexpr int kNoAnswer = -1;

enum class Mode { Unload, Exit, Call };

// Static, so that the exit's check finds them once main's frame is gone.
Mode g_mode = Mode::Unload;
void *g_library = nullptr;
int g_a = 0;
int g_b = 0;
// The third reader (unload only).
int g_c = 0;
std::atomic<bool> g_ready{false};
std::atomic<int> g_updateAnswer{kNoAnswer};
std::atomic<int> g_openAnswer{kNoAnswer};
std::atomic<int> g_bUpdateAnswer{kNoAnswer};

template <typename Function>
Function *symbol(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(g_library, name));
}

#define TVX_SYMBOL(name) symbol<decltype(name)>(#name)

[[noreturn]] void failNow(const std::string &why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
}

// The limit only guards against a hang.
template <typename Condition>
bool eventually(Condition condition)
{
    return tvx::test::eventually(condition, std::chrono::seconds(60));
}

// Standard output, a pipe this program reads on a thread of its own until
// it ends: what the library logged so far.
class LibraryLog {
public:
    bool start()
    {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
            return false;
        }
        close(ends[1]);
        // The reading thread is never joined: it reads the library's lines
        // up to the process's very end, past this static's destruction, so
        // it shares the text rather than borrow it.
        std::thread([text = m_text, in = ends[0]] {
            char buffer[4096];
            for (ssize_t n; (n = read(in, buffer, sizeof buffer)) != 0;) {
                if (n > 0) {
                    std::lock_guard lock(text->mutex);
                    text->read.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }).detach();
        return true;
    }

    bool says(const char *what)
    {
        std::lock_guard lock(m_text->mutex);
        return m_text->read.find(what) != std::string::npos;
    }

private:
    struct Text {
        std::mutex mutex;
        std::string read;
    };
    std::shared_ptr<Text> m_text = std::make_shared<Text>();
};

LibraryLog g_log;

uint64_t writesSoFar()
{
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    return stats.writes;
}

// Opens the listed reader showing this serial number ("" for a bootloader
// that shows none): the open's answer, the handle through `handle`.
tevrix_error_code openListed(const char *serial, uint32_t &handle)
{
    tevrix_device_t *devices = nullptr;
    int count = 0;
    TVX_SYMBOL(tevrix_available_devices)(&devices, &count);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(devices[i].serial_number, serial) == 0) {
            const tevrix_device_t description{devices[i].type, serial, devices[i].vendor_id, devices[i].product_id};
            return TVX_SYMBOL(tevrix_open_device)(&description, &handle);
        }
    }
    return TEVRIX_ERROR_DEVICE_NOT_FOUND;
}

// The update of the reader behind the handle, on a thread of its own; its
// answer goes to `answer`.
std::thread updateOn(uint32_t handle, const std::string &package, std::atomic<int> &answer)
{
    return std::thread([handle, package, &answer] {
        answer = TVX_SYMBOL(tevrix_update_device)(handle, package.c_str());
    });
}

// The reader took the restart's report and left.
bool awayInRestart(int reader)
{
    return eventually(
        [reader] { return tvx_fakehid_written(reader, kRebootReport) == 1 && !tvx_fakehid_present(reader); });
}

// No reader's handle is left open, and none was misused.
bool readersLetGo()
{
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    return stats.open_handles == 0 && tvx_fakehid_misuse() == 0;
}

std::string elapsedSince(std::chrono::steady_clock::time_point start)
{
    return std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + " s";
}

// After the library's end at exit (registered before the library was
// loaded, so it runs later): the open that waited was answered as the end
// answers it, B's reader never heard the restart's report, and every reader
// was let go. The end lets the open's call leave the library before it is
// over, but the call's thread may not have run since: its answer is waited
// for.
void afterTheLibrary()
{
    if (g_mode != Mode::Exit || !g_ready) {
        return;
    }
    if (!eventually([] { return g_openAnswer != kNoAnswer; })) {
        failNow("the open that waited for its turn was not answered by the end of the library");
    }
    if (g_openAnswer != TEVRIX_ERROR_GENERIC) {
        failNow("the open that waited for its turn answered " + std::to_string(g_openAnswer) +
                ", not as ended by the end of the library");
    }
    if (tvx_fakehid_written(g_b, kRebootReport) != 0) {
        failNow("the reader of the open that waited for its turn was restarted");
    }
    if (!readersLetGo()) {
        failNow("a reader's handle was left open or misused");
    }
}

// A's update holds the turn, its reader away; B's open waits for it.
int openWaits(const std::string &package)
{
    uint32_t a = 0;
    if (openListed("A0", a) != TEVRIX_ERROR_NONE) {
        failNow("A's reader did not open");
    }
    std::thread update = updateOn(a, package, g_updateAnswer);
    if (!awayInRestart(g_a)) {
        failNow("A's reader never left in its update's restart");
    }
    std::thread open([] {
        uint32_t b = 0;
        g_openAnswer = openListed("", b);
    });
    if (!eventually([] { return g_log.says(kRestartWaits); })) {
        failNow("B's open never waited for its turn");
    }
    g_ready = true;
    if (g_mode == Mode::Exit) {
        update.detach();
        open.detach();
        return 0;
    }
    // The unload's end waits for both calls to have returned here.
    uint32_t c = 0;
    if (openListed("C0", c) != TEVRIX_ERROR_NONE) {
        failNow("C's reader did not open");
    }
    tvx::test::UnloadHeldBack heldBack(
        g_c, [] { return g_openAnswer != kNoAnswer && g_updateAnswer != kNoAnswer; },
        "the unload never answered the open and the update");
    if (!heldBack.held()) {
        failNow("no write to C's reader was ever blocked");
    }
    const auto unloading = std::chrono::steady_clock::now();
    heldBack.unloadBegins();
    dlclose(g_library);
    const std::string took = elapsedSince(unloading);
    heldBack.letGo();
    const uint64_t writesAtReturn = writesSoFar();
    const bool loaded = tvx::test::stillLoaded();
    update.join();
    open.join();
    std::string failures;
    if (loaded) {
        failures += "the unload gave up (it took " + took + ")\n";
    }
    if (tvx_fakehid_written(g_b, kRebootReport) != 0) {
        failures += "the reader of the open that waited for its turn was restarted\n";
    }
    if (writesSoFar() != writesAtReturn) {
        failures +=
            std::to_string(writesSoFar() - writesAtReturn) + " reports were written after the unload returned\n";
    }
    if (g_openAnswer != TEVRIX_ERROR_GENERIC || g_updateAnswer != TEVRIX_ERROR_UPDATE_FAILED) {
        failures += "the open answered " + std::to_string(g_openAnswer) + ", the update " +
                    std::to_string(g_updateAnswer) + "\n";
    }
    if (!readersLetGo()) {
        failures += "a reader's handle was left open or misused\n";
    }
    if (!failures.empty()) {
        std::fputs(failures.c_str(), stderr);
        return 1;
    }
    return 0;
}

// What the host wrote to the reader from the index-th report of its traffic on.
std::size_t writtenSince(int reader, std::size_t index)
{
    std::size_t written = 0;
    tvx_fakehid_packet packet{};
    for (std::size_t i = index; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        written += packet.to_device != 0 ? 1 : 0;
    }
    return written;
}

// A's update holds the turn, its reader away; B's update waits for it, and
// a value read on B's handle answers at once: before A's update, whose
// search goes on for its whole length, and before B's reader restarts.
int callWhileItWaits(const std::string &package)
{
    uint32_t a = 0;
    uint32_t b = 0;
    if (openListed("A0", a) != TEVRIX_ERROR_NONE || openListed("B0", b) != TEVRIX_ERROR_NONE) {
        failNow("a reader did not open");
    }
    std::thread aUpdate = updateOn(a, package, g_updateAnswer);
    if (!awayInRestart(g_a)) {
        failNow("A's reader never left in its update's restart");
    }
    std::thread bUpdate = updateOn(b, package, g_bUpdateAnswer);
    if (!eventually([] { return g_log.says(kRestartWaits); })) {
        failNow("B's update never waited for its turn");
    }
    const std::size_t waitBegan = tvx_fakehid_traffic_count(g_b);
    const auto asked = std::chrono::steady_clock::now();
    uint32_t uptime = 0;
    const tevrix_error_code code = TVX_SYMBOL(tevrix_get_device_uptime)(b, &uptime);
    const bool holderDone = g_updateAnswer != kNoAnswer;
    const bool restarted = tvx_fakehid_written(g_b, kRebootReport) != 0;
    const std::string took = elapsedSince(asked);
    int result = 0;
    if (code != TEVRIX_ERROR_NOT_CONNECTED || holderDone || restarted) {
        std::fprintf(stderr,
                     "the uptime answered %d after %s, %s A's update had answered, %s B's reader had restarted\n",
                     static_cast<int>(code), took.c_str(), holderDone ? "when" : "before",
                     restarted ? "when" : "before");
        result = 1;
    }
    // Past a few of the heartbeat's periods (one second each), as long as
    // the restart still waits: nothing went to B's reader meanwhile.
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(2500));
    const std::size_t heard = writtenSince(g_b, waitBegan);
    if (g_updateAnswer == kNoAnswer && heard != 0) {
        std::fprintf(stderr, "B's reader heard %zu reports while its restart waited for its turn\n", heard);
        result = 1;
    }
    // The library's end stops both updates.
    aUpdate.detach();
    bUpdate.detach();
    return result;
}

bool parseMode(int argc, char **argv)
{
    if (argc != 3) {
        return false;
    }
    const std::string mode = argv[1];
    if (mode == "unload") {
        g_mode = Mode::Unload;
    } else if (mode == "exit") {
        g_mode = Mode::Exit;
    } else if (mode == "call") {
        g_mode = Mode::Call;
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parseMode(argc, argv)) {
        failNow("usage: tvx_api_c_turn_child unload|exit|call PACKAGE");
    }
    const std::string package = argv[2];
    g_a = tvx_fakehid_attach("ovra96", "A0");
    tvx_fakehid_set_reboot_plan(g_a, &kNeverBack);
    g_b = g_mode == Mode::Call ? tvx_fakehid_attach("ovra96", "B0")
                               : tvx_fakehid_attach_mode("ovra96", "B0", TVX_FAKEHID_MODE_BOOTLOADER);
    if (g_mode == Mode::Unload) {
        g_c = tvx_fakehid_attach("dorv96", "C0");
    }
    if (!g_log.start()) {
        failNow("standard output could not be made a pipe");
    }
    // Registered before the library is loaded, so it runs after the
    // library's end at exit.
    std::atexit(afterTheLibrary);
    g_library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        failNow(dlerror());
    }
    TVX_SYMBOL(tevrix_enable_logging)(true);
    return g_mode == Mode::Call ? callWhileItWaits(package) : openWaits(package);
}
