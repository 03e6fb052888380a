"""The exec loggers and security agents that hosting servers preload change nothing.

Such a library (listed in /etc/ld.so.preload) hooks execve and the open family inside the command
and inside every program it starts, where the hook runs in the child before its exec, on whatever
stack the child has. The stand-in (tests/support/exec_open_hook.c) writes a stack frame of 16 KiB,
256 KiB or 1 MiB in every hooked call and records the call. With it, each scenario must answer,
exit, write standard error and log records, call the platform's programs and leave the opt-out
marker exactly as the same scenario without it (times aside), and the records must show the hook
at work: execve hooked in each child that the command started, before its exec, open or openat
hooked in the command itself (its log; nothing when the gate says no, which comes first), every
frame read back intact.

One more hook writes a line to standard output through stdio, unflushed, before each exec, as an
exec logger set to write to stdout does. In the command's children it writes into the command's
own buffer, which they share until their exec: the command's standard output must still carry the
answer alone.
"""

from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest

import old_kernel_support
import outcome_support
import simplatform
from gate_support import GATE_REQUEST, NOTICE
from outcome_support import Scenario
from preload_support import HOOK_RECORDS, install_hook, run_env

# What the hook does in each row: its frame, and further lines of its settings. The text goes to
# stdout's buffer without a line feed, so that nothing flushes it before the exec.
STDOUT_TEXT = "exec-logger: a program starts"


@dataclasses.dataclass(frozen=True)
class Hook:
    frame: int
    settings: str = ""


HOOKS = {
    "16 KiB": Hook(16 * 1024),
    "256 KiB": Hook(256 * 1024),
    "1 MiB": Hook(1024 * 1024),
    "16 KiB, writing to stdout before each exec": Hook(
        16 * 1024, f"stdout-before-execve {simplatform.BINARY_NAME} {STDOUT_TEXT}\n"),
}
OPENS = {"open", "open64", "openat", "openat64"}


def _qev_not_available(platform) -> dict:
    platform.set_answer(simplatform.HELPER, GATE_REQUEST, stdout="false\n")
    return {}


_SHARED = {scenario.name: scenario for scenario in old_kernel_support.SCENARIOS}
SCENARIOS = [
    Scenario("the helper says QEV is not available", ["--json", "--id", "1001"], NOTICE,
             prepare=_qev_not_available),
    _SHARED["root queries a user"],
    _SHARED["root opts a user out"],
    _SHARED["a hosting user opts out"],
]


@dataclasses.dataclass(frozen=True)
class HookRecord:
    pid: int
    program: str
    function: str
    intact_bytes: int
    path: str


def parse_records(data: bytes) -> list[HookRecord]:
    records = []
    for line in data.decode(errors="replace").splitlines():
        pid, program, function, intact, path = line.split(" ")
        records.append(HookRecord(int(pid), program, function, int(intact), path))
    return records


@pytest.fixture(scope="module")
def hook_library(preload_hook, platform_ready) -> Path:
    if preload_hook is None:
        pytest.skip("no --preload-hook given: pass the exec_open_hook library of the build")
    return preload_hook


@pytest.fixture(scope="module")
def make_platform(binary, hook_library):
    """Makes a platform without the hook (None) or with it preloaded for every program, set as
    the Hook says."""
    def make(hook: Hook | None):
        platform = outcome_support.example_platform(None, binary=binary)
        if hook is not None:
            try:
                install_hook(platform, hook_library, f"{hook.frame} {HOOK_RECORDS}\n{hook.settings}")
            except BaseException:
                platform.close()
                raise
        return platform, binary
    return make


def _with_run_options(scenario: Scenario, binary: str) -> Scenario:
    """The scenario with what an instrumented build needs behind the hook (preload_support.run_env);
    both runs of a case get the same options."""
    env = run_env(binary)
    if not env:
        return scenario
    return dataclasses.replace(scenario, options={**scenario.options, "env": env})


@pytest.fixture(scope="module")
def plain_outcomes(make_platform, binary):
    """Each scenario's run without the hook, made once for all frames."""
    made: dict[str, outcome_support.Outcome] = {}

    def outcome(scenario: Scenario) -> outcome_support.Outcome:
        if scenario.name not in made:
            made[scenario.name] = outcome_support.run(make_platform, _with_run_options(scenario, binary), None)
        return made[scenario.name]
    return outcome


def assert_hook_ran(records: list[HookRecord], frame: int, scenario: Scenario,
                    outcome: outcome_support.Outcome) -> None:
    """The hook was loaded into the command, hooked its opens and the execve of every program it
    started (still in the child, whose image is the command's until then), and found every frame
    as it wrote it."""
    name = simplatform.BINARY_NAME
    assert records, "the hook recorded nothing"
    damaged = [record for record in records if record.intact_bytes != frame]
    assert not damaged, f"frames not read back as written: {damaged}"
    command = {record.pid for record in records if record.function == "loaded" and record.program == name}
    assert len(command) == 1, f"the hook was loaded into the command {len(command)} times: {records}"
    opened = [record.path for record in records if record.pid in command and record.function in OPENS]
    if scenario.answer == NOTICE:
        # The gate says no before the log is opened: the command opens nothing itself.
        assert opened == [], f"the command opened {opened} before its notice"
    else:
        assert simplatform.LOG_PATH in opened, f"the command's opening of its log was not hooked: {opened}"
    started = [record.path for record in records
               if record.program == name and record.pid not in command and record.function == "execve"]
    # The platform's programs are all the command's children here: each was started through the
    # hooked execve, in that order.
    programs = [argv[0].decode() for _, argv in outcome.calls]
    assert started == programs, f"execve hooked in the command's children: {started}, programs run: {programs}"


@pytest.mark.parametrize("hook", HOOKS.values(), ids=HOOKS.keys())
@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_a_preloaded_hook_changes_nothing(binary, make_platform, plain_outcomes, scenario, hook):
    scenario = _with_run_options(scenario, binary)
    plain = plain_outcomes(scenario)
    recorded: list[bytes] = []

    def read_records(platform) -> None:
        recorded.append(platform.read_file(HOOK_RECORDS) or b"")

    hooked = outcome_support.run(make_platform, scenario, hook, inspect=read_records)
    condition = f"with a preloaded hook using {hook.frame} bytes of stack"
    if hook.settings:
        condition += f" and set to {hook.settings.strip()!r}"
    outcome_support.assert_same_outcome(scenario, plain, hooked, condition)
    assert_hook_ran(parse_records(recorded[0]), hook.frame, scenario, hooked)
