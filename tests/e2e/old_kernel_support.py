"""The command on a simulated Linux 3.10 against the same runs without it.

The old_kernel launcher (tests/support/old_kernel.cpp) makes every system call that came after
Linux 3.10 fail with ENOSYS: close_range, pidfd_open, clone3, statx, getrandom, rseq, faccessat2,
... Each scenario runs twice, each time on a fresh simulated platform, once through the launcher
and once without it: the answers, exit statuses, standard error, log records and the calls of
the platform's programs must be the same, times aside. The hosts's test suite and the packaging
tests (the Debian 11, 13 and unstable userlands) share the scenarios.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import re
from pathlib import Path
from typing import Callable

import expect
import simplatform
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, TIMESTAMP, error_document
from gate_support import GATE_REQUEST, NOTICE, set_script_answer

# Makes a fresh simulated platform with the example accounts and a log open to everyone, whose
# runs go through the given launcher (None: without one); returns it with the path of the
# command inside it.
PlatformMaker = Callable[[str | None], tuple[simplatform.Platform, str]]

DENIED = error_document("error: permission denied")
# The helper client's limit; the wait must sleep, not spin.
LIMIT = 30.0
MOST_CPU_SECONDS_OF_A_WAIT = 1.5


@dataclasses.dataclass
class Scenario:
    name: str
    args: list[str]
    answer: object  # a pattern of expect, or the notice's bytes
    options: dict = dataclasses.field(default_factory=dict)
    # Extra set-up of the platform before the run; may return run options.
    prepare: Callable[[simplatform.Platform], dict] | None = None
    # The command runs without procfs, which an instrumented build needs itself.
    hides_procfs: bool = False


@dataclasses.dataclass
class Outcome:
    stdout: bytes
    status: int
    stderr: bytes
    log: bytes
    calls: list[tuple[int, list[bytes]]]
    marker: bool
    seconds: float
    cpu_seconds: float


def _plain_directory_over_proc(platform) -> dict:
    plain = platform.root / "plain-proc"
    (plain / "self").mkdir(parents=True)
    (plain / "self" / "uid_map").write_text("         0          0 4294967295\n")
    return {"setup": f"mount --bind {plain} /proc"}


def _helper_answers_after(seconds: int) -> Callable[[simplatform.Platform], dict]:
    def prepare(platform) -> dict:
        set_script_answer(platform, simplatform.HELPER, GATE_REQUEST, f"sleep {seconds}\nprintf 'true\\n'\nexit 0\n")
        return {}
    return prepare


def _helper_never_answers(platform) -> dict:
    set_script_answer(platform, simplatform.HELPER, GATE_REQUEST, "exec sleep 120\n")
    return {}


# setpriv reads the number of capabilities and its own status from procfs when it changes user
# (Debian 11's, 13's and unstable's read the same two files): the tmpfs keeps copies of them. The set-up's shell turns into setpriv
# and then into the command by exec, so $$ is their pid too.
_HIDE_PROC_BUT_WHAT_SETPRIV_READS = (
    "copies=$(mktemp -d) && cp /proc/sys/kernel/cap_last_cap /proc/$$/status $copies/ && "
    "mount -t tmpfs tmpfs /proc && mkdir -p /proc/sys/kernel /proc/$$ && "
    "mv $copies/cap_last_cap /proc/sys/kernel/ && mv $copies/status /proc/$$/ && rmdir $copies")

SCENARIOS = [
    Scenario("root queries a user", ["--json", "--id", "1001"], QUERY_DOCUMENT),
    Scenario("root opts a user out", ["--json", "--id", "1001", "--notifyUser", "false"], UPDATE_DOCUMENT),
    Scenario("a hosting user queries", ["--json"], QUERY_DOCUMENT, {"user": "alice"}),
    Scenario("a hosting user opts out", ["--json", "--notifyUser", "false"], UPDATE_DOCUMENT, {"user": "alice"}),
    Scenario("root in a user namespace", ["--json", "--id", "1001"], DENIED, {"userns": True}),
    Scenario("a hosting user in a user namespace", ["--json"], DENIED, {"user": "alice", "userns": True}),
    Scenario("root with /proc hidden by a tmpfs", ["--json", "--id", "1001"], DENIED,
             {"setup": "mount -t tmpfs tmpfs /proc"}, hides_procfs=True),
    Scenario("a hosting user with /proc hidden by a tmpfs", ["--json"], DENIED,
             {"setup": _HIDE_PROC_BUT_WHAT_SETPRIV_READS, "user": "alice"}, hides_procfs=True),
    Scenario("root with /proc replaced by a plain directory", ["--json", "--id", "1001"], DENIED,
             prepare=_plain_directory_over_proc, hides_procfs=True),
    Scenario("a helper that answers after 2 seconds", ["--json", "--id", "1001"], QUERY_DOCUMENT,
             prepare=_helper_answers_after(2)),
]
# Waits out the helper client's limit: run apart, both runs at once.
HANG = Scenario("a helper that never answers", ["--json", "--id", "1001"], NOTICE, prepare=_helper_never_answers)

_DOCUMENT_TIME = re.compile(rb'"timestamp":\d+')
_RECORD_TIME = re.compile(rb"^" + TIMESTAMP, re.M)
# dash's `times`: the shell's own user and system time, then its children's.
_TIMES = re.compile(rb"(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n\Z")


def _without_times(data: bytes) -> bytes:
    return _RECORD_TIME.sub(b"<time>", _DOCUMENT_TIME.sub(b'"timestamp":<time>', data))


def run(make_platform: PlatformMaker, scenario: Scenario, launcher: str | None) -> Outcome:
    platform, command = make_platform(launcher)
    try:
        options = dict(scenario.options)
        if scenario.prepare is not None:
            options.update(scenario.prepare(platform))
        # The shell reports the processor time of the command and what it started.
        script = 'command "$0" "$@"; status=$?; times >&2; exit $status'
        result = platform.run_program(["/bin/sh", "-c", script, command, *scenario.args], timeout=LIMIT + 30,
                                      **options)
        # None when the shell did not run (the set-up failed).
        times = _TIMES.search(result.stderr)
        cpu = sum(int(times.group(i)) * 60 + float(times.group(i + 1)) for i in (5, 7)) if times else -1.0
        return Outcome(stdout=result.stdout, status=result.status,
                       stderr=result.stderr[:times.start()] if times else result.stderr,
                       log=platform.log_bytes() or b"",
                       calls=[(call.uid, call.argv) for call in platform.calls()],
                       marker=platform.has_marker("alice"),
                       seconds=result.ended - result.started, cpu_seconds=cpu)
    finally:
        platform.close()


def _check_answer(scenario: Scenario, outcome: Outcome) -> None:
    if isinstance(scenario.answer, bytes):
        assert outcome.stdout == scenario.answer, f"{scenario.name}: {outcome.stdout!r}"
    else:
        assert scenario.answer.fullmatch(outcome.stdout), f"{scenario.name}: {outcome.stdout!r}"
    assert outcome.status == 0, f"{scenario.name}: exit status {outcome.status}"


def assert_same_on_the_old_kernel(make_platform: PlatformMaker, launcher: str, scenario: Scenario) -> Outcome:
    """Runs the scenario without and with the launcher (both at once for the hang) and compares
    them. Returns the outcome on the old kernel."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 if scenario is HANG else 1) as pool:
        runs = [pool.submit(run, make_platform, scenario, which) for which in (None, launcher)]
        today, old = (future.result() for future in runs)
    if scenario.options.get("userns") and today.status != 0 and b"unshare" in today.stderr:
        import pytest
        pytest.skip(f"user namespaces are not available here: {today.stderr!r}")
    _check_answer(scenario, today)
    assert _without_times(old.stdout) == _without_times(today.stdout), scenario.name
    assert (old.status, old.stderr) == (today.status, today.stderr), scenario.name
    assert _without_times(old.log) == _without_times(today.log), scenario.name
    assert old.calls == today.calls, scenario.name
    assert old.marker == today.marker, scenario.name
    return old


