"""The release build's build root (scripts/trees/in-buildroot.sh): whatever the host runs, a command
inside sees the pinned Debian 12 tree with its own g++ 12 and ICU 72.1, entered as a machine of
its own (its root a mount point, the host's other files out of reach), with this source tree and
each bound directory at its own path, and a clean environment. What a build writes there is gone
afterwards: the cached tree stays as it was made. The tree is named by the state of Debian's
archive that it was made from (scripts/trees/buildroot.sh), read from signed Release files only, and
keeps that state."""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
IN_BUILDROOT = REPO / "scripts" / "trees" / "in-buildroot.sh"
BUILDROOT = REPO / "scripts" / "trees" / "buildroot.sh"
SUITES = ("bookworm", "bookworm-updates", "bookworm-security")
STATE_LINE = re.compile(r"(\S+) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [0-9a-f]{64}")


def inside(script: str, binds: tuple[Path, ...] = (), env: dict[str, str] | None = None) -> str:
    bound = [argument for path in binds for argument in ("--bind", str(path))]
    result = subprocess.run([str(IN_BUILDROOT), *bound, "sh", "-c", script], capture_output=True, text=True,
                            env=dict(os.environ, **(env or {})), cwd=REPO)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_tools_are_the_pinned_debian_12_ones():
    lines = inside("cut -d. -f1 /etc/debian_version; g++ -dumpversion; "
                   "dpkg-query -W -f='${Version}\\n' libicu-dev | cut -d- -f1; pwd").splitlines()
    assert lines == ["12", "12", "72.1", str(REPO)]


def test_only_the_bound_directories_of_the_host_are_reachable(tmp_path):
    bound = tmp_path / "bound"
    bound.mkdir()
    (bound / "from-the-host").write_text("seen\n")
    hidden = tmp_path / "not-bound"
    hidden.mkdir()
    out = inside(f"mountpoint -q / && echo root-is-a-mount-point; cat {bound}/from-the-host; "
                 f"echo made >{bound}/from-inside; test -e {hidden} || echo not-bound-is-absent; "
                 f"test -e {REPO}/CMakeLists.txt && echo source-tree-is-there", binds=(bound,))
    assert out.splitlines() == ["root-is-a-mount-point", "seen", "not-bound-is-absent", "source-tree-is-there"]
    assert (bound / "from-inside").read_text() == "made\n"


def test_the_environment_is_a_clean_one():
    out = inside('echo "${UNRELATED-unset} ${RODERERU_EXAMPLE-unset} ${SOURCE_DATE_EPOCH-unset} '
                 '${RODERERU_BUILDROOT:+named}"',
                 env={"UNRELATED": "x", "RODERERU_EXAMPLE": "kept", "SOURCE_DATE_EPOCH": "5"})
    assert out.split() == ["unset", "kept", "5", "named"]


