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
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path

import pytest

import expect
import old_kernel_support
import outcome_support
import simplatform
from gate_support import GATE_REQUEST, NOTICE
from outcome_support import Scenario

# Inside the simulated system: the library under the overlaid /usr, its settings and the list of
# preloaded libraries under the overlaid /etc, its records under the overlaid /var.
HOOK_LIBRARY = "/usr/lib/exec-open-hook/exec_open_hook.so"
HOOK_SETTINGS = "/etc/exec_open_hook.conf"
HOOK_RECORDS = "/var/log/exec-open-hook"
PRELOAD_LIST = "/etc/ld.so.preload"

FRAMES = {"16 KiB": 16 * 1024, "256 KiB": 256 * 1024, "1 MiB": 1024 * 1024}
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
def hook_library(request, platform_ready) -> Path:
    option = request.config.getoption("--preload-hook")
    if not option or not Path(option).is_file():
        pytest.skip("no --preload-hook given: pass the exec_open_hook library of the build")
    return Path(option)


@pytest.fixture(scope="module")
def make_platform(binary, hook_library):
    """Makes a platform without the hook (frame None) or with it preloaded for every program,
    with a frame of that many bytes."""
    def make(frame: int | None):
        platform = outcome_support.example_platform(None, binary=binary)
        if frame is not None:
            try:
                platform.write_file(HOOK_LIBRARY, hook_library.read_bytes())
                platform.write_file(HOOK_SETTINGS, f"{frame} {HOOK_RECORDS}\n")
                platform.write_file(HOOK_RECORDS, b"", mode=0o666)
                platform.write_file(PRELOAD_LIST, HOOK_LIBRARY + "\n")
            except BaseException:
                platform.close()
                raise
        return platform, binary
    return make


def _with_run_options(scenario: Scenario, binary: str) -> Scenario:
    """The scenario with what an instrumented build needs behind the hook. Its runtime insists on
    being the first library that the loader maps and stops the command at once otherwise ("ASan
    runtime does not come first in initial library list"), but /etc/ld.so.preload comes before
    every library the command needs itself. Told not to check the order, the instrumented command
    runs behind the hook like the plain one; both runs of a case get the same options."""
    if not expect.instrumented(binary):
        return scenario
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    return dataclasses.replace(scenario, options={**scenario.options, "env": {"ASAN_OPTIONS": options}})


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


@pytest.mark.parametrize("frame", FRAMES.values(), ids=FRAMES.keys())
@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_a_preloaded_hook_changes_nothing(binary, make_platform, plain_outcomes, scenario, frame):
    scenario = _with_run_options(scenario, binary)
    plain = plain_outcomes(scenario)
    recorded: list[bytes] = []

    def read_records(platform) -> None:
        recorded.append(platform.read_file(HOOK_RECORDS) or b"")

    hooked = outcome_support.run(make_platform, scenario, frame, inspect=read_records)
    condition = f"with a preloaded hook using {frame} bytes of stack"
    outcome_support.assert_same_outcome(scenario, plain, hooked, condition)
    assert_hook_ran(parse_records(recorded[0]), frame, scenario, hooked)
