// What one open reader costs while nobody uses it, and what the library
// keeps in memory: a small tool beside the benchmarks, through the library
// that ships and the hidapi double (readers answering at once).
//
//   CPU time and wake-ups per second of the process's other threads (the
//   open device's three) over a window, from /proc/self/task/*/schedstat,
//   and beside it those of one thread polling a reader every 1 ms with
//   hidapi alone (what the transport's poll costs on the double);
//   resident memory per open device with 1 and 16 open;
//   resident memory before and after 10,000 calls of each kind on one
//   device (a device value, a plate measurement, a record create and free),
//   after 1,000 calls of the kind to warm up.
//
// Usage: tvx_idle_cost [idle window in seconds, default 10] [calls, default 10000]

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cinterfacesupport.h"

namespace {

struct ThreadCost {
    uint64_t cpuNs = 0;
    uint64_t runs = 0; // times a thread was put on a CPU: its wake-ups
};

// The sum over every thread of the process but the calling one.
ThreadCost otherThreadsCost()
{
    ThreadCost cost;
    const std::string self = std::to_string(gettid());
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return cost;
    }
    while (const dirent *entry = readdir(tasks)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == self) {
            continue;
        }
        std::ifstream in("/proc/self/task/" + name + "/schedstat");
        uint64_t cpu = 0;
        uint64_t wait = 0;
        uint64_t runs = 0;
        if (in >> cpu >> wait >> runs) {
            cost.cpuNs += cpu;
            cost.runs += runs;
        }
    }
    closedir(tasks);
    return cost;
}

// Resident memory of the process in KiB.
long residentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void idleCost(int seconds)
{
    const uint32_t handle = tvx::bench::openThroughLibrary("dorv96", "I1", false);
    if (handle == 0) {
        std::printf("idle: the reader did not open\n");
        return;
    }
    // Past the start-up's own traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ThreadCost before = otherThreadsCost();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadCost after = otherThreadsCost();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tevrix_free_device(handle);
    std::printf("idle open device over %.1f s: CPU %.3f %% of one core, %.0f wake-ups/s\n", elapsed,
                static_cast<double>(after.cpuNs - before.cpuNs) / 1e9 / elapsed * 100.0,
                static_cast<double>(after.runs - before.runs) / elapsed);
}

// The floor the transport's design sets: a thread of a minimal program
// polling a reader of the double with hidapi alone, one read with a 1 ms
// timeout after the other, as the HID I/O thread of an idle device does.
void pollingFloor(int seconds)
{
    hid_device *raw = tvx::bench::openThroughHidapi("dorv96", L"P1", false);
    if (raw == nullptr) {
        std::printf("floor: the reader did not open\n");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        unsigned char buffer[64];
        while (!stop) {
            hid_read_timeout(raw, buffer, sizeof buffer, 1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ThreadCost before = otherThreadsCost();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadCost after = otherThreadsCost();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    poller.join();
    hid_close(raw);
    std::printf("floor, hidapi alone polling every 1 ms over %.1f s: CPU %.3f %% of one core, %.0f wake-ups/s\n",
                elapsed, static_cast<double>(after.cpuNs - before.cpuNs) / 1e9 / elapsed * 100.0,
                static_cast<double>(after.runs - before.runs) / elapsed);
}

void memoryPerDevice()
{
    // The process object and the first open's one-time costs (the kind
    // table, hidapi's start) before the baseline.
    const uint32_t warm = tvx::bench::openThroughLibrary("dorv96", "W0", false);
    tevrix_free_device(warm);
    const long base = residentKiB();
    std::vector<uint32_t> handles;
    long one = 0;
    for (int i = 0; i < 16; ++i) {
        handles.push_back(tvx::bench::openThroughLibrary("dorv96", tvx::bench::numbered("D", i), false));
        if (handles.back() == 0) {
            std::printf("memory: a reader did not open\n");
            break;
        }
        if (i == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            one = residentKiB();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long sixteen = residentKiB();
    for (const uint32_t handle : handles) {
        tevrix_free_device(handle);
    }
    std::printf("resident per open device: %ld KiB with 1 open, %.0f KiB each with 16 open\n", one - base,
                static_cast<double>(sixteen - base) / 16.0);
}

void growth(const char *what, int calls, const std::function<bool()> &call)
{
    for (int i = 0; i < calls / 10; ++i) {
        if (!call()) {
            std::printf("%s: a call failed\n", what);
            return;
        }
    }
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!call()) {
            std::printf("%s: a call failed\n", what);
            return;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = residentKiB();
    std::printf("%d calls of %s: resident %ld KiB before, %ld KiB after (%+ld KiB), %.1f us per call\n", calls, what,
                before, after, after - before, elapsed / calls * 1e6);
}

void memoryGrowth(int calls)
{
    const uint32_t handle = tvx::bench::openThroughLibrary("dorv96", "G1", false);
    if (handle == 0) {
        std::printf("growth: the reader did not open\n");
        return;
    }
    growth("tevrix_get_device_temperature", calls, [&] {
        float temperature = 0;
        return tevrix_get_device_temperature(handle, &temperature) == TEVRIX_ERROR_NONE;
    });
    tevrix_dorv96_measurement_config_t config{};
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    for (bool &well : config.wells) {
        well = true;
    }
    growth("tevrix_dorv96_measure", calls, [&] {
        tevrix_dorv96_measurement_result_t result{};
        return tevrix_dorv96_measure(handle, &config, &result) == TEVRIX_ERROR_NONE;
    });
    growth("tevrix_create/free_device_information", calls, [] {
        tevrix_device_info_t *info = nullptr;
        if (tevrix_create_device_information(&info) != TEVRIX_ERROR_NONE) {
            return false;
        }
        tevrix_free_device_information(info);
        return true;
    });
    tevrix_free_device(handle);
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
    tvx_fakehid_reset();
    idleCost(seconds);
    pollingFloor(seconds);
    memoryPerDevice();
    memoryGrowth(calls);
    return 0;
}
