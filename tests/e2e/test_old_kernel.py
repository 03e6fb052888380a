"""On a simulated Linux 3.10 (no close_range, pidfd_open, clone3, statx, getrandom, rseq, ...)
the command answers, logs and calls the platform's programs exactly as on this kernel: root and
hosting-user queries and updates, the refusals in user namespaces and without procfs, and the
feature gate's helper that answers late or never (still the 30-second limit, waited for by
sleeping). The same scenarios run in the Debian 11, 13 and unstable userlands in tests/packaging,
and here again with the command on Enterprise Linux 7's C library (a real glibc 2.17, through its
own loader) on that kernel."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

import expect
import old_kernel_support
from old_kernel_support import HANG, SCENARIOS


@pytest.fixture(scope="session")
def old_kernel(request) -> str:
    return old_kernel_support.launcher_path(request.config.getoption("--old-kernel"))


@pytest.fixture
def make_platform(binary):
    def make(launcher):
        return old_kernel_support.example_platform(launcher, binary=binary), binary
    return make


@pytest.mark.parametrize("scenario", SCENARIOS + [HANG], ids=[scenario.name for scenario in SCENARIOS + [HANG]])
def test_the_old_kernel_changes_nothing(binary, make_platform, old_kernel, scenario):
    if scenario.hides_procfs and expect.instrumented(binary):
        pytest.skip("an instrumented build needs procfs itself")
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make_platform, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# --- Enterprise Linux 7: glibc 2.17 on Linux 3.10 -----------------------------------------------

@pytest.fixture(scope="session")
def glibc_2_17(request) -> str:
    return old_kernel_support.glibc_2_17_runtime(request.config)


@pytest.fixture(scope="session")
def libc_version(request) -> str:
    probe = request.config.getoption("--libc-version")
    if not probe or not Path(probe).is_file():
        pytest.skip("no --libc-version given: pass the libc_version probe of the build")
    return probe


def test_the_launcher_runs_glibc_2_17(old_kernel, glibc_2_17, libc_version):
    host_version = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
    assert host_version != "2.17"
    on_the_host = subprocess.run([libc_version], capture_output=True, check=False)
    assert (on_the_host.returncode, on_the_host.stdout) == (0, f"{host_version}\n".encode())
    el7 = old_kernel_support.run_on_glibc_2_17(old_kernel, glibc_2_17, [libc_version])
    assert (el7.returncode, el7.stdout, el7.stderr) == (0, b"2.17\n", b"")


@pytest.mark.parametrize("scenario", SCENARIOS + [HANG], ids=[scenario.name for scenario in SCENARIOS + [HANG]])
def test_glibc_2_17_on_the_old_kernel_changes_nothing(binary, make_platform, old_kernel, glibc_2_17, scenario):
    if scenario.hides_procfs and expect.instrumented(binary):
        pytest.skip("an instrumented build needs procfs itself")
    make_el7_platform = old_kernel_support.on_glibc_2_17(make_platform, glibc_2_17)
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make_el7_platform, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# Each platform program records the C library mapped by its parent (the command) and by itself,
# and the loader's variables in its environment.
_RECORD_LIBRARIES = ("{ echo parent $(grep -o '/[^ ]*/libc[-.][^ ]*' /proc/$PPID/maps | sort -u); "
                     "echo self $(grep -o '/[^ ]*/libc[-.][^ ]*' /proc/$$/maps | sort -u); "
                     "env | grep '^LD_' || true; } >>/var/tmp/libraries")


def test_only_the_command_runs_on_glibc_2_17(make_platform, old_kernel, glibc_2_17):
    """The loader's library path reaches the command alone: the programs that it starts run on the
    host's C library, as in the run without the launcher."""
    make_el7_platform = old_kernel_support.on_glibc_2_17(make_platform, glibc_2_17)
    records = {}
    for launcher in (None, old_kernel):
        platform, command = make_el7_platform(launcher)
        try:
            platform.wrap_programs(_RECORD_LIBRARIES)
            words = [command] if isinstance(command, str) else command
            result = platform.run_program([*words, "--json", "--id", "1001"])
            assert expect.QUERY_DOCUMENT.fullmatch(result.stdout), result
            records[launcher] = (platform.read_file("/var/tmp/libraries") or b"").decode()
            # Two lines a call: the gate's, the reseller's and the administrators' at least.
            assert len(records[launcher].splitlines()) == 2 * len(platform.calls()) >= 6, records[launcher]
        finally:
            platform.close()
    plain, el7 = records[None], records[old_kernel]
    assert len(set(plain.splitlines())) == 2, plain
    host_libc = re.fullmatch(r"parent (/\S+)\nself \1\n", "".join(sorted(set(plain.splitlines(True)))))
    assert host_libc and not host_libc.group(1).startswith(old_kernel_support.GLIBC_2_17), plain
    assert el7 == plain.replace(f"parent {host_libc.group(1)}\n", f"parent {old_kernel_support.GLIBC_2_17}/libc.so.6\n")
