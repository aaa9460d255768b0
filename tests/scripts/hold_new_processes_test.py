"""scripts/hold-new-processes.py: what it holds it lets go on however it
ends, it reads only the processes that are new since it began, and it
exits as a shell says how a command ended.

The command each test watches is a shell that starts one `sleep` in the
background, writes its pid to a file, waits for it and exits with status 7.
The watcher holds the `sleep` for an hour, so that only its end can let it
go on; each test ends the `sleep` itself.
"""

import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "hold-new-processes.py"))
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Only bounds what a failing test waits; a passing one waits for conditions.
PATIENCE_S = 60

# The command that the script's main started here is left running when main
# fails, as it is when the script itself fails; its sleep ends with the test.
warnings.filterwarnings("ignore", "subprocess .* is still running", ResourceWarning)


def eventually(condition, seconds=PATIENCE_S):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name; None once gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    return text[text.rindex(b")") + 2:].split()


def state(pid):
    fields = stat_fields(pid)
    return fields[0].decode() if fields else None


def start_time(pid):
    fields = stat_fields(pid)
    return int(fields[19]) if fields else None


def load_script():
    # Leaves no compiled copy in the source tree.
    sys.dont_write_bytecode = True
    module_spec = importlib.util.spec_from_file_location("hold_new_processes", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class WatchedSleep:
    """The command to watch, and the pid of the `sleep` it starts once it
    wrote it."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        # Builtins alone besides the sleep: any other program it ran would
        # be held too.
        self.command = ["sh", "-c", 'sleep 600 & echo $! > "$1"; wait; exit 7', "sh", self.pid_file]
        self.pid = None

    def held(self):
        """Whether the watcher has stopped the `sleep`."""
        if self.pid is None:
            try:
                with open(self.pid_file) as pid:
                    self.pid = int(pid.read())
            except (FileNotFoundError, ValueError):
                return False  # not written yet
        return state(self.pid) == "T"

    def running(self):
        return state(self.pid) not in ("T", None)

    def end(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def default_signals():
    """The ending signals as a shell gives them to a job in the foreground,
    whatever this test was started with (nohup ignores SIGHUP)."""
    for signum in ENDING_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


class HoldNewProcessesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.sleeps = 0
        # The tests that run the script in this process get back the
        # signals as they were.
        handlers = {signum: signal.getsignal(signum) for signum in ENDING_SIGNALS}
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        self.addCleanup(signal.pthread_sigmask, signal.SIG_SETMASK, mask)
        for signum, handler in handlers.items():
            self.addCleanup(signal.signal, signum, handler)

    def new_sleep(self):
        """A command to watch of its own, whose `sleep` ends with the test."""
        self.sleeps += 1
        sleep = WatchedSleep(os.path.join(self.folder, f"sleep{self.sleeps}.pid"))
        self.addCleanup(sleep.end)
        return sleep

    def run_in_process(self, module, sleep, on_held):
        """Runs the script's main here on the sleep's command, on_held called
        from another thread once the `sleep` is held; what main returned or
        raised."""
        # Never held, the sleep is ended all the same, which ends main.
        watcher = threading.Thread(target=lambda: on_held() if eventually(sleep.held) else sleep.end())
        argv = sys.argv
        sys.argv = [SCRIPT, "--hold", "3600", "--", *sleep.command]
        watcher.start()
        try:
            return module.main()
        finally:
            sys.argv = argv
            watcher.join()

    def test_every_held_process_goes_on_however_the_watch_ends(self):
        for signum in ENDING_SIGNALS:
            with self.subTest(signal=signal.Signals(signum).name):
                sleep = self.new_sleep()
                with open(os.devnull, "w") as quiet:
                    watch = subprocess.Popen([sys.executable, SCRIPT, "--hold", "3600", "--", *sleep.command],
                                             start_new_session=True, preexec_fn=default_signals, stderr=quiet)
                try:
                    self.assertTrue(eventually(sleep.held), "the sleep was not held")
                    os.kill(watch.pid, signum)
                    self.assertEqual(watch.wait(timeout=PATIENCE_S), -signum)
                    self.assertTrue(eventually(sleep.running), "the sleep stayed stopped")
                finally:
                    watch.kill()
                    watch.wait()

        with self.subTest(end="an error of its own"):
            sleep = self.new_sleep()
            module = load_script()
            failing = threading.Event()

            class FailingClock:
                """The clock the script reads each poll, failing once told."""

                @staticmethod
                def monotonic():
                    if failing.is_set():
                        raise RuntimeError("the clock failed")
                    return time.monotonic()

                sleep = staticmethod(time.sleep)

            module.time = FailingClock
            with self.assertRaisesRegex(RuntimeError, "the clock failed"):
                self.run_in_process(module, sleep, failing.set)
            self.assertTrue(eventually(sleep.running), "the sleep stayed stopped")

    def test_reads_only_the_processes_new_since_it_began(self):
        module = load_script()
        read = set()
        parent_of = module.parent_of

        def recording_parent_of(pid):
            read.add(pid)
            return parent_of(pid)

        module.parent_of = recording_parent_of
        before = {int(entry): start_time(int(entry)) for entry in os.listdir("/proc") if entry.isdigit()}
        # Ending the held sleep ends the command, and the watch with it,
        # with the command's status.
        sleep = self.new_sleep()
        self.assertEqual(self.run_in_process(module, sleep, sleep.end), 7)
        self.assertIn(sleep.pid, read)
        # A pid read that was there before must belong to a new process.
        old = {pid for pid in read & before.keys() if before[pid] is not None and start_time(pid) == before[pid]}
        self.assertEqual(old, set())

    def test_exits_as_a_shell_says_how_the_command_ended(self):
        cases = [
            ("a status", ["sh", "-c", "exit 7"], 7),
            ("a signal", ["sh", "-c", 'kill -SEGV "$$"'], 128 + signal.SIGSEGV),
            ("no such command", [os.path.join(self.folder, "missing")], 127),
        ]
        for name, command, status in cases:
            with self.subTest(name):
                run = subprocess.run([sys.executable, SCRIPT, "--", *command], capture_output=True, text=True,
                                     timeout=PATIENCE_S)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertNotIn("Traceback", run.stderr)


if __name__ == "__main__":
    unittest.main()
