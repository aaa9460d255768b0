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
standard error, and exits with COMMAND's status.

The /proc of a kernel built without CONFIG_PROC_CHILDREN has no list of a
process's children: every poll lists /proc and reads the parent of each
process it has not seen before.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", type=float, default=2.0, help="seconds each process is held stopped")
    parser.add_argument("--poll", type=float, default=0.0, help="milliseconds between polls of /proc")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")

    root = subprocess.Popen(command)
    # The processes seen, by pid, and which of them descend from the command.
    seen = {root.pid}
    family = {root.pid}
    # Processes held, and when each is to go on.
    held = {}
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
        alive = {int(entry) for entry in os.listdir("/proc") if entry.isdigit()}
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
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            held[pid] = time.monotonic() + options.hold
            holds += 1
        if options.poll > 0:
            time.sleep(options.poll / 1000)
    for pid in held:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    print(f"hold-new-processes: held {holds} processes for {options.hold} s each", file=sys.stderr)
    return root.returncode


if __name__ == "__main__":
    sys.exit(main())
