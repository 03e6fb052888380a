"""What the feature gate's end-to-end tests share: the notice, the gate's helper request, and
helper answers written as shell snippets of our own where a plain Answer cannot express the
behaviour (exec into another program, background processes, reading standard input)."""

from __future__ import annotations

import os
import signal

import simplatform
from simplatform import fakes

# Written byte for byte: the notice is part of the command's interface.
NOTICE = (b"Command is skipped as QEV feature is not supported in current environment\n"
          b"Refer to /usr/share/doc/vornel-zeradirerezer/README.md#where-the-qev-feature-must-be-available"
          b" for more info\n")

GATE_REQUEST = ["panel-feature", "QEV"]
GATE_ARGV = [simplatform.HELPER.encode(), b"panel-feature", b"QEV"]

# Inside the simulated system; /var is overlaid, so the tests read these back from outside.
SCRATCH_DIR = "/var/tmp"


def kill_leftover_sleep(pid: int) -> None:
    """Ends a sleep that a fake left behind, which is ours to clean up; nothing when the process
    is gone and its pid taken by another program."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            if file.read().split(b"\0")[0].rsplit(b"/", 1)[-1] != b"sleep":
                return
        os.kill(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        pass


def set_script_answer(platform, program: str, request: list[str] | None, snippet: str) -> None:
    """Makes the fake source this shell snippet for the request. The fake has already recorded
    the call; the snippet must end the fake (exit or exec) unless the fake's own job should
    follow it, as for the entry programs."""
    key = fakes.request_key(request)
    platform.write_file(f"{fakes.ANSWERS_ROOT}/{fakes.ANSWER_KEYS[program]}/{key}", snippet)


def read_pid(platform, path: str) -> int:
    data = platform.read_file(path)
    assert data, f"the fake did not write its pid to {path}"
    return int(data)


def process_exists(pid: int) -> bool:
    """Whether the process is still there, a zombie included (its /proc entry stays until it is
    reaped)."""
    return os.path.exists(f"/proc/{pid}")


def process_runs(pid: int) -> bool:
    """Whether the process still runs: it exists and is not a zombie (an orphan that has ended
    waits for the system to collect it)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return file.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except FileNotFoundError:
        return False


def assert_notice(platform, result, *, uid: int = 0, helper_ran: bool = True) -> None:
    """The gate said no: exactly the notice, status 0, nothing on standard error, no log file
    (the gate runs before the log is installed), and the only platform program that ran is the
    helper, asked once by the caller with the two separate words (nothing at all ran when the
    helper could not be started)."""
    assert result.stdout == NOTICE, f"standard output: {result.stdout!r}"
    assert result.stderr == b"", f"unexpected standard error: {result.stderr!r}"
    assert result.status == 0, f"exit status {result.status}"
    assert not platform.exists(simplatform.LOG_PATH), "the log file was created"
    expected = [(uid, GATE_ARGV)] if helper_ran else []
    calls = [(call.uid, call.argv) for call in platform.calls()]
    assert calls == expected, f"platform programs run: {calls}, expected: {expected}"