def check_waits(scenario: Scenario, outcome: Outcome) -> None:
    """How long the gate's scenarios took on the old kernel, and that the wait slept."""
    if scenario is HANG:
        assert LIMIT - 0.1 <= outcome.seconds < LIMIT + 5, f"gave up after {outcome.seconds:.2f}s"
        assert outcome.cpu_seconds < MOST_CPU_SECONDS_OF_A_WAIT, f"the wait took {outcome.cpu_seconds}s of processor time"
    elif "after 2 seconds" in scenario.name:
        assert 2.0 <= outcome.seconds < 2.0 + 5, f"took {outcome.seconds:.2f}s"


def example_platform(launcher: str | None, **platform_options) -> simplatform.Platform:
    """A simulated platform with the example accounts and notifier files and a log that hosting
    users may write, whose runs go through the launcher."""
    platform = simplatform.Platform(launcher=launcher, **platform_options)
    try:
        simplatform.add_example_accounts(platform)
        simplatform.add_example_notifier_files(platform)
        expect.open_log_to_everyone(platform)
    except BaseException:
        platform.close()
        raise
    return platform


def launcher_path(option: str | None) -> str:
    if not option or not Path(option).is_file():
        import pytest
        pytest.skip("no --old-kernel given: pass the old_kernel launcher of the build")
    return option
