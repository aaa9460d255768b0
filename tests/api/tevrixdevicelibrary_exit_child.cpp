// A program that ends while the shipped library still holds open readers,
// in one of these ways (the argument):
//   exit       returns from main while another thread waits in a
//              measurement whose reply the reader holds back;
//   unload     the same, but unloads the library first, a write to a second
//              reader held up until the waiting call has returned, so that
//              the unload ends after that (the library's code must not go
//              while a call may still return through it);
//   heartbeat  returns from main with two readers connected and one whose
//              connection was lost: the connected ones must hear the
//              heartbeat switched off before the library lets them go;
//   calls      returns from main while several threads keep calling into
//              the library: calls that begin once the library's teardown
//              has begun must answer at once, none may crash, and none on
//              the valid handle may answer 3;
//   stuck      returns from main while the reader's transport is stuck in a
//              write: the library's teardown must give up on it rather than
//              hold the exit, and when the write returns during the rest of
//              the exit, the device's threads must touch nothing destroyed;
//   busy       returns from main while threads read device information,
//              values and measurements on a reader of every kind;
//   busyexit   the same, but a thread of its own calls exit();
//   slowlog    returns from main with logging on while threads read values
//              on four readers and standard output, a stream socket that
//              the program running this one reads slowly, is full: it
//              writes "returning" on standard error just before main
//              returns and "unloaded" once the library's teardown is over;
//   buffered   the same with standard output a pipe that has room for a few
//              lines, after printf has left 375 numbered lines "out NNN" in
//              stdio's buffer, more than the pipe has room for;
//   memstream  standard output is a stream of open_memstream, which has no
//              file descriptor: with logging on, the library's lines must
//              reach it;
//   unloadlog  unloads the library with five readers open and logging on
//              while standard output, a pipe, is full: the threads that
//              called have ended, and the library's teardown gives up on the
//              device threads held up in a line. It writes "unloaded" on
//              standard error once the library is unloaded, and then waits
//              for those threads to let the readers go;
//   unloadstuck  unloads the library while the reader's transport is stuck
//              in a write, no call in flight, loads it again (its calls must
//              answer as once the unload has begun) and then lets the write
//              fail;
//   fork       forks TVX_FORKS times while 16 threads call into the library;
//              each child calls into the library, whose calls must answer
//              at once as refused, then calls exit(), and must end without
//              waiting. Not how long a child takes tells that (a busy
//              machine leaves a new process without a processor for
//              seconds) but what it does: one that waits, on the library's
//              threads, which it does not have, or on a lock one of its
//              parent's threads held, sleeps with every thread and gains no
//              processor time; one only slow is runnable, stopped or gaining
//              time. A child seen asleep without progress for a second, or
//              still going after a minute, fails (waitingchild.h);
//   load       loads the library and asks its version (the suite runs it
//              with a core library of another version found first);
//   lines      with logging on while threads read values on two readers,
//              prints 20,000 lines of its own through stdio, 28 bytes each
//              ("program line NNNNN of 20000"), and returns from main; after
//              every hundred it waits until the library has written to a
//              reader again, so that lines of the library's come between;
//   bigbuffer  gives stdout a buffer of TVX_STDOUT_BUFFER bytes with setvbuf,
//              and with logging on while threads read values on two readers
//              fills it with numbered lines of its own ("program line
//              NNNNN") once the library's lines have filled stdout, a pipe,
//              and returns from main; it writes "returning N" on
//              standard error before, N the number of lines, and "unloaded"
//              once the library's teardown is over;
//   around     with logging on, prints lines in two pieces around a call
//              into the library, as lab programs do: 200 times (TVX_READS)
//              "reader A1 temperature: " before reading the temperature and
//              the value after it, 20 times "open A2: " before an open of
//              another reader and "rc N" after it (the handle freed again); it
//              writes "stdout buffer N" on standard error at the end, N the
//              size of stdout's buffer;
//   heldlock   with logging on, holds stdout's lock (flockfile) across
//              five calls into the library, each between the two pieces of
//              a line ("under lock N: " and the temperature), then across a
//              sixth made on another thread that it waits for; a call that
//              does not return within a minute ends the program;
//   order      gives stdout a buffer of 64 KiB with setvbuf and, with
//              logging on only for each call, prints lines of its own
//              ("program line NNNNN") up to about 30 kB, then "M1 before
//              call 1", reads a reader's temperature (report 0x310), prints
//              lines up to 300 bytes short of the buffer's end, then "M3
//              before call 2", reads another reader's status (report 0x300),
//              and returns from main;
//   slowpipe   with logging on while threads read values on two readers,
//              prints 5,000 numbered lines of its own ("program line
//              NNNNN") as fast as stdio takes them, waiting after every
//              500 until the library has written to a reader again, and
//              returns from main;
//              stdout gets a buffer of TVX_STDOUT_BUFFER bytes when that is
//              set;
//   threads    with logging on while threads read values on two readers,
//              four threads of its own print 10,000 lines each as fast as
//              stdio takes them: "thread T line NNNNN", every tenth in two
//              pieces under stdout's lock ("thread T piece NNNNN: " and
//              "end"), each waiting once half way until the library has
//              written to a reader again; at three quarters all four wait
//              together, stdout flushed, until the program that reads the
//              output has seen a line of the library's come out and says so
//              with SIGUSR1 (after "threads paused" on standard error);
//   dots       with logging on, three times holds stdout's lock (flockfile),
//              prints "waiting ", starts a thread that reads a reader's
//              temperature, prints a dot every 100 ms until that call has
//              returned, then " done" and the line's end, and lets the lock
//              go; a call that does not return within a minute ends the
//              program;
//   bycaller   takes the locking of stdout on itself (__fsetlocking with
//              FSETLOCKING_BYCALLER) and, with logging on while threads read
//              values on two readers, prints 200,000 numbered lines
//              ("line NNNNNN") with fputs, or a byte at a time with
//              putc_unlocked when TVX_PUT is "putc", waiting after every
//              20,000 until the library has written to a reader again, and
//              returns from main;
//   wideline   with logging on while threads read values on two readers,
//              300 times holds stdout's lock across a temperature read of
//              its own and, still holding it, writes a line of 20,000 bytes
//              ("wide NNN " and x's) with one fwrite and flushes it;
//   pieces     with logging on while threads read values on two readers,
//              holds stdout's lock for 3 s, printing "piece A " and
//              "piece B" and the line's end over and over, and returns from
//              main; stdout gets a buffer of TVX_STDOUT_BUFFER bytes, or
//              none when that is "none";
//   heldcalls  with logging on, reads a reader's temperature 15 times
//              holding stdout's lock across the call and 15 times not, in
//              turn, and writes the medians of their times on standard
//              error: "held S free S", in seconds;
//   heldunload five times over each way, in turn, loads the library, opens a
//              reader, has a thread read its values with logging on until
//              the library has written to the reader again, joins it and
//              unloads the library, holding stdout's lock across the unload
//              or not; it writes the medians of the unloads' times as
//              heldcalls does;
//   forkflush  with logging on while four threads read a reader's
//              temperature in a loop, forks in a loop on two threads for
//              TVX_FORK_SECONDS seconds (each child _exit()s at once) while
//              three threads ask whether the reader is open, another prints
//              lines of its own and one more flushes every stream
//              (fflush(NULL)), each in a loop; it writes "forks N" on
//              standard error at the end. The forkers, the printer and the
//              flusher, which a library that waited under stdout's lock for
//              what they hold would stop, are named "w:..." for the program
//              that watches this one (waitingchild.h);
//   forkhandler  the same without the flusher, but with a fork handler
//              registered before the library is loaded, as a plugin host
//              has, that holds stdout's lock across fork
//              (pthread_atfork(flockfile, funlockfile, funlockfile));
//   firstcall  100 times (TVX_FIRST_CALL_RUNS) a fresh process, forked from
//              this one before it loaded anything, loads the library and
//              makes its first call on one thread while its main thread
//              forks in a loop: each child calls into the library, which
//              must answer at once, then calls exit(), and must end without
//              waiting, as in fork.
// The program prints nothing and returns 0 when all went well; what it
// prints otherwise is why. Logging stays off throughout (but in slowlog,
// buffered, memstream, unloadlog, lines, bigbuffer, around, heldlock, order,
// slowpipe, threads, dots, bycaller, wideline, pieces, heldcalls,
// heldunload, forkflush and forkhandler), so a log line is a failure as
// well.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakehid.h"
#include "stillloaded.h"
#include "tevrixdevicelibrary.h"
#include "threadsanitizer.h"
#include "unloadheldback.h"
#include "waitingchild.h"

