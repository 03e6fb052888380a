"""One scenario run under a changed condition against the same run without it.

A scenario is a command line, who runs it and what it answers. It runs on a fresh simulated
platform for each condition; everything the command does that a caller or the platform can see
(answer, exit status, standard error, log records, the calls of the platform's programs, the
opt-out marker) must come out the same, times aside. The simulated old kernel
(old_kernel_support) and preloaded exec and open hooks (test_preload.py) share this.
"""

from __future__ import annotations

import dataclasses
import re
from typing import Callable

import expect
import simplatform
from expect import TIMESTAMP

# Makes a fresh simulated platform with the example accounts and a log open to everyone, set up
# for one condition (None: the plain run); returns it with the path of the command inside it, or
# the words that run the command.
PlatformMaker = Callable[[object], tuple[simplatform.Platform, str | list[str]]]

# The helper client's limit; the wait must sleep, not spin.
LIMIT = 30.0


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


_DOCUMENT_TIME = re.compile(rb'"timestamp":\d+')
_RECORD_TIME = re.compile(rb"^" + TIMESTAMP, re.M)
# dash's `times`: the shell's own user and system time, then its children's.
_TIMES = re.compile(rb"(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n\Z")


def without_times(data: bytes) -> bytes:
    return _RECORD_TIME.sub(b"<time>", _DOCUMENT_TIME.sub(b'"timestamp":<time>', data))


def run(make_platform: PlatformMaker, scenario: Scenario, condition: object,
        inspect: Callable[[simplatform.Platform], None] | None = None) -> Outcome:
    """Runs the scenario on a platform made for the condition; inspect, if given, reads what else
    the run left on the platform before it is discarded."""
    platform, command = make_platform(condition)
    try:
        options = dict(scenario.options)
        if scenario.prepare is not None:
            options.update(scenario.prepare(platform))
        # The shell reports the processor time of the command and what it started.
        script = 'command "$0" "$@"; status=$?; times >&2; exit $status'
        words = [command] if isinstance(command, str) else command
        result = platform.run_program(["/bin/sh", "-c", script, *words, *scenario.args], timeout=LIMIT + 30,
                                      **options)
        # None when the shell did not run (the set-up failed).
        times = _TIMES.search(result.stderr)
        cpu = sum(int(times.group(i)) * 60 + float(times.group(i + 1)) for i in (5, 7)) if times else -1.0
        if inspect is not None:
            inspect(platform)
        return Outcome(stdout=result.stdout, status=result.status,
                       stderr=result.stderr[:times.start()] if times else result.stderr,
                       log=platform.log_bytes() or b"",
                       calls=[(call.uid, call.argv) for call in platform.calls()],
                       marker=platform.has_marker("alice"),
                       seconds=result.ended - result.started, cpu_seconds=cpu)
    finally:
        platform.close()


def check_answer(scenario: Scenario, outcome: Outcome) -> None:
    if isinstance(scenario.answer, bytes):
        assert outcome.stdout == scenario.answer, f"{scenario.name}: {outcome.stdout!r}"
    else:
        assert scenario.answer.fullmatch(outcome.stdout), f"{scenario.name}: {outcome.stdout!r}"
    assert outcome.status == 0, f"{scenario.name}: exit status {outcome.status}"


def assert_same_outcome(scenario: Scenario, plain: Outcome, changed: Outcome, condition: str) -> None:
    """The run under the condition came out as the plain one, which answered as the scenario
    expects."""
    check_answer(scenario, plain)
    where = f"{scenario.name}, {condition}"
    assert without_times(changed.stdout) == without_times(plain.stdout), where
    assert (changed.status, changed.stderr) == (plain.status, plain.stderr), where
    assert without_times(changed.log) == without_times(plain.log), where
    assert changed.calls == plain.calls, where
    assert changed.marker == plain.marker, where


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