@pytest.fixture(scope="module")
def root() -> Path:
    """The cached build root, as scripts/trees/buildroot.sh prints it (making it first if needed)."""
    result = subprocess.run([str(BUILDROOT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return Path(result.stdout.strip())


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_what_a_build_writes_into_the_build_root_is_gone_the_next_time(root):
    cached_gzip = sha256(root / "usr/bin/gzip")
    # Bound outside /tmp and the source tree, so that its mount point is made in the root itself.
    bound = Path(tempfile.mkdtemp(prefix="bound-", dir="/var/tmp"))
    try:
        out = inside("printf '#!/bin/sh\\nexit 0\\n' >/usr/bin/gzip && echo gzip-replaced; "
                     f"touch {root}/usr/bin/made-by-a-build 2>/dev/null || echo cached-tree-is-read-only",
                     binds=(bound,))
        assert out.splitlines() == ["gzip-replaced", "cached-tree-is-read-only"]
    finally:
        bound.rmdir()
    assert inside("sha256sum /usr/bin/gzip").split()[0] == cached_gzip
    assert sha256(root / "usr/bin/gzip") == cached_gzip
    assert not (root / "usr/bin/made-by-a-build").exists()
    assert not (root / str(bound).lstrip("/")).exists()


def state_of(lists: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(BUILDROOT), "--archive-state", str(lists)], capture_output=True, text=True)


def test_the_build_root_keeps_the_archive_state_that_apt_saw(root):
    recorded = (root / "etc/buildroot-archive-state").read_text().splitlines()
    assert [STATE_LINE.fullmatch(line)[1] for line in recorded] == list(SUITES), recorded
    seen = state_of(root / "var/lib/apt/lists")
    assert seen.returncode == 0, seen.stderr
    assert seen.stdout.splitlines() == recorded


def _alter_signed_text(text: str) -> str:
    return re.sub(r"^Date: .*$", "Date: Mon, 01 Jan 2035 00:00:00 UTC", text, count=1, flags=re.M)


def _strip_signature(text: str) -> str:
    return text.split("-----BEGIN PGP SIGNATURE-----")[0]


@pytest.mark.parametrize("change, refused", [
    (None, False),
    (_alter_signed_text, True),
    (_strip_signature, True),
    ("remove", True),
])
def test_the_archive_state_is_read_from_signed_release_files_only(root, tmp_path, change, refused):
    lists = tmp_path / "lists"
    lists.mkdir()
    for release in (root / "var/lib/apt/lists").glob("*_InRelease"):
        shutil.copy(release, lists)
    security = next(lists.glob("*_bookworm-security_InRelease"))
    if change == "remove":
        security.unlink()
    elif change:
        security.write_text(change(security.read_text()))
    result = state_of(lists)
    if refused:
        assert result.returncode != 0 and result.stdout == "", result.stdout
        assert "bookworm-security_InRelease is missing or has no good signature" in result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert [STATE_LINE.fullmatch(line)[1] for line in result.stdout.splitlines()] == list(SUITES)


def _another_date(state: str) -> str:
    return re.sub(r" \d{4}-", " 2099-", state, count=1)


def _another_index(state: str) -> str:
    return re.sub(r"[0-9a-f]{64}$", "0" * 64, state, count=1, flags=re.M)


@pytest.mark.parametrize("change, same_root", [
    (lambda state: state, True),
    # A Release file signed again, for the same packages.
    (_another_date, True),
    # An update in the archive: a build root of its own.
    (_another_index, False),
])
def test_the_build_root_is_named_by_the_archive_state(root, tmp_path, change, same_root):
    # A debootstrap that fails at once: where a new build root would be made, it says where.
    fake = tmp_path / "bin" / "debootstrap"
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\nexit 1\n")
    fake.chmod(0o755)
    state = change((root / "etc/buildroot-archive-state").read_text().strip())
    result = subprocess.run([str(BUILDROOT)], capture_output=True, text=True,
                            env=dict(os.environ, RODERERU_ARCHIVE_STATE=state,
                                     PATH=f"{fake.parent}:{os.environ['PATH']}"))
    if same_root:
        assert (result.returncode, result.stdout.strip()) == (0, str(root)), result.stderr
    else:
        assert result.returncode != 0
        made = re.search(r"bootstrapping Debian bookworm into (\S+)", result.stderr)
        assert made and Path(made[1]).parent == root.parent and made[1] != str(root), result.stderr
        assert not Path(made[1]).exists()


@pytest.mark.parametrize("how", ["archive unreachable", "state given as unknown"])
def test_without_the_archive_state_the_newest_build_root_serves_and_that_is_said(root, how):
    if how == "archive unreachable":
        # No network at all: the archive's Release files cannot be fetched.
        command = ["unshare", "--net", str(BUILDROOT)]
        env = {name: value for name, value in os.environ.items() if name != "RODERERU_ARCHIVE_STATE"}
    else:
        command, env = [str(BUILDROOT)], dict(os.environ, RODERERU_ARCHIVE_STATE="")
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    assert (result.returncode, result.stdout.strip()) == (0, str(root)), result.stderr
    assert f"the state of Debian's archive is unknown; using the newest build root, {root}" in result.stderr