namespace {

constexpr uint16_t kLuminescenceTrigger = 0x340;
constexpr uint16_t kHeartbeat = 0x40;

enum class Mode {
    Exit,
    Unload,
    Heartbeat,
    Calls,
    Stuck,
    Busy,
    BusyExit,
    SlowLog,
    Buffered,
    MemStream,
    UnloadLog,
    UnloadStuck,
    Fork,
    Lines,
    BigBuffer,
    Around,
    HeldLock,
    Order,
    SlowPipe,
    PrintingThreads,
    Dots,
    ByCaller,
    WideLine,
    Pieces,
    HeldCalls,
    HeldUnload,
    ForkFlush,
    ForkHandler,
    FirstCall,
    Load
};

// Static, so that they stay when main's frame is gone: the mode, the readers,
// whether the program reached the end it is to test, and whether a call that
// waited inside the library returned.
Mode g_mode = Mode::Exit;
std::atomic<int> g_reader{0};
std::array<std::atomic<int>, 3> g_readers{};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_answered{false};
// Set once the library's teardown at exit is over.
std::atomic<bool> g_libraryDone{false};
void *g_library = nullptr;
// Set in a child of fork.
bool g_forked = false;
uint32_t g_handle = 0;

} // namespace

// The leak check of the sanitizer build skips the children of fork: it would
// look for the parent's threads, which a child has not, where the child must
// end without waiting.
extern "C" int __lsan_is_turned_off()
{
    return g_forked ? 1 : 0;
}

