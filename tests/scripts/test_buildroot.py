"""The release build's build root (scripts/in-buildroot.sh): whatever the host runs, a command
inside sees the pinned Debian 12 tree with its own g++ 12 and ICU 72.1, entered as a machine of
its own (its root a mount point, the host's other files out of reach), with this source tree and
each bound directory at its own path, and a clean environment. What a build writes there is gone
afterwards: the cached tree stays as it was made."""

from __future__ import annotations

import hashlib
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
IN_BUILDROOT = REPO / "scripts" / "in-buildroot.sh"
BUILDROOT = REPO / "scripts" / "buildroot.sh"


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
    """The cached build root, as scripts/buildroot.sh prints it (making it first if needed)."""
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
