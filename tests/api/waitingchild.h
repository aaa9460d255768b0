#pragma once

// Telling a child of fork that waits from one that is only slow, for the
// test programs whose children must end at once. How long a child takes
// tells nothing: a busy machine leaves a new process without a processor
// for seconds. What it does tells: a child that waits sleeps, every thread
// of it, inside the library or on a lock that a thread it does not have
// holds, and gains no processor time; a slow child is runnable, stopped, in
// a disk wait, or gaining processor time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tvx::test {

// How long every thread of a child must be seen asleep, with no processor
// time gained, before the child counts as waiting. Below the library's
// unload bound of 2 s: a child whose end waits for the library's threads,
// which it does not have, sleeps until the unload gives up, and is seen
// waiting before that whatever the machine's speed.
inline constexpr std::chrono::milliseconds kWaitingSpan{1000};
// Against a child that neither ends nor waits (it spins): far beyond what
// any machine takes to end a process.
inline constexpr std::chrono::seconds kNeverEnds{60};

// How a child ended, as awaitChild saw it.
enum class ChildEnd {
    Ended,      // it ended by itself
    Waited,     // it was seen waiting, and was killed
    NeverEnded, // it was still going after kNeverEnds, and was killed
    Lost        // waitpid failed: no child of this process by that number
};

namespace detail {

// The whole of a small file of /proc; false when it is gone.
inline bool readProcFile(const std::string &path, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[1024];
    text.clear();
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return !text.empty();
}

// One thread of a child: the letter of its state and the processor time it
// has had, in ns. That time comes from schedstat, whose resolution is fine
// enough to show the briefest run between two looks; where the kernel keeps
// none (no file, or zeros throughout: a kernel without scheduler
// statistics), from utime and stime, in clock ticks.
struct ThreadLook {
    char state = '?';
    uint64_t processorTime = 0;
};

// The run time schedstat gives, or nothing when it gives none.
inline std::optional<uint64_t> scheduledTime(const std::string &task)
{
    std::string schedstat;
    if (!readProcFile(task + "/schedstat", schedstat) ||
        schedstat.find_first_not_of("0 \n") == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(schedstat.c_str(), nullptr, 10);
}

// Whether the thread's name begins with `prefix`.
inline bool namedWith(const std::string &task, const std::string &prefix)
{
    std::string name;
    return prefix.empty() || (readProcFile(task + "/comm", name) && name.compare(0, prefix.size(), prefix) == 0);
}

inline bool lookAt(const std::string &task, ThreadLook &look)
{
    std::string stat;
    if (!readProcFile(task + "/stat", stat)) {
        return false;
    }
    // The thread's name may hold spaces and parentheses: the fields after it
    // start past its last ')'. The state is the first of them, utime and
    // stime the 12th and 13th.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) {
        return false;
    }
    look.state = stat[nameEnd + 2];
    if (const std::optional<uint64_t> scheduled = scheduledTime(task)) {
        look.processorTime = *scheduled;
        return true;
    }
    const char *field = stat.c_str() + nameEnd + 2;
    uint64_t ticks = 0;
    for (int i = 1; i <= 12 && *field != '\0'; ++i) {
        while (*field != ' ' && *field != '\0') {
            ++field;
        }
        while (*field == ' ') {
            ++field;
        }
        if (i >= 11) {
            ticks += std::strtoull(field, nullptr, 10);
        }
    }
    look.processorTime = ticks;
    return true;
}

// Whether every thread of the child whose name begins with `watched` is
// asleep (state S) and none has gained processor time since `before`, which
// this updates; a thread not seen before, or a child that can no longer be
// read (it is ending) or has no such thread, is progress.
inline bool asleepWithoutProgress(pid_t child, std::map<long, uint64_t> &before, const std::string &watched)
{
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    DIR *const directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        before.clear();
        return false;
    }
    std::map<long, uint64_t> now;
    bool asleep = true;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = tasks + "/" + entry->d_name;
        if (!namedWith(task, watched)) {
            continue;
        }
        ThreadLook look;
        if (!lookAt(task, look)) {
            asleep = false;
            continue;
        }
        const long thread = std::strtol(entry->d_name, nullptr, 10);
        const auto seen = before.find(thread);
        if (look.state != 'S' || seen == before.end() || seen->second != look.processorTime) {
            asleep = false;
        }
        now.emplace(thread, look.processorTime);
    }
    closedir(directory);
    before.swap(now);
    return asleep && !before.empty();
}

} // namespace detail

// Waits for the child to end and gives its exit status in `status` (-1 when
// a signal ended it). It is killed, and reaped, once it is seen waiting:
// every thread of it asleep, with no processor time gained, in every look
// over kWaitingSpan; a look that shows a thread in any other state (running
// or runnable, stopped, in a disk wait, ending), or processor time gained,
// starts the span again. A child that has done neither by kNeverEnds is
// killed too. Only the threads whose names begin with `watched` are looked
// at: all of them when it is empty.
inline ChildEnd awaitChild(pid_t child, int &status, const std::string &watched = {})
{
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + kNeverEnds;
    std::map<long, uint64_t> processorTimes;
    bool asleep = false;
    Clock::time_point asleepSince;
    for (;;) {
        int raw = 0;
        const pid_t ended = waitpid(child, &raw, WNOHANG);
        if (ended < 0 && errno == EINTR) {
            continue;
        }
        if (ended < 0) {
            status = -1;
            return ChildEnd::Lost;
        }
        if (ended == child) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return ChildEnd::Ended;
        }
        const auto now = Clock::now();
        const bool stillAsleep = detail::asleepWithoutProgress(child, processorTimes, watched);
        if (stillAsleep && !asleep) {
            asleepSince = now;
        }
        asleep = stillAsleep;
        const bool waited = asleep && now - asleepSince >= kWaitingSpan;
        if (waited || now > giveUp) {
            kill(child, SIGKILL);
            waitpid(child, &raw, 0);
            status = -1;
            return waited ? ChildEnd::Waited : ChildEnd::NeverEnded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace tvx::test