namespace {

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

// Tells the program that runs this one, at once, what happened when.
void tell(std::string_view what)
{
    if (write(STDERR_FILENO, what.data(), what.size()) != static_cast<ssize_t>(what.size())) {
        std::_Exit(1);
    }
}

[[noreturn]] void failNow(const char *why)
{
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(1);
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

// Ends the program, saying why, unless the flag is set within the limit of
// eventually().
void failUnlessSet(const std::atomic<bool> &flag, const char *why)
{
    std::thread([&flag, why] {
        if (!eventually([&flag] { return flag.load(); })) {
            failNow(why);
        }
    }).detach();
}

// The heartbeat flags the host wrote to the reader, in order.
std::vector<uint8_t> heartbeats(int reader)
{
    std::vector<uint8_t> flags;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        if (packet.to_device != 0 && packet.report[0] == (kHeartbeat & 0xFF) && packet.report[1] == (kHeartbeat >> 8)) {
            flags.push_back(packet.report[2]);
        }
    }
    return flags;
}

// After the library's teardown at exit (this was registered before the
// library was loaded, so it runs later): the readers connected heard the
// heartbeat switched off last, the one without a connection heard nothing.
void checkHeartbeats()
{
    for (const int reader : {g_readers[0].load(), g_readers[1].load()}) {
        const std::vector<uint8_t> flags = heartbeats(reader);
        if (flags.empty() || flags.back() != 0) {
            failNow("a connected reader never heard the heartbeat switched off");
        }
    }
    if (!heartbeats(g_readers[2]).empty()) {
        failNow("the reader without a connection was written to");
    }
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    if (stats.open_handles != 0 || tvx_fakehid_misuse() != 0) {
        failNow("a reader's handle was left open or misused");
    }
}

// After the library's teardown at exit, while the other threads still call:
// every call that begins now answers at once, as the header says, and
// touches nothing.
void checkLateCalls()
{
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    auto *const deviceError = TVX_SYMBOL(g_library, tevrix_get_device_error);
    auto *const isOpen = TVX_SYMBOL(g_library, tevrix_device_open);
    auto *const supported = TVX_SYMBOL(g_library, tevrix_device_temperature_supported);
    auto *const count = TVX_SYMBOL(g_library, tevrix_available_devices_count);
    auto *const list = TVX_SYMBOL(g_library, tevrix_available_devices);
    auto *const openDevice = TVX_SYMBOL(g_library, tevrix_open_device);
    auto *const createStatus = TVX_SYMBOL(g_library, tevrix_create_device_status);
    auto *const freeStatus = TVX_SYMBOL(g_library, tevrix_free_device_status);
    auto *const freeDevice = TVX_SYMBOL(g_library, tevrix_free_device);
    auto *const enableLogging = TVX_SYMBOL(g_library, tevrix_enable_logging);

    float celsius = -1.0F;
    uint32_t error = 77;
    if (temperature(g_handle, &celsius) != TEVRIX_ERROR_NOT_CONNECTED || celsius != -1.0F ||
        deviceError(g_handle, &error) != TEVRIX_ERROR_NOT_CONNECTED || error != 77) {
        failNow("a device call after the teardown did not answer as for a lost reader");
    }
    if (isOpen(g_handle) || supported(g_handle) || count() != 0) {
        failNow("a query after the teardown did not answer false or 0");
    }
    tevrix_device_t *devices = nullptr;
    int listed = -1;
    list(&devices, &listed);
    const tevrix_device_t description{TEVRIX_DEVICE_TYPE_DORV96, "C1", 0, 0};
    uint32_t handle = 77;
    tevrix_device_state *status = nullptr;
    if (devices != nullptr || listed != -1 || openDevice(&description, &handle) != TEVRIX_ERROR_GENERIC ||
        handle != 0 || createStatus(&status) != TEVRIX_ERROR_GENERIC || status != nullptr) {
        failNow("an enumeration, open or create after the teardown did not fail at once");
    }
    enableLogging(true);
    freeStatus(nullptr);
    freeDevice(g_handle);
}

// The device's threads let the reader go, and used the double soundly.
void checkReaderLetGo()
{
    if (!eventually([] {
            tvx_fakehid_stats stats{};
            tvx_fakehid_get_stats(&stats);
            return stats.open_handles == 0;
        })) {
        failNow("the reader's handle was never closed");
    }
    if (tvx_fakehid_misuse() != 0) {
        failNow("the reader's handle was misused");
    }
}

void afterTheLibrary()
{
    g_libraryDone = true;
    if (!g_ready) {
        return;
    }
    switch (g_mode) {
    case Mode::Exit:
    case Mode::Unload:
        // The reader sends the reply it held back, which nothing may take any
        // more, and the call must have answered.
        tvx_fakehid_release_held_replies(g_reader);
        if (!eventually([] { return g_answered.load(); })) {
            failNow("the waiting call never answered");
        }
        return;
    case Mode::Heartbeat:
        checkHeartbeats();
        return;
    case Mode::Calls:
        checkLateCalls();
        return;
    case Mode::Busy:
    case Mode::BusyExit:
        checkReaderLetGo();
        return;
    case Mode::SlowLog:
    case Mode::Buffered:
    case Mode::BigBuffer:
        tell("unloaded\n");
        return;
    case Mode::MemStream:
    case Mode::UnloadLog:
    case Mode::UnloadStuck:
    case Mode::Fork:
    case Mode::Lines:
    case Mode::Around:
    case Mode::HeldLock:
    case Mode::Order:
    case Mode::SlowPipe:
    case Mode::PrintingThreads:
    case Mode::Dots:
    case Mode::ByCaller:
    case Mode::WideLine:
    case Mode::Pieces:
    case Mode::HeldCalls:
    case Mode::HeldUnload:
    case Mode::ForkFlush:
    case Mode::ForkHandler:
    case Mode::FirstCall:
    case Mode::Load:
        return;
    case Mode::Stuck:
        if (!eventually([] { return g_answered.load(); })) {
            failNow("the waiting call never answered");
        }
        // The write the library gave up on fails now, the reader gone, after
        // the library's statics were destroyed: the device's threads go on,
        // log the failure and let the reader go, touching nothing destroyed
        // (the logging sink among them). Then the exit goes on as usual.
        tvx_fakehid_detach(g_reader);
        tvx_fakehid_unblock_write(g_reader);
        checkReaderLetGo();
        return;
    }
}

// A reader of every kind, and what one round of reading it takes.
struct BusyReader {
    const char *kind;
    const char *serial;
    // Makes the reader ready to measure; false when it failed.
    bool (*prepare)(uint32_t handle);
    // One measurement; its answer.
    tevrix_error_code (*measure)(uint32_t handle);
};

tevrix_ovra96_single_measurement_config_t ovra96Config()
{
    return {405, 0, false};
}

template <typename Config>
Config plateConfig()
{
    Config config{};
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    std::fill(std::begin(config.wells), std::end(config.wells), true);
    return config;
}

const BusyReader kBusyReaders[] = {
    {"ovra96", "B1",
     [](uint32_t handle) {
         tevrix_ovra96_wavelengths_t *wavelengths = nullptr;
         const auto config = ovra96Config();
         return TVX_SYMBOL(g_library, tevrix_create_ovra96_wavelengths)(&wavelengths) == TEVRIX_ERROR_NONE &&
                TVX_SYMBOL(g_library, tevrix_ovra96_get_available_wavelengths)(handle, wavelengths) ==
                    TEVRIX_ERROR_NONE &&
                TVX_SYMBOL(g_library, tevrix_ovra96_initialize_single_measurement)(handle, &config) ==
                    TEVRIX_ERROR_NONE;
     },
     [](uint32_t handle) {
         const auto config = ovra96Config();
         tevrix_ovra96_single_measurement_result_t result{};
         return TVX_SYMBOL(g_library, tevrix_ovra96_single_measure)(handle, &config, &result);
     }},
    {"ovrasolo", "B2", [](uint32_t) { return true; },
     [](uint32_t handle) {
         float value = 0.0F;
         return TVX_SYMBOL(g_library, tevrix_ovrasolo_measure)(handle, 405, &value);
     }},
    {"dorv96", "B3", [](uint32_t) { return true; },
     [](uint32_t handle) {
         const auto config = plateConfig<tevrix_dorv96_measurement_config_t>();
         tevrix_dorv96_measurement_result_t result{};
         return TVX_SYMBOL(g_library, tevrix_dorv96_measure)(handle, &config, &result);
     }},
    {"dorv384", "B4", [](uint32_t) { return true; },
     [](uint32_t handle) {
         const auto config = plateConfig<tevrix_dorv384_measurement_config_t>();
         tevrix_dorv384_measurement_result_t result{};
         return TVX_SYMBOL(g_library, tevrix_dorv384_measure)(handle, &config, &result);
     }},
    {"sivo96", "B5",
     [](uint32_t handle) {
         tevrix_sivo96_filter_sets_t *sets = nullptr;
         return TVX_SYMBOL(g_library, tevrix_create_sivo96_filter_sets)(&sets) == TEVRIX_ERROR_NONE &&
                TVX_SYMBOL(g_library, tevrix_sivo96_get_available_filter_sets)(handle, sets) == TEVRIX_ERROR_NONE;
     },
     [](uint32_t handle) {
         const auto config = plateConfig<tevrix_sivo96_measurement_config_t>();
         tevrix_sivo96_measurement_result_t result{};
         return TVX_SYMBOL(g_library, tevrix_sivo96_measure)(handle, &config, &result);
     }},
};

// The readers of the slowlog mode: kind and serial number.
constexpr std::pair<const char *, const char *> kLoggingReaders[] = {
    {"dorv96", "L1"}, {"dorv384", "L2"}, {"sivo96", "L3"}, {"ovra96", "L4"}};

using tvx::test::stillLoaded;

bool parseMode(int argc, char **argv)
{
    if (argc != 2) {
        return false;
    }
    const std::string mode = argv[1];
    if (mode == "exit") {
        g_mode = Mode::Exit;
    } else if (mode == "unload") {
        g_mode = Mode::Unload;
    } else if (mode == "heartbeat") {
        g_mode = Mode::Heartbeat;
    } else if (mode == "calls") {
        g_mode = Mode::Calls;
    } else if (mode == "stuck") {
        g_mode = Mode::Stuck;
    } else if (mode == "busy") {
        g_mode = Mode::Busy;
    } else if (mode == "busyexit") {
        g_mode = Mode::BusyExit;
    } else if (mode == "slowlog") {
        g_mode = Mode::SlowLog;
    } else if (mode == "buffered") {
        g_mode = Mode::Buffered;
    } else if (mode == "memstream") {
        g_mode = Mode::MemStream;
    } else if (mode == "unloadlog") {
        g_mode = Mode::UnloadLog;
    } else if (mode == "unloadstuck") {
        g_mode = Mode::UnloadStuck;
    } else if (mode == "fork") {
        g_mode = Mode::Fork;
    } else if (mode == "lines") {
        g_mode = Mode::Lines;
    } else if (mode == "bigbuffer") {
        g_mode = Mode::BigBuffer;
    } else if (mode == "around") {
        g_mode = Mode::Around;
    } else if (mode == "heldlock") {
        g_mode = Mode::HeldLock;
    } else if (mode == "order") {
        g_mode = Mode::Order;
    } else if (mode == "slowpipe") {
        g_mode = Mode::SlowPipe;
    } else if (mode == "threads") {
        g_mode = Mode::PrintingThreads;
    } else if (mode == "dots") {
        g_mode = Mode::Dots;
    } else if (mode == "bycaller") {
        g_mode = Mode::ByCaller;
    } else if (mode == "wideline") {
        g_mode = Mode::WideLine;
    } else if (mode == "pieces") {
        g_mode = Mode::Pieces;
    } else if (mode == "heldcalls") {
        g_mode = Mode::HeldCalls;
    } else if (mode == "heldunload") {
        g_mode = Mode::HeldUnload;
    } else if (mode == "forkflush") {
        g_mode = Mode::ForkFlush;
    } else if (mode == "forkhandler") {
        g_mode = Mode::ForkHandler;
    } else if (mode == "firstcall") {
        g_mode = Mode::FirstCall;
    } else if (mode == "load") {
        g_mode = Mode::Load;
    } else {
        return false;
    }
    return true;
}

// The listed reader of that serial number, copied: the enumeration's records
// are the library's until the next one. Its serial number is `serial`.
std::optional<tevrix_device_t> listedReader(const char *serial)
{
    tevrix_device_t *devices = nullptr;
    int count = 0;
    TVX_SYMBOL(g_library, tevrix_available_devices)(&devices, &count);
    const auto *const found = std::find_if(devices, devices + count, [serial](const tevrix_device_t &device) {
        return std::strcmp(device.serial_number, serial) == 0;
    });
    if (found == devices + count) {
        return std::nullopt;
    }
    return tevrix_device_t{found->type, serial, found->vendor_id, found->product_id};
}

// Opens the one attached reader of that serial number.
bool openReader(const char *serial, uint32_t &handle)
{
    const std::optional<tevrix_device_t> reader = listedReader(serial);
    return reader && TVX_SYMBOL(g_library, tevrix_open_device)(&*reader, &handle) == TEVRIX_ERROR_NONE;
}

int waitInAMeasurement()
{
    const int reader = g_reader;
    auto *const createResult = TVX_SYMBOL(g_library, tevrix_create_dorv96_measurement_result);
    auto *const measure = TVX_SYMBOL(g_library, tevrix_dorv96_measure);
    uint32_t handle = 0;
    if (!openReader("E1", handle)) {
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
    g_ready = true;

    if (g_mode == Mode::Exit) {
        // The library's teardown at exit finds the call still waiting.
        waiting.detach();
        return 0;
    }
    // The unload's end waits for the call to have returned here.
    uint32_t gateHandle = 0;
    if (!openReader("E2", gateHandle)) {
        waiting.detach();
        return fail("the second reader did not open");
    }
    tvx::test::UnloadHeldBack heldBack(
        g_readers[0], [] { return g_answered.load(); }, "the unload never answered the waiting call");
    if (!heldBack.held()) {
        waiting.detach();
        return fail("no write to the second reader was ever blocked");
    }
    heldBack.unloadBegins();
    dlclose(g_library);
    afterTheLibrary();
    waiting.join();
    heldBack.letGo();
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

int endWithReadersConnected()
{
    auto *const isOpen = TVX_SYMBOL(g_library, tevrix_device_open);
    const char *const serials[] = {"H1", "H2", "H3"};
    uint32_t handles[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!openReader(serials[i], handles[i])) {
            return fail("a reader did not open");
        }
    }
    tvx_fakehid_fail_read(g_readers[2]);
    if (!eventually([&] { return !isOpen(handles[2]); })) {
        return fail("the reader's connection was never lost");
    }
    // The heartbeat is on where there is a connection: switching it off is a
    // change the task worker sends.
    for (const int reader : {g_readers[0].load(), g_readers[1].load()}) {
        if (!eventually([reader] { return !heartbeats(reader).empty(); })) {
            return fail("a reader never heard the heartbeat");
        }
    }
    for (const auto &reader : g_readers) {
        tvx_fakehid_clear_traffic(reader);
    }
    g_ready = true;
    return 0;
}

int endWhileThreadsCall()
{
    if (!openReader("C1", g_handle)) {
        return fail("the reader did not open");
    }
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    auto *const count = TVX_SYMBOL(g_library, tevrix_available_devices_count);
    auto *const isOpen = TVX_SYMBOL(g_library, tevrix_device_open);
    auto *const createStatus = TVX_SYMBOL(g_library, tevrix_create_device_status);
    auto *const status = TVX_SYMBOL(g_library, tevrix_get_device_status);
    auto *const freeStatus = TVX_SYMBOL(g_library, tevrix_free_device_status);
    constexpr std::size_t kCallers = 6;
    static std::array<std::atomic<int>, kCallers> rounds{};
    for (std::size_t i = 0; i < kCallers; ++i) {
        // They call until the process ends.
        std::thread([=] {
            const uint32_t handle = g_handle;
            for (;;) {
                float celsius = 0.0F;
                // Its handle stays valid: a call let in just before the
                // teardown took the device away answers as for a lost reader.
                if (temperature(handle, &celsius) == TEVRIX_ERROR_INVALID_ARGUMENT) {
                    failNow("a call on a valid handle answered 3");
                }
                static_cast<void>(count());
                static_cast<void>(isOpen(handle));
                tevrix_device_state *record = nullptr;
                if (createStatus(&record) == TEVRIX_ERROR_NONE) {
                    static_cast<void>(status(handle, record));
                    freeStatus(record);
                }
                ++rounds[i];
            }
        }).detach();
    }
    if (!eventually([] { return std::all_of(rounds.begin(), rounds.end(), [](const auto &n) { return n >= 3; }); })) {
        return fail("the callers never got going");
    }
    g_ready = true;
    return 0;
}

int endWithATransportStuck()
{
    const int reader = g_reader;
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    uint32_t handle = 0;
    if (!openReader("S1", handle)) {
        return fail("the reader did not open");
    }
    // Far beyond the bound the library keeps to.
    failUnlessSet(g_libraryDone, "the library held the exit");
    // The next write does not return within the program's life.
    constexpr uint32_t kTenMinutes = 600000;
    tvx_fakehid_block_write(reader, kTenMinutes);
    std::thread([temperature, handle] {
        float celsius = 0.0F;
        static_cast<void>(temperature(handle, &celsius));
        g_answered = true;
    }).detach();
    if (!eventually([reader] { return tvx_fakehid_write_blocked(reader); })) {
        return fail("no write was ever blocked");
    }
    g_ready = true;
    return 0;
}

// Starts a thread that runs the round until the process ends, counting its
// rounds in `rounds`. Once the library answers that the reader is gone, it
// goes on at a slower pace: the library's teardown and the rest of the exit
// need no more than a thread that keeps calling.
void keepReading(std::atomic<int> &rounds, std::function<tevrix_error_code()> round)
{
    std::thread([&rounds, round = std::move(round)] {
        for (;;) {
            if (round() == TEVRIX_ERROR_NOT_CONNECTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++rounds;
        }
    }).detach();
}

// Waits until every thread has been through a round.
template <std::size_t N>
bool allGoing(const std::array<std::atomic<int>, N> &rounds)
{
    return eventually([&] { return std::all_of(rounds.begin(), rounds.end(), [](const auto &n) { return n >= 1; }); });
}

tevrix_error_code readValues(uint32_t handle)
{
    float celsius = 0.0F;
    tevrix_device_state state{};
    static_cast<void>(TVX_SYMBOL(g_library, tevrix_get_device_temperature)(handle, &celsius));
    return TVX_SYMBOL(g_library, tevrix_get_device_status)(handle, &state);
}

// Opens the attached readers of these serial numbers, all at once (each open
// takes its time, most of it waiting) and makes each ready; false when one
// failed.
template <std::size_t N>
bool openAll(const std::array<const char *, N> &serials, std::array<uint32_t, N> &handles,
             bool (*const prepare)(std::size_t, uint32_t))
{
    auto *const openDevice = TVX_SYMBOL(g_library, tevrix_open_device);
    std::array<tevrix_device_t, N> descriptions{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::optional<tevrix_device_t> found = listedReader(serials[i]);
        if (!found) {
            return false;
        }
        descriptions[i] = *found;
    }
    std::array<std::atomic<bool>, N> opened{};
    std::vector<std::thread> opening;
    for (std::size_t i = 0; i < N; ++i) {
        opening.emplace_back([&, i] {
            opened[i] = openDevice(&descriptions[i], &handles[i]) == TEVRIX_ERROR_NONE && prepare(i, handles[i]);
        });
    }
    for (std::thread &thread : opening) {
        thread.join();
    }
    return std::all_of(opened.begin(), opened.end(), [](const auto &ok) { return ok.load(); });
}

// Three threads on every reader: its information, its values, its
// measurements. The process ends in the midst of them.
int endWhileReadersAreBusy()
{
    constexpr std::size_t kReaders = std::size(kBusyReaders);
    std::array<const char *, kReaders> serials{};
    std::transform(std::begin(kBusyReaders), std::end(kBusyReaders), serials.begin(),
                   [](const BusyReader &reader) { return reader.serial; });
    std::array<uint32_t, kReaders> handles{};
    if (!openAll(serials, handles, [](std::size_t i, uint32_t handle) { return kBusyReaders[i].prepare(handle); })) {
        return fail("a reader did not open or get ready");
    }
    static std::array<std::atomic<int>, 3 * kReaders> rounds{};
    for (std::size_t i = 0; i < kReaders; ++i) {
        const uint32_t handle = handles[i];
        tevrix_device_info_t *info = nullptr;
        if (TVX_SYMBOL(g_library, tevrix_create_device_information)(&info) != TEVRIX_ERROR_NONE) {
            return fail("no record for the device information");
        }
        keepReading(rounds[3 * i], [handle, info] {
            return TVX_SYMBOL(g_library, tevrix_get_device_information)(handle, info);
        });
        keepReading(rounds[3 * i + 1], [handle] { return readValues(handle); });
        keepReading(rounds[3 * i + 2], [handle, measure = kBusyReaders[i].measure] { return measure(handle); });
    }
    if (!allGoing(rounds)) {
        return fail("the readers never got busy");
    }
    g_ready = true;
    if (g_mode == Mode::Busy) {
        return 0;
    }
    std::thread([] { std::exit(0); }).detach();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Standard output is a pipe or a stream socket that its reader drains
// slowly: true once it is full, so that a line of the library's waits for
// the reader. The library writes a line only while the output takes it at
// once (a pipe with a page free, a socket with most of its buffer free):
// full is when it no longer does.
bool outputFull()
{
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, 0) == 0;
}

// Fills standard output, a pipe, with lines of its own (written past stdio)
// until `room` bytes are left.
bool fillOutputBut(int room)
{
    const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (capacity <= room) {
        return false;
    }
    std::string fill(static_cast<std::size_t>(capacity - room), '.');
    fill.back() = '\n';
    return write(STDOUT_FILENO, fill.data(), fill.size()) == static_cast<ssize_t>(fill.size());
}

// Opens the readers of these serial numbers and starts a thread on each that
// reads its values until the process ends: null once every one is going,
// else why not.
template <std::size_t N>
const char *readValuesOn(const std::array<const char *, N> &serials)
{
    std::array<uint32_t, N> handles{};
    if (!openAll(serials, handles, [](std::size_t, uint32_t) { return true; })) {
        return "a reader did not open";
    }
    static std::array<std::atomic<int>, N> rounds{};
    for (std::size_t i = 0; i < N; ++i) {
        keepReading(rounds[i], [handle = handles[i]] { return readValues(handle); });
    }
    return allGoing(rounds) ? nullptr : "the readers never got busy";
}

int endWhileLinesWait()
{
    std::array<const char *, std::size(kLoggingReaders)> serials{};
    std::transform(std::begin(kLoggingReaders), std::end(kLoggingReaders), serials.begin(),
                   [](const auto &reader) { return reader.second; });
    if (const char *const failed = readValuesOn(serials)) {
        return fail(failed);
    }
    if (g_mode == Mode::Buffered) {
        // The pipe is left room for a few lines of the library's, but not
        // for all that the program buffers; these stay in stdio's buffer
        // (standard output is a pipe) until something flushes it.
        if (!fillOutputBut(1500)) {
            return fail("standard output could not be filled");
        }
        for (int line = 1; line <= 375; ++line) {
            std::printf("out %03d\n", line);
        }
        TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    } else {
        TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
        if (!eventually(outputFull)) {
            return fail("standard output never filled");
        }
    }
    g_ready = true;
    tell("returning\n");
    return 0;
}

// The memory stream logIntoAStream makes stdout, with what it writes its
// text's place and length into: kept for the rest of the process, as the
// printer's thread may still write the stream, and the end of the process
// flushes it.
struct LogStream {
    char *text = nullptr;
    std::size_t size = 0;
    FILE *stream = nullptr;
};
LogStream g_logStream;

// The library's lines reach a standard output that has no file descriptor.
int logIntoAStream()
{
    FILE *const stream = open_memstream(&g_logStream.text, &g_logStream.size);
    g_logStream.stream = stream;
    if (stream == nullptr) {
        return fail("no memory stream");
    }
    FILE *const original = stdout;
    stdout = stream;
    uint32_t handle = 0;
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    const bool opened = openReader("M1", handle);
    TVX_SYMBOL(g_library, tevrix_free_device)(handle);
    TVX_SYMBOL(g_library, tevrix_enable_logging)(false);
    stdout = original;
    // Read under the stream's lock and never closed: the printer's thread
    // may have read `stdout` before it was pointed back and still write the
    // stream.
    flockfile(stream);
    std::fflush(stream);
    const std::string lines(g_logStream.text, g_logStream.size);
    funlockfile(stream);
    if (!opened) {
        return fail("the reader did not open");
    }
    if (lines.find(" tvx.devices.tevrix.hiddevice: ") == std::string::npos) {
        return fail("no line of the library reached the stream");
    }
    return 0;
}

// Threads that call until they are told to stop, and are then joined.
class Callers {
public:
    Callers() = default;
    Callers(const Callers &) = delete;
    Callers &operator=(const Callers &) = delete;
    ~Callers() { stop(); }

    void start(std::function<void()> round)
    {
        m_threads.emplace_back([this, round = std::move(round)] {
            while (!m_stop) {
                round();
                ++m_rounds;
            }
        });
    }
    bool going() { return eventually([this] { return m_rounds >= static_cast<int>(m_threads.size()); }); }
    void stop()
    {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::vector<std::thread> m_threads;
};

// After an unload that gave up: the device threads it left behind go on
// (they would crash in code unmapped under them) and let the readers go.
int readersLetGo()
{
    if (!eventually([] {
            tvx_fakehid_stats stats{};
            tvx_fakehid_get_stats(&stats);
            return stats.open_handles == 0;
        })) {
        return fail("the readers were never let go");
    }
    return tvx_fakehid_misuse() == 0 ? 0 : fail("a reader's handle was misused");
}

// Five readers open, four threads reading values on them, logging on and
// standard output full: the threads end, and the program unloads the
// library while device threads wait in their lines.
int unloadWhileLinesWait()
{
    constexpr std::size_t kReaders = std::size(kBusyReaders);
    std::array<const char *, kReaders> serials{};
    std::transform(std::begin(kBusyReaders), std::end(kBusyReaders), serials.begin(),
                   [](const BusyReader &reader) { return reader.serial; });
    std::array<uint32_t, kReaders> handles{};
    if (!openAll(serials, handles, [](std::size_t, uint32_t) { return true; })) {
        return fail("a reader did not open");
    }
    {
        Callers callers;
        for (std::size_t i = 0; i < 4; ++i) {
            callers.start([handle = handles[i]] { static_cast<void>(readValues(handle)); });
        }
        if (!callers.going()) {
            return fail("the readers never got busy");
        }
        TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
        if (!eventually(outputFull)) {
            return fail("standard output never filled");
        }
    }
    dlclose(g_library);
    tell("unloaded\n");
    return readersLetGo();
}

// The reader's transport stuck in a heartbeat's write, no call in flight,
// when the program unloads the library; the write fails afterwards.
// The threads of this process.
int threadCount()
{
    int threads = 0;
    if (DIR *const tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            threads += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return threads;
}

int unloadWithATransportStuck()
{
    const int reader = g_reader;
    // ThreadSanitizer's runtime starts a thread of its own with the first
    // thread a program starts: that one comes before the count. The thread
    // started for it is counted too until the system has reaped it, which
    // the join does not wait for.
    std::atomic<pid_t> started{0};
    std::thread([&started] { started = gettid(); }).join();
    const std::string startedTask = "/proc/self/task/" + std::to_string(started.load());
    if (!eventually([&startedTask] { return access(startedTask.c_str(), F_OK) != 0; })) {
        return fail("a thread that ended stayed in /proc/self/task");
    }
    const int threadsBefore = threadCount();
    uint32_t handle = 0;
    if (!openReader("S1", handle)) {
        return fail("the reader did not open");
    }
    constexpr uint32_t kTenMinutes = 600000;
    tvx_fakehid_block_write(reader, kTenMinutes);
    if (!eventually([reader] { return tvx_fakehid_write_blocked(reader); })) {
        return fail("no write was ever blocked");
    }
    dlclose(g_library);
    // Loaded again, it is the library that gave up, still loaded: every call
    // answers as one that begins once the unload has begun.
    g_library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        return fail(dlerror());
    }
    g_handle = handle;
    checkLateCalls();
    tvx_fakehid_detach(reader);
    tvx_fakehid_unblock_write(reader);
    if (const int result = readersLetGo(); result != 0) {
        return result;
    }
    // The threads the unload gave up on finish what it left them and end.
    if (!eventually([threadsBefore] { return threadCount() == threadsBefore; })) {
        std::fprintf(stderr, "%d threads before, %d now: ", threadsBefore, threadCount());
        return fail("threads that the unload gave up on never ended");
    }
    return 0;
}

// Forks while 16 threads call into the library, one child after the other.
// Every child calls exit(), which must neither wait on the library's threads
// (the child has none of them) nor on locks that threads of the parent held
// when it forked.
int forkWhileThreadsCall()
{
    std::array<const char *, 2> serials{"F1", "F2"};
    std::array<uint32_t, serials.size()> handles{};
    if (!openAll(serials, handles, [](std::size_t, uint32_t) { return true; })) {
        return fail("a reader did not open");
    }
    auto *const createStatus = TVX_SYMBOL(g_library, tevrix_create_device_status);
    auto *const freeStatus = TVX_SYMBOL(g_library, tevrix_free_device_status);
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    auto *const count = TVX_SYMBOL(g_library, tevrix_available_devices_count);
    static std::array<std::atomic<int>, 16> rounds{};
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const uint32_t handle = handles[i % handles.size()];
        keepReading(rounds[i], [=] {
            tevrix_device_state *record = nullptr;
            if (createStatus(&record) == TEVRIX_ERROR_NONE) {
                freeStatus(record);
            }
            return readValues(handle);
        });
    }
    if (!allGoing(rounds)) {
        return fail("the callers never got going");
    }
    int waited = 0;
    int neverEnded = 0;
    for (int i = 0; i < TVX_FORKS; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            g_forked = true;
            // Calls answer at once, as once the unload has begun, and the
            // child ends.
            float celsius = -1.0F;
            const bool refused = temperature(handles[0], &celsius) == TEVRIX_ERROR_NOT_CONNECTED &&
                                 celsius == -1.0F && count() == 0;
            std::exit(refused ? 0 : 2);
        }
        if (child < 0) {
            return fail("fork failed");
        }
        int status = -1;
        switch (tvx::test::awaitChild(child, status)) {
        case tvx::test::ChildEnd::Ended:
            if (status != 0) {
                return fail("a child of fork did not end with status 0 (2: a call did not answer as refused)");
            }
            break;
        case tvx::test::ChildEnd::Waited:
            ++waited;
            break;
        case tvx::test::ChildEnd::NeverEnded:
            ++neverEnded;
            break;
        case tvx::test::ChildEnd::Lost:
            return fail("a child of fork could not be waited for");
        }
    }
    if (waited != 0 || neverEnded != 0) {
        std::fprintf(stderr,
                     "of %d children of fork, %d waited at their end (every thread asleep, with no progress, for "
                     "%lld ms) and %d never ended within %lld s\n",
                     TVX_FORKS, waited, static_cast<long long>(tvx::test::kWaitingSpan.count()), neverEnded,
                     static_cast<long long>(tvx::test::kNeverEnds.count()));
        return 1;
    }
    g_ready = true;
    return 0;
}

// The readers of the modes that print while the library logs beside them:
// threads read their values until the process ends, and logging is on.
bool logWhileReadersAreRead()
{
    if (const char *const failed = readValuesOn(std::array<const char *, 2>{"P1", "P2"})) {
        std::fprintf(stderr, "%s\n", failed);
        return false;
    }
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    return true;
}

// Waits until the library has written to a reader again: it logs each report
// before it sends it, so a line of the library's was placed meanwhile.
bool libraryWroteAgain()
{
    const auto writes = [] {
        tvx_fakehid_stats stats{};
        tvx_fakehid_get_stats(&stats);
        return stats.writes;
    };
    const uint64_t before = writes();
    return eventually([&] { return writes() > before; });
}

// Prints lines 1 to `lines` through `print`, waiting after every `every`
// until the library has written to a reader again; false when it stopped.
template <typename Print>
bool printPausing(int lines, int every, Print print)
{
    for (int line = 1; line <= lines; ++line) {
        print(line);
        if (line % every == 0 && !libraryWroteAgain()) {
            std::fprintf(stderr, "the library stopped writing to the readers\n");
            return false;
        }
    }
    return true;
}

// The program's own lines through stdio while the library logs beside them.
int printBesideTheLibrary()
{
    if (!logWhileReadersAreRead() ||
        !printPausing(20000, 100, [](int line) { std::printf("program line %05d of 20000\n", line); })) {
        return 1;
    }
    g_ready = true;
    return 0;
}


// Gives stdout a fully buffered buffer of `size` bytes, at most 64 KiB.
bool bufferStdout(std::size_t size)
{
    // Static: the exit flushes it after main's frame is gone.
    static std::array<char, 65536> buffer{};
    return size != 0 && size <= buffer.size() && std::setvbuf(stdout, buffer.data(), _IOFBF, size) == 0;
}

// Gives stdout a buffer of TVX_STDOUT_BUFFER bytes when that is set, or
// makes it unbuffered when that is "none": the size, or 0 when none was
// asked for or given; nothing when it could not be given.
std::optional<std::size_t> bufferStdoutAsAsked()
{
    const char *const asked = std::getenv("TVX_STDOUT_BUFFER");
    if (asked == nullptr) {
        return 0;
    }
    if (std::strcmp(asked, "none") == 0) {
        return std::setvbuf(stdout, nullptr, _IONBF, 0) == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    }
    const std::size_t size = std::strtoul(asked, nullptr, 10);
    return bufferStdout(size) ? std::optional(size) : std::nullopt;
}

// Prints numbered lines of its own ("program line NNNNN", from `next` on)
// while each fits into stdout's buffer without its holding more than `upTo`
// bytes; the number of the next line. The look and the line go under
// stdout's lock, so that no line of the library's comes between them: the
// program never flushes the buffer itself.
int printUpTo(int next, std::size_t upTo)
{
    constexpr std::size_t kLine = sizeof "program line 00000\n" - 1;
    for (bool fits = true; fits;) {
        flockfile(stdout);
        fits = __fpending(stdout) + kLine <= upTo;
        if (fits) {
            std::printf("program line %05d\n", next++);
        }
        funlockfile(stdout);
    }
    return next;
}

// Gives stdout a buffer of TVX_STDOUT_BUFFER bytes and fills it with lines of
// the program's own while the library logs beside them, then returns from
// main: what the buffer holds goes out with the exit's flush, into a pipe
// read slowly.
int fillABigBuffer()
{
    const std::optional<std::size_t> asked = bufferStdoutAsAsked();
    const std::size_t size = asked.value_or(0);
    if (size == 0) {
        return fail("no buffer of that size for stdout");
    }
    if (const char *const failed = readValuesOn(std::array<const char *, 2>{"P1", "P2"})) {
        return fail(failed);
    }
    // The library's lines fill the pipe first: those that come later wait
    // for room while the program fills its buffer.
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    if (!eventually(outputFull)) {
        return fail("standard output never filled");
    }
    // Each line goes in only while it fits behind what the buffer holds,
    // with a byte to spare. The lock is held across the whole fill, so that
    // the buffer holds the program's lines only: the library's lines that
    // come meanwhile wait for it in the library.
    flockfile(stdout);
    const int lines = printUpTo(1, size - 1) - 1;
    funlockfile(stdout);
    g_ready = true;
    tell("returning " + std::to_string(lines) + "\n");
    return 0;
}

// Lines printed in two pieces around a call, as lab programs print a value
// or the answer of an open.
int printAroundCalls()
{
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    auto *const openDevice = TVX_SYMBOL(g_library, tevrix_open_device);
    auto *const freeDevice = TVX_SYMBOL(g_library, tevrix_free_device);
    const std::optional<tevrix_device_t> other = listedReader("A2");
    if (!other) {
        return fail("the second reader is not there");
    }
    uint32_t handle = 0;
    if (!openReader("A1", handle)) {
        return fail("the reader did not open");
    }
    const char *const asked = std::getenv("TVX_READS");
    const long reads = asked != nullptr ? std::strtol(asked, nullptr, 10) : 200;
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    for (long i = 0; i < reads; ++i) {
        std::printf("reader A1 temperature: ");
        float celsius = 0.0F;
        static_cast<void>(temperature(handle, &celsius));
        std::printf("%.1f\n", static_cast<double>(celsius));
    }
    for (int i = 0; i < 20; ++i) {
        std::printf("open A2: ");
        uint32_t opened = 0;
        const tevrix_error_code code = openDevice(&*other, &opened);
        std::printf("rc %d\n", static_cast<int>(code));
        freeDevice(opened);
    }
    tell("stdout buffer " + std::to_string(__fbufsize(stdout)) + "\n");
    return 0;
}

// Calls into the library while the program holds stdout's lock, between the
// two pieces of a line: the library's lines must not wait for that lock.
int callUnderStdoutsLock()
{
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    uint32_t handle = 0;
    if (!openReader("K1", handle)) {
        return fail("the reader did not open");
    }
    failUnlessSet(g_answered, "a call under stdout's lock never returned");
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    for (int i = 1; i <= 6; ++i) {
        flockfile(stdout);
        std::printf("under lock %d: ", i);
        float celsius = 0.0F;
        tevrix_error_code code = TEVRIX_ERROR_GENERIC;
        if (i <= 5) {
            code = temperature(handle, &celsius);
        } else {
            // The last waits for a call on another thread, holding the lock.
            std::thread([&] { code = temperature(handle, &celsius); }).join();
        }
        std::printf("%.1f\n", static_cast<double>(celsius));
        funlockfile(stdout);
        if (code != TEVRIX_ERROR_NONE) {
            return fail("a call under stdout's lock failed");
        }
    }
    g_answered = true;
    return 0;
}

// Logging on only for each of two calls, the second made with the buffer
// almost full: every line a call logs must come after what the program
// printed before it.
int printBeforeCalls()
{
    constexpr std::size_t kBuffer = 65536;
    if (!bufferStdout(kBuffer)) {
        return fail("no buffer for stdout");
    }
    auto *const enableLogging = TVX_SYMBOL(g_library, tevrix_enable_logging);
    uint32_t first = 0;
    uint32_t second = 0;
    if (!openReader("O1", first) || !openReader("O2", second)) {
        return fail("a reader did not open");
    }
    int next = printUpTo(1, 30000);
    std::printf("M1 before call 1\n");
    enableLogging(true);
    float celsius = 0.0F;
    const tevrix_error_code temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature)(first, &celsius);
    enableLogging(false);
    next = printUpTo(next, kBuffer - 300);
    std::printf("M3 before call 2\n");
    enableLogging(true);
    tevrix_device_state state{};
    const tevrix_error_code status = TVX_SYMBOL(g_library, tevrix_get_device_status)(second, &state);
    enableLogging(false);
    if (temperature != TEVRIX_ERROR_NONE || status != TEVRIX_ERROR_NONE) {
        return fail("a call failed");
    }
    return 0;
}

// Prints as fast as stdio takes the lines, into a pipe read slowly: stdio's
// writes of the buffer wait for room while they hold stdout's lock.
int printIntoASlowPipe()
{
    if (!bufferStdoutAsAsked()) {
        return fail("no buffer of that size for stdout");
    }
    // A pause now and then, which the library's lines wait for at most.
    if (!logWhileReadersAreRead() ||
        !printPausing(5000, 500, [](int line) { std::printf("program line %05d\n", line); })) {
        return 1;
    }
    return 0;
}

// SIGUSR1, which the program that reads the output sends once it has seen a
// line of the library's come out. Blocked before any thread starts, so
// that every thread inherits the block and the signal waits for
// waitForTheGoAhead, which may come before or after it is sent.
bool blockTheGoAhead()
{
    sigset_t goAhead;
    sigemptyset(&goAhead);
    sigaddset(&goAhead, SIGUSR1);
    return pthread_sigmask(SIG_BLOCK, &goAhead, nullptr) == 0;
}

// False when it did not come within the bound, which only guards against a
// hang.
bool waitForTheGoAhead()
{
    sigset_t goAhead;
    sigemptyset(&goAhead);
    sigaddset(&goAhead, SIGUSR1);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const timespec look{1, 0};
    while (std::chrono::steady_clock::now() < giveUp) {
        if (sigtimedwait(&goAhead, nullptr, &look) == SIGUSR1) {
            return true;
        }
    }
    return false;
}

// Four threads print as fast as stdio takes their lines, some in two pieces
// under stdout's lock: the lock changes hands all the time.
int printOnThreads()
{
    if (!logWhileReadersAreRead()) {
        return 1;
    }
    // The joint pause: a program that keeps stdout's lock changing hands
    // among its threads, and its pipe full, may keep every line of the
    // library's waiting until it ends, which the library allows. So that
    // the library's lines do come between the program's, all four stop
    // printing until one has come out.
    std::atomic<int> paused{0};
    std::atomic<bool> goOn{false};
    std::vector<std::thread> printing;
    for (int thread = 0; thread < 4; ++thread) {
        printing.emplace_back([thread, &paused, &goOn] {
            for (int line = 0; line < 10000; ++line) {
                // Half way, each waits once for a line of the library's
                // while the others go on.
                if (line == 5000 && !libraryWroteAgain()) {
                    failNow("the library stopped writing to the readers");
                }
                if (line == 7500) {
                    ++paused;
                    // Bounded by the main thread's wait, which ends the
                    // program when the go-ahead does not come.
                    goOn.wait(false);
                }
                if (line % 10 == 0) {
                    flockfile(stdout);
                    std::printf("thread %d piece %05d: ", thread, line);
                    std::printf("end\n");
                    funlockfile(stdout);
                } else {
                    std::printf("thread %d line %05d\n", thread, line);
                }
            }
        });
    }
    if (!eventually([&paused] { return paused.load() == 4; })) {
        failNow("the printing threads never all paused");
    }
    // What stdio holds (the program's lines, and any of the library's it
    // put among them) goes out now: nothing flushes it during the pause.
    flockfile(stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    tell("threads paused\n");
    if (!waitForTheGoAhead()) {
        failNow("no line of the library's came out while the program's threads paused");
    }
    goOn = true;
    goOn.notify_all();
    for (std::thread &thread : printing) {
        thread.join();
    }
    return 0;
}

// Three times a line begun under stdout's lock whose end waits for a call on
// another thread; the dots go into stdout's buffer meanwhile, as a program
// shows that it waits.
int printDotsWhileACallRuns()
{
    uint32_t handle = 0;
    if (!openReader("K1", handle)) {
        return fail("the reader did not open");
    }
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    for (int round = 0; round < 3; ++round) {
        flockfile(stdout);
        std::fputs("waiting ", stdout);
        std::atomic<bool> returned{false};
        tevrix_error_code code = TEVRIX_ERROR_GENERIC;
        std::thread calling([&] {
            float celsius = 0.0F;
            code = temperature(handle, &celsius);
            returned = true;
        });
        // Only against a call that never returns.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() > giveUp) {
                failNow("a call made while the program held stdout's lock never returned");
            }
            if (!returned) {
                std::putc('.', stdout);
            }
        }
        calling.join();
        std::fputs(" done\n", stdout);
        funlockfile(stdout);
        if (code != TEVRIX_ERROR_NONE) {
            return fail("the temperature read failed");
        }
    }
    return 0;
}

