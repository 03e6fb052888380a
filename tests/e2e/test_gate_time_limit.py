"""The helper client's 30-second limit, end to end: a real hang of the feature gate's helper, and
a helper whose grandchild keeps standard output open after the helper itself has answered.

Both scenarios wait out the 30 seconds side by side, each on its own simulated platform in its
own thread, so that the module costs 30 seconds rather than 60; its ctest is scheduled first.
"""

from __future__ import annotations

import concurrent.futures

import expect
import simplatform
from expect import QUERY_DOCUMENT, assert_answer, assert_log_starts_with
from gate_support import (GATE_ARGV, GATE_REQUEST, SCRATCH_DIR, assert_notice, kill_leftover_sleep,
                          process_exists, read_pid, set_script_answer)

LIMIT = 30.0
# The deadline runs from the helper's start, so a run takes at least the limit; the upper bound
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


SCENARIOS = [
    ("a helper that hangs", _hanging_helper),
    ("a grandchild that keeps the helper's output open", _lingering_grandchild),
]


def test_the_time_limit_ends_a_hang_and_bounds_a_lingering_pipe(binary):
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS)) as pool:
        running = [(name, pool.submit(scenario, binary)) for name, scenario in SCENARIOS]
        failures = [(name, future.exception()) for name, future in running]
    failures = [(name, failure) for name, failure in failures if failure is not None]
    if len(failures) == 1:
        raise failures[0][1]
    assert not failures, "\n\n".join(f"{name}: {failure}" for name, failure in failures)
