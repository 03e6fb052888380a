"""Fixtures of the end-to-end suite: the command under test and a simulated hosting platform."""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

_HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE.parents[1] / "scripts"))
sys.path.insert(0, str(_HERE))
# The shared comparison of runs asserts outside the test modules: show what differed.
pytest.register_assert_rewrite("outcome_support")

import host_support  # noqa: E402
import simplatform  # noqa: E402

_SCHEMA_PATH = _HERE.parents[1] / "docs" / "answer.schema.json"


@pytest.fixture(scope="session")
def answer_validator():
    """Validates answers against the published JSON Schema of the answer documents."""
    jsonschema = pytest.importorskip("jsonschema", reason="python3-jsonschema validates the answers")
    schema = json.loads(_SCHEMA_PATH.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


class CheckedPlatform(simplatform.Platform):
    """A simulated platform whose every JSON answer of the command is checked against the schema:
    exactly one line, one document that the schema accepts."""

    def __init__(self, binary, validator):
        super().__init__(binary)
        self._validator = validator

    def run(self, args, **options):
        result = super().run(args, **options)
        if result.stdout and result.stdout.startswith(b"{"):
            assert result.stdout.endswith(b"\n") and result.stdout.count(b"\n") == 1, result.stdout
            errors = [error.message for error in self._validator.iter_errors(json.loads(result.stdout))]
            assert not errors, f"answer {result.stdout!r} does not match the schema: {errors}"
        return result


def pytest_addoption(parser):
    parser.addoption("--binary", action="store", default=None,
                     help="path of the vornel-zeradirerezer executable under test")
    parser.addoption("--old-kernel", action="store", default=None,
                     help="path of the old_kernel launcher (tests/support), for test_old_kernel.py")
    parser.addoption("--libc-version", action="store", default=None,
                     help="path of the libc_version probe (tests/support), for test_old_kernel.py")
    parser.addoption("--glibc217", action="store", default=None,
                     help="directory of a glibc 2.17 runtime (scripts/trees/glibc217.sh), for test_old_kernel.py")
    parser.addoption("--glibc217-missing", action="store", default=None,
                     help="why no glibc 2.17 runtime is given; its tests skip with this reason")
    parser.addoption("--preload-hook", action="store", default=None,
                     help="path of the exec_open_hook library (tests/support), for test_preload.py")
    parser.addoption("--uid-map-hook", action="store", default=None,
                     help="path of the uid_map_hook library (tests/support), for test_identity.py")
    parser.addoption("--alloc-fault", action="store", default=None,
                     help="path of the alloc_fault library (tests/support), for the allocation sweep of test_faults.py")


@pytest.fixture(scope="session", autouse=True)
def host_left_alone():
    """The tests write only inside their simulated platforms: once they have run, the host's
    /root, /home and /var/log are as before (host_support says what is compared). Without root
    the suite runs nothing that could write there, and /root cannot be read."""
    if os.geteuid() != 0:
        yield
        return
    before = host_support.snapshot()
    yield
    changed = host_support.changes(before, host_support.snapshot(before.homes))
    if changed:
        pytest.fail("the end-to-end tests changed the host:\n" + "\n".join(changed), pytrace=False)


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


@pytest.fixture(scope="session")
def preload_hook(request) -> Path | None:
    """The exec_open_hook library of the build (tests/support), or None when none is given."""
    option = request.config.getoption("--preload-hook")
    return Path(option) if option and Path(option).is_file() else None


@pytest.fixture
def platform(binary, answer_validator) -> simplatform.Platform:
    """A fresh simulated platform with the example accounts (res1, alice, bob, carol), the
    default fake answers (QEV available, administrators ["root"], configs reader true) and no
    notifier files. Every JSON answer is validated against docs/answer.schema.json."""
    with CheckedPlatform(binary, answer_validator) as simulated:
        simplatform.add_example_accounts(simulated)
        # Several cases rely on this uid having no account.
        if any(entry[2:3] == [b"4321"] for entry in simulated.passwd_entries()):
            pytest.skip("the host has an account with uid 4321, which the suite needs unused")
        yield simulated


@pytest.fixture
def platforms(binary, answer_validator):
    """Makes fresh simulated platforms like `platform`, as many as a case needs, for comparing
    runs under different conditions."""
    made = []

    def make() -> simplatform.Platform:
        simulated = CheckedPlatform(binary, answer_validator)
        made.append(simulated)
        simplatform.add_example_accounts(simulated)
        return simulated

    yield make
    for simulated in made:
        simulated.close()