// stdout locked by the program itself, if at all: stdio's calls on it take
// no lock, so its lock tells nothing of what the program does with it.
int printWithTheProgramsOwnLocking()
{
    __fsetlocking(stdout, FSETLOCKING_BYCALLER);
    if (__fsetlocking(stdout, FSETLOCKING_QUERY) != FSETLOCKING_BYCALLER) {
        return fail("stdout's locking stayed stdio's");
    }
    if (!logWhileReadersAreRead()) {
        return 1;
    }
    const char *const put = std::getenv("TVX_PUT");
    const bool byteWise = put != nullptr && std::strcmp(put, "putc") == 0;
    return printPausing(200000, 20000,
                        [byteWise](int line) {
                            char text[16];
                            std::snprintf(text, sizeof text, "line %06d\n", line);
                            if (byteWise) {
                                for (const char *c = text; *c != '\0'; ++c) {
                                    putc_unlocked(*c, stdout);
                                }
                            } else {
                                std::fputs(text, stdout);
                            }
                        })
               ? 0
               : 1;
}

// A line of 20,000 bytes written under stdout's lock right after a call made
// under it: stdio writes the line in more than one write.
int printWideLinesAfterCalls()
{
    uint32_t handle = 0;
    if (!openReader("K1", handle) || !logWhileReadersAreRead()) {
        return fail("a reader did not open");
    }
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    std::string line(20000, 'x');
    line.back() = '\n';
    for (int n = 0; n < 300; ++n) {
        const std::string number = "wide " + std::to_string(1000 + n).substr(1) + " ";
        line.replace(0, number.size(), number);
        flockfile(stdout);
        float celsius = 0.0F;
        // Made ready before the call, so that its first write follows the
        // call's return at once.
        const tevrix_error_code code = temperature(handle, &celsius);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        funlockfile(stdout);
        if (code != TEVRIX_ERROR_NONE) {
            return fail("the temperature read failed");
        }
    }
    return 0;
}

