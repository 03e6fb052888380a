"""scripts/trees/cache.sh, through which the build's trees are made once and kept: the locks with which
root's makers wait for each other are out of every other user's reach, since flock needs no more
than read access to a file, and a lock that a user holds would make root's makers wait for ever."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
MAKER = """#!/usr/bin/env bash
set -euo pipefail
. "$1"
cache_open maker thing thing ""
mkdir "$cache_out.tmp"
cache_close
"""
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def cache():
    """A cache directory that every user may look into, as the default one under /var/cache is."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("flock") is None:
        pytest.skip("needs root, setpriv and flock")
    base = Path(tempfile.mkdtemp(prefix="cache-test-", dir="/var/tmp"))
    base.chmod(0o755)
    yield base / "cache"
    shutil.rmtree(base)


def test_no_other_user_can_hold_a_lock_of_the_makers(cache, tmp_path):
    maker = tmp_path / "maker.sh"
    maker.write_text(MAKER)
    made = subprocess.run(["bash", str(maker), str(REPO / "scripts" / "trees" / "cache.sh")], capture_output=True, text=True,
                          env=dict(os.environ, RODERERU_SYSROOT_CACHE=str(cache)))
    assert made.returncode == 0, made.stderr
    thing = Path(made.stdout.strip())
    assert (thing / ".complete").exists()

    locks = [path for path in cache.rglob("*") if path.is_file() and thing not in path.parents]
    assert locks, sorted(cache.rglob("*"))
    for lock in locks:
        held = subprocess.run([*NOBODY, "flock", "--nonblock", str(lock), "true"], capture_output=True, text=True)
        assert held.returncode != 0, f"another user could hold {lock}"
    # Root's makers take them as before: a thing not marked made is made again, under the lock.
    (thing / ".complete").unlink()
    again = subprocess.run(["bash", str(maker), str(REPO / "scripts" / "trees" / "cache.sh")], capture_output=True, text=True,
                           env=dict(os.environ, RODERERU_SYSROOT_CACHE=str(cache)))
    assert (again.returncode, again.stdout) == (0, made.stdout), again.stderr
    assert (thing / ".complete").exists()
