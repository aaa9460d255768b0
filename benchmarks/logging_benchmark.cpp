// What one line of the default log printer costs on the outputs a program's
// standard output usually is, with the program's own stdio buffer empty and
// with the program writing lines of its own between the library's. The
// benchmark's own report goes to standard output too: each case points the
// descriptor of stdout at its output only while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "hid/report/logging.h"

using namespace tvx::devices::tevrix::hid;

namespace {

// Points the descriptor of stdout at `target` for its lifetime; what stdio
// buffered before goes to the old output first.
class StdoutTo {
public:
    explicit StdoutTo(int target)
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
    }
    ~StdoutTo()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int m_saved = -1;
};

// A pipe whose reader takes everything as it comes.
class DrainedPipe {
public:
    DrainedPipe()
    {
        if (pipe(m_ends) != 0) {
            m_ends[0] = m_ends[1] = -1;
            return;
        }
        m_reader = std::thread([fd = m_ends[0]] {
            char buffer[65536];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~DrainedPipe()
    {
        close(m_ends[1]);
        if (m_reader.joinable()) {
            m_reader.join();
        }
        close(m_ends[0]);
    }
    DrainedPipe(const DrainedPipe &) = delete;
    DrainedPipe &operator=(const DrainedPipe &) = delete;

    int writeEnd() const { return m_ends[1]; }

private:
    int m_ends[2] = {-1, -1};
    std::thread m_reader;
};

const std::string kMessage = "Received report 0x200 with request info 0x4081: 00 11 22 33 44 55 66 77 88 99";

// One library line per iteration; with a program line, the program's own
// 28-byte line goes through stdio first, fully buffered as stdout is when it
// is a file or a pipe.
void printLines(benchmark::State &state, int output, bool programLines)
{
    const StdoutTo redirected(output);
    static char buffer[BUFSIZ];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (auto _ : state) {
        if (programLines) {
            std::fputs("program line 0000000000000\n", stdout);
        }
        defaultLogPrinter(HidLogLevel::Debug, LOG_C_HID_DEVICE, kMessage);
    }
    std::fflush(stdout);
    state.SetItemsProcessed(state.iterations());
}

void BM_PrinterToDevNull(benchmark::State &state)
{
    const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    printLines(state, output, state.range(0) != 0);
    close(output);
}
BENCHMARK(BM_PrinterToDevNull)->Arg(0)->Arg(1);

void BM_PrinterToFile(benchmark::State &state)
{
    char name[] = "/tmp/tvx_printer_XXXXXX";
    const int output = mkstemp(name);
    unlink(name);
    printLines(state, output, state.range(0) != 0);
    close(output);
}
BENCHMARK(BM_PrinterToFile)->Arg(0)->Arg(1);

void BM_PrinterToPipe(benchmark::State &state)
{
    const DrainedPipe pipe;
    printLines(state, pipe.writeEnd(), state.range(0) != 0);
}
BENCHMARK(BM_PrinterToPipe)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