// stdout's lock held for 3 s by a program at work on it all along, a line
// in two pieces after the other.
int printPiecesUnderTheLock()
{
    if (!bufferStdoutAsAsked()) {
        return fail("no such buffer for stdout");
    }
    if (!logWhileReadersAreRead() || !libraryWroteAgain()) {
        return fail("the library never wrote to the readers");
    }
    flockfile(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        std::fputs("piece A ", stdout);
        std::fputs("piece B\n", stdout);
    }
    funlockfile(stdout);
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A temperature read on g_handle, timed, with stdout's lock held across it or
// not; nothing when it failed.
std::optional<double> timeACall(bool held)
{
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    if (held) {
        flockfile(stdout);
    }
    const auto start = std::chrono::steady_clock::now();
    float celsius = 0.0F;
    const tevrix_error_code code = temperature(g_handle, &celsius);
    const double seconds = secondsSince(start);
    if (held) {
        funlockfile(stdout);
    }
    if (code != TEVRIX_ERROR_NONE) {
        std::fprintf(stderr, "a temperature read answered %d\n", static_cast<int>(code));
        return std::nullopt;
    }
    return seconds;
}

// Loads the library, opens its reader and reads it with logging on until
// the library has written to the reader again; then the unload, timed, with
// stdout's lock held across it or not. Nothing when a step failed.
std::optional<double> timeAnUnload(bool held)
{
    g_library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return std::nullopt;
    }
    uint32_t handle = 0;
    bool ready = openReader("U1", handle);
    if (ready) {
        Callers callers;
        callers.start([handle] { static_cast<void>(readValues(handle)); });
        TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
        ready = callers.going() && libraryWroteAgain();
    }
    if (held) {
        flockfile(stdout);
    }
    const auto start = std::chrono::steady_clock::now();
    dlclose(g_library);
    const double seconds = secondsSince(start);
    if (held) {
        funlockfile(stdout);
    }
    g_library = nullptr;
    if (!ready || stillLoaded()) {
        std::fprintf(stderr, ready ? "the library stayed loaded\n" : "the reader did not open or was not read\n");
        return std::nullopt;
    }
    return seconds;
}

