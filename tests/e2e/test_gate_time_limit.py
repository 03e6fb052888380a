"""The helper client's 30-second limit, end to end: a real hang of the feature gate's helper, a
helper whose grandchild keeps standard output open after the helper itself has answered, and a
start that a preloaded hook holds back past the limit.

The scenarios wait out the 30 seconds side by side, each on its own simulated platform in its
own thread, so that the module costs about 30 seconds rather than 90; its ctest is scheduled first.
"""

from __future__ import annotations

import concurrent.futures
from pathlib import Path

import pytest

import expect
import simplatform
from expect import QUERY_DOCUMENT, assert_answer, assert_log_starts_with
from gate_support import (GATE_ARGV, GATE_REQUEST, NOTICE, SCRATCH_DIR, assert_notice, kill_leftover_sleep,
                          process_exists, read_pid, set_script_answer)
from preload_support import install_hook, run_env

LIMIT = 30.0
# The deadline runs from just before the helper's start, so a run takes at least the limit; the upper bound
# leaves room for the simulated platform's set-up and a loaded machine.
EARLIEST, LATEST = LIMIT - 0.1, LIMIT + 3.0

HELPER_PID = f"{SCRATCH_DIR}/helper.pid"
GRANDCHILD_PID = f"{SCRATCH_DIR}/grandchild.pid"


def _hanging_helper(binary: str) -> None:
    """A helper still running at the limit is killed and reaped, and its answer does not count
    even though it had written true: the notice, status 0, nothing else. The helper writes true,
    then turns itself into a 60-second sleep (the same process), so the process that the client
    must kill is the one whose pid it noted."""
    with simplatform.Platform(binary) as platform:
        simplatform.add_example_accounts(platform)
        set_script_answer(platform, simplatform.HELPER, GATE_REQUEST,
                          f"printf 'true\\n'\necho $$ >{HELPER_PID}\nexec sleep 60\n")
        result = platform.run(["--json", "--id", "1001"])
        elapsed = result.ended - result.started
        assert EARLIEST <= elapsed < LATEST, f"the hanging helper was given up on after {elapsed:.2f}s"
        assert_notice(platform, result)
        pid = read_pid(platform, HELPER_PID)
        assert not process_exists(pid), f"the helper (pid {pid}) still exists after the command ended"


def _lingering_grandchild(binary: str) -> None:
    """Observed behaviour: the helper's output is read until its pipe closes, and a pipe that a
    leftover process keeps open is waited for only up to the same 30-second deadline. Here the
    helper writes true and exits with 0 at once, but leaves a background sleep behind that holds
    its standard output open for 60 seconds; the helper ended in time with a clear yes, so at the
    deadline the command goes on with that answer. The leftover process is not the command's to
    end: it is still running afterwards."""
    with simplatform.Platform(binary) as platform:
        simplatform.add_example_accounts(platform)
        set_script_answer(platform, simplatform.HELPER, GATE_REQUEST,
                          f"printf 'true\\n'\nsleep 60 &\necho $! >{GRANDCHILD_PID}\nexit 0\n")
        result = platform.run(["--json", "--id", "1001"])
        pid = read_pid(platform, GRANDCHILD_PID)
        try:
            elapsed = result.ended - result.started
            assert EARLIEST <= elapsed < LATEST, f"the lingering pipe was waited for {elapsed:.2f}s"
            assert_answer(result, QUERY_DOCUMENT, status=0)
            assert_log_starts_with(platform.log_bytes(),
                                   [expect.processing_request(1001, 0), expect.querying(1001)])
            calls = platform.calls()
            assert (calls[0].uid, calls[0].argv) == (0, GATE_ARGV)
            assert process_exists(pid), "the grandchild was ended, though only the helper is the client's"
        finally:
            kill_leftover_sleep(pid)


# The preloaded hook's wait before the helper's exec: past the limit, which therefore runs out
# while the command still waits for its child to leave its memory.
HELD_BACK = LIMIT + 2.0


def _start_held_back_by_a_hook(binary: str, hook: Path | None) -> None:
    """A preloaded hook that waits before the real execve holds the command in its start until
    the wait is over. The limit counts from before the start: once the helper has started, past
    the limit, it is killed at once and the notice follows, although the helper would have said
    true at once. (Asked for its version, the command starts no other program, all of which the
    hook would hold back too.)"""
    if hook is None:
        pytest.skip("no --preload-hook given: pass the exec_open_hook library of the build")
    with simplatform.Platform(binary) as platform:
        simplatform.add_example_accounts(platform)
        install_hook(platform, hook, f"0 \ndelay-execve {int(HELD_BACK * 1000)} {simplatform.HELPER}\n")
        result = platform.run(["--version"], env=run_env(binary))
        elapsed = result.ended - result.started
        assert (result.stdout, result.stderr, result.status) == (NOTICE, b"", 0), result
        assert HELD_BACK - 0.1 <= elapsed < HELD_BACK + 3.0, \
            f"the held-back start was given up on after {elapsed:.2f}s"
        assert not platform.exists(simplatform.LOG_PATH), "the log file was created"
        # Killed at once, the helper may not have noted its call yet.
        calls = [(call.uid, call.argv) for call in platform.calls()]
        assert calls in ([], [(0, GATE_ARGV)]), f"platform programs run: {calls}"


def test_the_time_limit_ends_a_hang_and_bounds_a_lingering_pipe_and_a_late_start(binary, preload_hook):
    scenarios = [
        ("a helper that hangs", lambda: _hanging_helper(binary)),
        ("a grandchild that keeps the helper's output open", lambda: _lingering_grandchild(binary)),
        ("a start held back by a preloaded hook", lambda: _start_held_back_by_a_hook(binary, preload_hook)),
    ]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(scenarios)) as pool:
        running = [(name, pool.submit(scenario)) for name, scenario in scenarios]
    outcomes = [(name, future.exception()) for name, future in running]
    skipped = [(name, outcome) for name, outcome in outcomes if isinstance(outcome, pytest.skip.Exception)]
    failures = [(name, outcome) for name, outcome in outcomes
                if outcome is not None and not isinstance(outcome, pytest.skip.Exception)]
    if len(failures) == 1:
        raise failures[0][1]
    assert not failures, "\n\n".join(f"{name}: {failure}" for name, failure in failures)
    if skipped:
        pytest.skip("; ".join(f"{name} skipped ({outcome}), the others passed" for name, outcome in skipped))
