"""The .rpm through its life with the host's rpm, in an overlay of the Debian 11 tree: install,
upgrade to a higher version, reinstall, downgrade and erase. The post-install step makes the log
with the .rpm's owner and mode (root:root, 0640) once, and every later step keeps it as it is,
records and mode; the command and its logrotate snippet come and go with the package. On a
reinstall, the post-install step says what it finds at the log's path that root's runs will not
write, as the .deb's does (log_states)."""

import dataclasses
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import expect  # noqa: E402
import log_states  # noqa: E402
import simplatform  # noqa: E402
from buildroot_support import in_buildroot  # noqa: E402
from expect import assert_answer  # noqa: E402

COMMAND = "/usr/bin/vornel-zeradirerezer"
LOG = simplatform.LOG_PATH
SNIPPET = f"/etc/logrotate.d/{simplatform.BINARY_NAME}"
RPM_LOG = (0, 0, 0o640)
RECORDS = b"2026-01-01T00:00:00Z INFO a record written after the install\n" * 3
# The database in the simulated /var (Debian's rpm keeps its own in the caller's home); the tree
# has no database of the Debian packages that the .rpm requires.
RPM_OPTIONS = ["--dbpath", "/var/lib/rpm"]


def rpm_field(package: Path, tag: str) -> str:
    return subprocess.run(["rpm", "-qp", "--qf", f"%{{{tag}}}", str(package)], check=True,
                          capture_output=True, text=True).stdout


def higher(version: str) -> str:
    """The version with its last number one higher."""
    head, _, last = version.rpartition(".")
    return f"{head}.{int(last) + 1}" if head else str(int(last) + 1)


@pytest.fixture(scope="session")
def rpms(request, packages, tmp_path_factory) -> dict[str, Path]:
    """The build's .rpm ("base") and the same package made again with a higher version ("higher"),
    by cpack from the same build with the version overridden."""
    build_dir = Path(request.config.getoption("--build-dir"))
    version = rpm_field(packages[".rpm"], "VERSION")
    out = tmp_path_factory.mktemp("higher")
    in_buildroot(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-G", "RPM",
                  "-D", f"CPACK_PACKAGE_VERSION={higher(version)}", "-B", str(out)], [build_dir, out],
                 check=True, stdout=subprocess.DEVNULL)
    [rebuilt] = out.glob("*.rpm")
    assert rpm_field(rebuilt, "VERSION") == higher(version)
    assert rpm_field(rebuilt, "NAME") == rpm_field(packages[".rpm"], "NAME")
    return {"base": packages[".rpm"], "higher": rebuilt}


@pytest.fixture
def platform(userland):
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")
    with simplatform.Platform(system_root=userland) as platform:
        initialised = rpm(platform, "--initdb")
        assert initialised.status == 0, initialised.stderr.decode(errors="replace")
        yield platform


def rpm(platform, *args: str):
    """The host's rpm on the simulated system: its scriptlets run in the tree, by its /bin/sh."""
    return platform.run_program(["rpm", "--root", str(platform.system_root), *RPM_OPTIONS, *args],
                                on_host=True)


def owner_and_mode(platform, path: str) -> tuple[int, int, int]:
    info = platform.upper(path).lstat()
    return info.st_uid, info.st_gid, info.st_mode & 0o7777


@dataclasses.dataclass(frozen=True)
class Step:
    name: str
    args: list[str]  # "base" and "higher" stand for the packages' paths
    installed: str | None  # which package is installed afterwards


STEPS = [
    Step("install", ["--install", "--nodeps", "base"], "base"),
    Step("upgrade", ["--upgrade", "--nodeps", "higher"], "higher"),
    Step("reinstall", ["--reinstall", "--nodeps", "higher"], "higher"),
    Step("downgrade", ["--upgrade", "--oldpackage", "--nodeps", "base"], "base"),
    Step("erase", ["--erase", simplatform.BINARY_NAME], None),
]


def test_install_upgrade_reinstall_downgrade_and_erase_keep_the_log(userland, platform, rpms):
    for step in STEPS:
        done = rpm(platform, *[str(rpms[word]) if word in rpms else word for word in step.args])
        assert done.status == 0, (step.name, done.stderr.decode(errors="replace"))

        query = rpm(platform, "--query", "--qf", "%{VERSION}", simplatform.BINARY_NAME)
        if step.installed is None:
            assert query.status != 0, (step.name, query.stdout)
            assert not platform.exists(COMMAND), step.name
            # The snippet is an unchanged %config file: it goes with the package.
            assert not platform.exists(SNIPPET), step.name
        else:
            assert query.stdout.decode() == rpm_field(rpms[step.installed], "VERSION"), step.name
            assert_answer(platform.run_program([COMMAND, "--version"]), expect.VERSION)
            assert b"\tcreate 0640 root root\n" in platform.read_file(SNIPPET), step.name

        assert owner_and_mode(platform, LOG) == RPM_LOG, step.name
        if step.name == "install":
            assert platform.read_file(LOG) == b"", step.name
            platform.append_file(LOG, RECORDS)
        else:
            assert platform.read_file(LOG) == RECORDS, step.name

    # Everything went to the overlays: the tree itself has no database and no command.
    assert not (userland / "var/lib/rpm").exists()
    assert not (userland / "root/.rpmdb").exists()
    assert not (userland / COMMAND.lstrip("/")).exists()


RPM_LOG_STATES = log_states.log_states("root")


@pytest.mark.parametrize("state", RPM_LOG_STATES, ids=[state.name for state in RPM_LOG_STATES])
def test_the_post_install_step_says_what_root_will_not_write_and_leaves_it(platform, packages, state):
    """The table of the .deb's step in Debian userlands, for the .rpm's %post on reinstall."""
    package = str(packages[".rpm"])
    log_states.prepare(platform)
    log_states.first_install_is_silent(rpm(platform, "--install", "--nodeps", package))
    log_states.make_state(platform, state)
    before = log_states.entries(platform)
    again = rpm(platform, "--reinstall", "--nodeps", package)
    log_states.assert_step_outcome(state, before, again, log_states.entries(platform))
