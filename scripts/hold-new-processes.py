#!/usr/bin/env python3
"""Runs a command and holds every process it starts stopped for a while, once.

    scripts/hold-new-processes.py [--hold SECONDS] [--poll MS] -- COMMAND [ARG...]

A busy machine leaves a new process without a processor for a while: a
child of fork that should end at once may take seconds to be scheduled at
all. Busy loops beside a test rarely bring that out; this does, every time.
It polls /proc for the descendants of COMMAND (at any depth), sends each new
one SIGSTOP as soon as it sees it and SIGCONT `--hold` seconds later (2 by
default). Each process is held once; COMMAND itself is not held. Processes
that end before a poll sees them are not held at all: the polls follow one
another without a pause unless --poll says otherwise, so that as few as
possible slip through. At the end it says how many processes it held on
standard error, and exits with COMMAND's status as a shell gives it: 128
plus the signal that ended COMMAND, 127 when there is no such command, 126
when it cannot be run.

However it ends (COMMAND's end, an interrupt, SIGTERM or SIGHUP, an error of
its own), it first lets every process it holds go on; ended by a signal, it
then dies of that signal, and leaves COMMAND to what the signal's sender did
to it (an interrupt typed at the terminal reaches COMMAND as well).

The /proc of a kernel built without CONFIG_PROC_CHILDREN has no list of a
process's children: every poll lists /proc and reads the parent of each
process it has not seen before. The processes there before COMMAND began
cannot descend from it, and are never read.
"""

import argparse
import os
import signal
import subprocess
import sys
import time


def parent_of(pid):
    """The parent of the process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: the fields that
    # follow start after its last ')'.
    return int(text[text.rindex(b")") + 2:].split()[1])


def pids():
    """The processes that exist now."""
    return {int(entry) for entry in os.listdir("/proc") if entry.isdigit()}


class Interrupted(BaseException):
    """A signal that ends the watch, raised where the watch stands."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupter:
    """The handler of the signals that end the watch. The first one raises
    Interrupted and blocks them all, so that no later one cuts short the
    resuming of the held processes; any later one is ignored."""

    def __init__(self):
        self.signum = None

    def __call__(self, signum, frame):
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        if self.signum is None:
            self.signum = signum
            raise Interrupted(signum)


def resume(held):
    """Lets every held process go on. Each is forgotten only once sent
    SIGCONT, so that a resume cut short can be done again."""
    for pid in list(held):
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        del held[pid]


def watch(root, options, seen, held):
    """Holds the new descendants of root until it ends; the number held."""
    # Which of the processes seen descend from the command.
    family = {root.pid}
    holds = 0
    while root.poll() is None:
        now = time.monotonic()
        for pid, until in list(held.items()):
            if now >= until:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                del held[pid]
        alive = pids()
        # Gone processes are forgotten, so that their pids count as new again.
        seen &= alive
        family &= alive
        # Parents have lower numbers than their children, but for a wrap of
        # the pid counter: a child is sorted after its parent seen in the
        # same poll.
        for pid in sorted(alive - seen):
            seen.add(pid)
            parent = parent_of(pid)
            if parent not in family:
                continue
            family.add(pid)
            # Counted as held before it is stopped: whatever ends the watch
            # between the two still lets it go on.
            held[pid] = time.monotonic() + options.hold
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                del held[pid]
                continue
            holds += 1
        if options.poll > 0:
            time.sleep(options.poll / 1000)
    return holds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", type=float, default=2.0, help="seconds each process is held stopped")
    parser.add_argument("--poll", type=float, default=0.0, help="milliseconds between polls of /proc")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")

    # Processes held, by pid, and when each is to go on.
    held = {}
    previous = {}
    try:
        try:
            # Signals ignored when it started (nohup, a background job)
            # stay ignored.
            interrupter = Interrupter()
            for signum in ENDING_SIGNALS:
                if signal.getsignal(signum) != signal.SIG_IGN:
                    previous[signum] = signal.signal(signum, interrupter)
            # Listed, not read: only the processes new since then are read.
            seen = pids()
            try:
                root = subprocess.Popen(command)
            except OSError as error:
                print(f"hold-new-processes: {command[0]}: {error.strerror}", file=sys.stderr)
                return 127 if isinstance(error, FileNotFoundError) else 126
            seen.add(root.pid)
            holds = watch(root, options, seen, held)
        finally:
            signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
            resume(held)
    except Interrupted as interrupted:
        # The signals stay blocked from here on.
        resume(held)
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        # Dies of the signal, as it would have without the watch.
        signal.signal(interrupted.signum, signal.SIG_DFL)
        os.kill(os.getpid(), interrupted.signum)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
        raise SystemExit(128 + interrupted.signum)
    for signum, handler in previous.items():
        signal.signal(signum, handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
    print(f"hold-new-processes: held {holds} processes for {options.hold} s each", file=sys.stderr)
    # Popen gives minus the signal that ended the command.
    return root.returncode if root.returncode >= 0 else 128 - root.returncode


if __name__ == "__main__":
    sys.exit(main())