double median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// `rounds` timings each way, with stdout's lock held and without, in turn;
// writes their medians on standard error ("held S free S").
int compareHeldWithFree(int rounds, std::optional<double> (*const measure)(bool held))
{
    std::vector<double> held;
    std::vector<double> free;
    for (int round = 0; round < rounds; ++round) {
        for (const bool holding : {true, false}) {
            const std::optional<double> seconds = measure(holding);
            if (!seconds) {
                return 1;
            }
            (holding ? held : free).push_back(*seconds);
        }
    }
    tell("held " + std::to_string(median(held)) + " free " + std::to_string(median(free)) + "\n");
    return 0;
}

int timeCallsHeldAndFree()
{
    if (!openReader("K1", g_handle)) {
        return fail("the reader did not open");
    }
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    return compareHeldWithFree(15, timeACall);
}

// Names the calling thread for the program that watches this one, which
// looks only at the threads whose names begin with "w:".
void nameWatched(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

// Forks in a loop on two threads while four threads read temperatures with
// logging on, three ask in a loop whether the reader is open, another prints
// lines of its own and, in forkflush, one more flushes every stream (see the
// modes forkflush and forkhandler).
int forkInALoop()
{
    uint32_t handle = 0;
    if (!openReader("K1", handle)) {
        return fail("the reader did not open");
    }
    auto *const temperature = TVX_SYMBOL(g_library, tevrix_get_device_temperature);
    auto *const isOpen = TVX_SYMBOL(g_library, tevrix_device_open);
    TVX_SYMBOL(g_library, tevrix_enable_logging)(true);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> forks{0};
    std::vector<std::thread> threads;
    // Not watched, as the callers below: once the program's threads are
    // caught, a reader's call may still end (by its request's time limit,
    // say) and its reader call again, gaining processor time while the rest
    // waits for good.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                float celsius = 0.0F;
                if (temperature(handle, &celsius) == TEVRIX_ERROR_NONE) {
                    ++reads;
                }
            }
        });
    }
    // A call that answers at once, whose end places the library's lines that
    // wait: many more tries at stdout's lock than the readers' calls end
    // with, where each waits on the device. Several, as a placer that finds
    // the lock held while a fork is under way may wait for that fork before
    // it tries again.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                static_cast<void>(isOpen(handle));
            }
        });
    }
    // Also beside the flusher: the program's lines keep stdout's lock taken
    // most of the time, so that the library's lines wait for it, and are
    // placed by whichever thread finds it free, in the midst of the flushes
    // and forks. Without it the library's lines mostly go out at once, and a
    // placer that waits under stdout's lock for what a fork holds came
    // within a run only now and then.
    threads.emplace_back([&] {
        nameWatched("w:printer");
        for (int line = 0; !stop; ++line) {
            std::printf("program line %d\n", line);
        }
    });
    if (g_mode == Mode::ForkFlush) {
        threads.emplace_back([&] {
            nameWatched("w:flusher");
            while (!stop) {
                std::fflush(nullptr);
            }
        });
    }
    // Two forkers: while one waits for its child, the other forks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(TVX_FORK_SECONDS);
    const auto forkUntilTheEnd = [&] {
        nameWatched("w:forker");
        while (std::chrono::steady_clock::now() < until) {
            const pid_t child = fork();
            if (child == 0) {
                _exit(0);
            }
            if (child < 0) {
                failNow("fork failed");
            }
            int status = -1;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                failNow("a child of fork did not end with status 0");
            }
            ++forks;
        }
    };
    std::thread otherForker(forkUntilTheEnd);
    forkUntilTheEnd();
    otherForker.join();
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    if (reads == 0) {
        return fail("no temperature was read");
    }
    tell("forks " + std::to_string(forks) + "\n");
    return 0;
}

