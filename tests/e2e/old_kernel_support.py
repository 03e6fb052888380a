"""The command on a simulated Linux 3.10 against the same runs without it.

The old_kernel launcher (tests/support/old_kernel.cpp) makes every system call that came after
Linux 3.10 fail with ENOSYS: close_range, pidfd_open, clone3, statx, getrandom, rseq, faccessat2,
... Each scenario runs twice, each time on a fresh simulated platform, once through the launcher
and once without it: the answers, exit statuses, standard error, log records and the calls of
the platform's programs must be the same, times aside (outcome_support compares them). The host's
test suite and the packaging tests (the Debian 11, 13 and unstable userlands) share the scenarios.

The same scenarios run on Enterprise Linux 7's C library, a real glibc 2.17 (scripts/trees/glibc217.sh):
its runtime is copied into the simulated system, and in the runs through the launcher the command
starts through that runtime's loader, `LOADER --library-path DIR COMMAND ARGUMENT...`, on the
simulated Linux 3.10. Only the command runs on it: the platform's programs that it starts are the
host's, with the host's loader and C library.
"""

from __future__ import annotations

import concurrent.futures
import subprocess
from pathlib import Path
from typing import Callable

import simplatform
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, error_document
from gate_support import GATE_REQUEST, NOTICE, set_script_answer
# example_platform is here too for the packaging tests, which make their platforms through us.
from outcome_support import LIMIT, Outcome, PlatformMaker, Scenario, assert_same_outcome, example_platform, run  # noqa: F401

DENIED = error_document("error: permission denied")
# The wait must sleep, not spin.
MOST_CPU_SECONDS_OF_A_WAIT = 1.5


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


def assert_same_on_the_old_kernel(make_platform: PlatformMaker, launcher: str, scenario: Scenario) -> Outcome:
    """Runs the scenario without and with the launcher (both at once for the hang) and compares
    them. Returns the outcome on the old kernel."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 if scenario is HANG else 1) as pool:
        runs = [pool.submit(run, make_platform, scenario, which) for which in (None, launcher)]
        today, old = (future.result() for future in runs)
    if scenario.options.get("userns") and today.status != 0 and b"unshare" in today.stderr:
        import pytest
        pytest.skip(f"user namespaces are not available here: {today.stderr!r}")
    assert_same_outcome(scenario, today, old, "on the old kernel")
    return old


def check_waits(scenario: Scenario, outcome: Outcome) -> None:
    """How long the gate's scenarios took on the old kernel, and that the wait slept."""
    if scenario is HANG:
        assert LIMIT - 0.1 <= outcome.seconds < LIMIT + 5, f"gave up after {outcome.seconds:.2f}s"
        assert outcome.cpu_seconds < MOST_CPU_SECONDS_OF_A_WAIT, f"the wait took {outcome.cpu_seconds}s of processor time"
    elif "after 2 seconds" in scenario.name:
        assert 2.0 <= outcome.seconds < 2.0 + 5, f"took {outcome.seconds:.2f}s"


def launcher_path(option: str | None) -> str:
    if not option or not Path(option).is_file():
        import pytest
        pytest.skip("no --old-kernel given: pass the old_kernel launcher of the build")
    return option


# --- Enterprise Linux 7's C library ------------------------------------------------------------

LOADER = "ld-linux-x86-64.so.2"
# Where the simulated system keeps the glibc 2.17 runtime.
GLIBC_2_17 = "/usr/local/lib/glibc-2.17"
# The name services of the simulated system on glibc 2.17: files only. The host's other modules
# (systemd's) are built for the host's C library and fail to load on the older one.
NSSWITCH_FILES_ONLY = "".join(f"{database}: files\n" for database in (
    "passwd", "group", "shadow", "gshadow", "hosts", "networks", "protocols", "services", "ethers", "rpc",
    "netgroup"))


def glibc_2_17_runtime(config) -> str:
    """The directory of the glibc 2.17 runtime given to pytest (--glibc217), or a skip that says
    why there is none (--glibc217-missing)."""
    import pytest
    runtime = config.getoption("--glibc217")
    if runtime:
        if not Path(runtime, LOADER).is_file():
            pytest.fail(f"--glibc217 {runtime} holds no {LOADER}")
        return runtime
    missing = config.getoption("--glibc217-missing")
    pytest.skip(f"no glibc 2.17 runtime: {missing}" if missing
                else "no --glibc217 given: pass the directory that scripts/trees/glibc217.sh prints")


def loader_words(runtime: str) -> list[str]:
    """The words that run a program (the word after them) on the runtime in that directory."""
    return [f"{runtime}/{LOADER}", "--library-path", runtime]


def run_on_glibc_2_17(old_kernel: str, runtime: str, argv: list[str]) -> subprocess.CompletedProcess:
    """Runs a program of the host on glibc 2.17 on the simulated Linux 3.10: old_kernel, then the
    runtime's loader, then the program."""
    return subprocess.run([old_kernel, *loader_words(runtime), *argv], capture_output=True, timeout=60, check=False)


def install_glibc_2_17(platform, runtime: str) -> list[str]:
    """Copies the runtime into the simulated system under the names that programs load (the
    runtime's symbolic links) and names only files in its nsswitch.conf. Returns the words that run
    a program on it."""
    for library in Path(runtime).iterdir():
        if library.is_symlink():
            platform.write_file(f"{GLIBC_2_17}/{library.name}", library.read_bytes(), mode=0o755)
    platform.write_file("/etc/nsswitch.conf", NSSWITCH_FILES_ONLY)
    return loader_words(GLIBC_2_17)


def on_glibc_2_17(make_platform: PlatformMaker, runtime: str) -> PlatformMaker:
    """Makes platforms as make_platform does; in those with a launcher the command runs on the
    glibc 2.17 runtime."""
    def make(launcher):
        platform, command = make_platform(launcher)
        if launcher is None:
            return platform, command
        try:
            return platform, [*install_glibc_2_17(platform, runtime), command]
        except BaseException:
            platform.close()
            raise
    return make
