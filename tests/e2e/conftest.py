"""Fixtures of the end-to-end suite: the command under test and a simulated hosting platform."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

_HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE.parents[1] / "scripts"))
sys.path.insert(0, str(_HERE))

import simplatform  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--binary", action="store", default=None,
                     help="path of the vornel-zeradirerezer executable under test")


@pytest.fixture(scope="session")
def platform_ready():
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")


@pytest.fixture(scope="session")
def binary(request, platform_ready) -> str:
    """The command under test, copied once into a directory that every user may enter."""
    source = request.config.getoption("--binary")
    if not source:
        pytest.skip("no --binary given: pass the path of the vornel-zeradirerezer executable")
    if not os.path.isfile(source):
        pytest.fail(f"--binary {source} is not a file")
    directory = tempfile.mkdtemp(prefix="e2e-binary-")
    try:
        yield str(simplatform.install_binary(source, directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def platform(binary) -> simplatform.Platform:
    """A fresh simulated platform with the example accounts (res1, alice, bob, carol), the
    default fake answers (QEV available, administrators ["root"], configs reader true) and no
    notifier files."""
    with simplatform.Platform(binary) as simulated:
        simplatform.add_example_accounts(simulated)
        # Several cases rely on this uid having no account.
        if any(entry[2:3] == [b"4321"] for entry in simulated.passwd_entries()):
            pytest.skip("the host has an account with uid 4321, which the suite needs unused")
        yield simulated