// One process that loads the library and makes its first call on one thread
// while its main thread forks; each child makes a call of its own and ends.
// Its status: 0 when every child ended with its call answered, 1 when one
// waited at its end, 3 when one never ended, 2 when one ended otherwise.
int firstCallWhileForking()
{
    g_library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        return 2;
    }
    auto *const createStatus = TVX_SYMBOL(g_library, tevrix_create_device_status);
    auto *const freeStatus = TVX_SYMBOL(g_library, tevrix_free_device_status);
    // The thread is up before the first fork: a fork while it starts would
    // meet the sanitizers' runtimes in the midst of that.
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread first([&] {
        started = true;
        while (!go) {
        }
        tevrix_device_state *record = nullptr;
        if (createStatus(&record) == TEVRIX_ERROR_NONE) {
            freeStatus(record);
        }
        done = true;
    });
    while (!started) {
    }
    go = true;
    int result = 0;
    for (int children = 0; result == 0 && (!done || children == 0) && children < TVX_FIRST_CALL_FORKS; ++children) {
        const pid_t child = fork();
        if (child == 0) {
            g_forked = true;
            // Answered at once: refused (the parent had begun its process
            // object) or done on an object of the child's own.
            tevrix_device_state *record = nullptr;
            const tevrix_error_code code = createStatus(&record);
            if (code == TEVRIX_ERROR_NONE) {
                freeStatus(record);
            }
            const int status = code == TEVRIX_ERROR_NONE || code == TEVRIX_ERROR_GENERIC ? 0 : 2;
#if TVX_UNDER_THREAD_SANITIZER
            // The exit of a child that built a process object of its own
            // starts a thread to close its devices, which ThreadSanitizer
            // refuses in a child of a process with threads.
            std::_Exit(status);
#else
            std::exit(status);
#endif
        }
        int status = -1;
        if (child < 0) {
            result = 2;
            break;
        }
        switch (tvx::test::awaitChild(child, status)) {
        case tvx::test::ChildEnd::Ended:
            result = status == 0 ? 0 : 2;
            break;
        case tvx::test::ChildEnd::Waited:
            result = 1;
            break;
        case tvx::test::ChildEnd::NeverEnded:
            result = 3;
            break;
        case tvx::test::ChildEnd::Lost:
            result = 2;
            break;
        }
    }
    first.join();
    return result;
}

