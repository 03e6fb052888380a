"""On a simulated Linux 3.10 (no close_range, pidfd_open, clone3, statx, getrandom, rseq, ...)
the command answers, logs and calls the platform's programs exactly as on this kernel: root and
hosting-user queries and updates, the refusals in user namespaces and without procfs, and the
feature gate's helper that answers late or never (still the 30-second limit, waited for by
sleeping). The same scenarios run in the Debian 11, 13 and unstable userlands in tests/packaging."""

from __future__ import annotations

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