// TVX_FIRST_CALL_RUNS processes, one after the other, each making its first
// call while it forks.
int forkDuringTheFirstCall()
{
    int waited = 0;
    int neverEnded = 0;
    for (int run = 0; run < TVX_FIRST_CALL_RUNS; ++run) {
        const pid_t process = fork();
        if (process == 0) {
            std::_Exit(firstCallWhileForking());
        }
        int raw = 0;
        if (process < 0 || waitpid(process, &raw, 0) != process || !WIFEXITED(raw) || WEXITSTATUS(raw) == 2) {
            return fail("a process or a child of fork did not end with status 0 (2: a call answered otherwise)");
        }
        waited += WEXITSTATUS(raw) == 1 ? 1 : 0;
        neverEnded += WEXITSTATUS(raw) == 3 ? 1 : 0;
    }
    if (waited != 0 || neverEnded != 0) {
        std::fprintf(stderr,
                     "of %d processes, in %d a child of fork waited at its end (every thread asleep, with no "
                     "progress, for %lld ms) and in %d one never ended within %lld s\n",
                     TVX_FIRST_CALL_RUNS, waited, static_cast<long long>(tvx::test::kWaitingSpan.count()),
                     neverEnded, static_cast<long long>(tvx::test::kNeverEnds.count()));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parseMode(argc, argv)) {
        return fail("usage: tvx_api_c_exit_child exit|unload|heartbeat|calls|stuck|busy|busyexit|slowlog|buffered|"
                    "memstream|unloadlog|unloadstuck|fork|lines|bigbuffer|around|heldlock|order|slowpipe|threads|"
                    "dots|bycaller|wideline|pieces|heldcalls|heldunload|forkflush|forkhandler|firstcall|load");
    }
    if (g_mode == Mode::PrintingThreads && !blockTheGoAhead()) {
        return fail("SIGUSR1 could not be blocked");
    }
    switch (g_mode) {
    case Mode::Exit:
        g_reader = tvx_fakehid_attach("dorv96", "E1");
        break;
    case Mode::Unload:
        g_reader = tvx_fakehid_attach("dorv96", "E1");
        g_readers[0] = tvx_fakehid_attach("dorv96", "E2");
        break;
    case Mode::Heartbeat:
        g_readers[0] = tvx_fakehid_attach("dorv96", "H1");
        g_readers[1] = tvx_fakehid_attach("sivo96", "H2");
        g_readers[2] = tvx_fakehid_attach("dorv96", "H3");
        break;
    case Mode::Calls:
        g_reader = tvx_fakehid_attach("dorv96", "C1");
        break;
    case Mode::Stuck:
        g_reader = tvx_fakehid_attach("dorv96", "S1");
        break;
    case Mode::Busy:
    case Mode::BusyExit:
        for (const BusyReader &reader : kBusyReaders) {
            tvx_fakehid_attach(reader.kind, reader.serial);
        }
        break;
    case Mode::SlowLog:
    case Mode::Buffered:
        for (const auto &[kind, serial] : kLoggingReaders) {
            tvx_fakehid_attach(kind, serial);
        }
        break;
    case Mode::MemStream:
        tvx_fakehid_attach("dorv96", "M1");
        break;
    case Mode::UnloadLog:
        for (const BusyReader &reader : kBusyReaders) {
            tvx_fakehid_attach(reader.kind, reader.serial);
        }
        break;
    case Mode::UnloadStuck:
        g_reader = tvx_fakehid_attach("dorv96", "S1");
        break;
    case Mode::Fork:
        tvx_fakehid_attach("dorv96", "F1");
        tvx_fakehid_attach("sivo96", "F2");
        break;
    case Mode::Lines:
    case Mode::BigBuffer:
    case Mode::SlowPipe:
    case Mode::PrintingThreads:
    case Mode::ByCaller:
    case Mode::Pieces:
        tvx_fakehid_attach("dorv96", "P1");
        tvx_fakehid_attach("sivo96", "P2");
        break;
    case Mode::WideLine:
        tvx_fakehid_attach("dorv96", "P1");
        tvx_fakehid_attach("sivo96", "P2");
        tvx_fakehid_attach("dorv96", "K1");
        break;
    case Mode::Dots:
    case Mode::HeldCalls:
        tvx_fakehid_attach("dorv96", "K1");
        break;
    case Mode::ForkHandler:
        // Before the library is loaded: its own handlers, registered when
        // it is, run before this one in the prepare step.
        if (pthread_atfork([] { flockfile(stdout); }, [] { funlockfile(stdout); }, [] { funlockfile(stdout); }) !=
            0) {
            return fail("no fork handler");
        }
        tvx_fakehid_attach("dorv96", "K1");
        break;
    case Mode::ForkFlush:
        tvx_fakehid_attach("dorv96", "K1");
        break;
    case Mode::HeldUnload:
        tvx_fakehid_attach("dorv96", "U1");
        // Each round loads the library itself.
        return compareHeldWithFree(5, timeAnUnload);
    case Mode::Around:
        tvx_fakehid_attach("dorv96", "A1");
        tvx_fakehid_attach("sivo96", "A2");
        break;
    case Mode::HeldLock:
        tvx_fakehid_attach("dorv96", "K1");
        break;
    case Mode::Order:
        tvx_fakehid_attach("dorv96", "O1");
        tvx_fakehid_attach("sivo96", "O2");
        break;
    case Mode::FirstCall:
        // Each run loads the library in a process of its own.
        return forkDuringTheFirstCall();
    case Mode::Load:
        break;
    }
    // Registered before the library is loaded, so it runs after the
    // library's teardown at exit.
    std::atexit(afterTheLibrary);
    g_library = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        return fail(dlerror());
    }
    switch (g_mode) {
    case Mode::Exit:
    case Mode::Unload:
        return waitInAMeasurement();
    case Mode::Heartbeat:
        return endWithReadersConnected();
    case Mode::Calls:
        return endWhileThreadsCall();
    case Mode::Stuck:
        return endWithATransportStuck();
    case Mode::Busy:
    case Mode::BusyExit:
        return endWhileReadersAreBusy();
    case Mode::SlowLog:
    case Mode::Buffered:
        return endWhileLinesWait();
    case Mode::MemStream:
        return logIntoAStream();
    case Mode::UnloadLog:
        return unloadWhileLinesWait();
    case Mode::UnloadStuck:
        return unloadWithATransportStuck();
    case Mode::Fork:
        return forkWhileThreadsCall();
    case Mode::Lines:
        return printBesideTheLibrary();
    case Mode::BigBuffer:
        return fillABigBuffer();
    case Mode::Around:
        return printAroundCalls();
    case Mode::HeldLock:
        return callUnderStdoutsLock();
    case Mode::Order:
        return printBeforeCalls();
    case Mode::SlowPipe:
        return printIntoASlowPipe();
    case Mode::PrintingThreads:
        return printOnThreads();
    case Mode::Dots:
        return printDotsWhileACallRuns();
    case Mode::ByCaller:
        return printWithTheProgramsOwnLocking();
    case Mode::WideLine:
        return printWideLinesAfterCalls();
    case Mode::Pieces:
        return printPiecesUnderTheLock();
    case Mode::HeldCalls:
        return timeCallsHeldAndFree();
    case Mode::ForkFlush:
    case Mode::ForkHandler:
        return forkInALoop();
    case Mode::HeldUnload:
    case Mode::FirstCall:
        return 1;
    case Mode::Load: {
        int major = 0;
        int minor = 0;
        int patch = 0;
        TVX_SYMBOL(g_library, tevrix_library_version)(&major, &minor, &patch);
        return major == TEVRIX_VERSION_MAJOR ? 0 : fail("the library answered another version");
    }
    }
    return 1;
}
