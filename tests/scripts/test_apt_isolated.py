"""The build fetches ICU's source with apt (scripts/trees/icu.sh) through scripts/trees/apt-isolated.sh: the
host's apt settings must not apply there. A host snippet that allows unsigned repositories and
unauthenticated packages makes plain apt fetch an unsigned stand-in source; through
apt-isolated.sh the same fetch is refused. Runs in the simulated platform, whose /etc is an
overlay: the host's apt configuration is never touched."""

from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import simplatform  # noqa: E402

APT_ISOLATED = REPO / "scripts" / "trees" / "apt-isolated.sh"
PERMISSIVE_SNIPPET = b"""Acquire::AllowInsecureRepositories "true";
Acquire::AllowDowngradeToInsecureRepositories "true";
APT::Get::AllowUnauthenticated "true";
"""


def _unsigned_source_repository(root: Path) -> Path:
    """A flat repository of one source package, "standin", with no Release file at all."""
    repo = root / "unsigned-repo"
    repo.mkdir()
    dsc = b"Format: 3.0 (native)\nSource: standin\nBinary: standin\nVersion: 1.0\nArchitecture: all\n"
    (repo / "standin_1.0.dsc").write_bytes(dsc)
    size, sha256, md5 = len(dsc), hashlib.sha256(dsc).hexdigest(), hashlib.md5(dsc).hexdigest()
    (repo / "Sources").write_text(
        "Package: standin\nBinary: standin\nVersion: 1.0\nMaintainer: nobody <nobody@invalid>\n"
        "Architecture: all\nFormat: 3.0 (native)\nDirectory: .\n"
        f"Files:\n {md5} {size} standin_1.0.dsc\nChecksums-Sha256:\n {sha256} {size} standin_1.0.dsc\n")
    return repo


@pytest.fixture
def platform():
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated platform cannot run here: {reason}")
    if subprocess.run(["which", "apt-get"], capture_output=True).returncode != 0:
        pytest.skip("no apt-get here")
    with simplatform.Platform() as made:
        made.write_file("/etc/apt/apt.conf.d/99allow-insecure", PERMISSIVE_SNIPPET)
        yield made


def _fetch(platform, state: Path, argv_prefix: list[str]) -> tuple[int, bytes]:
    """apt-get update, then the stand-in's source, with the given way of running apt-get."""
    script = ('set -e; cd "$0"; "$@" update; "$@" source --download-only standin; ls "$0"')
    download = state / "download"
    download.mkdir(parents=True)
    result = platform.run_program(["/bin/sh", "-c", script, str(download), *argv_prefix], timeout=120)
    return result.status, result.stdout + result.stderr


def test_the_hosts_apt_settings_do_not_let_an_unsigned_source_through(platform):
    repo = _unsigned_source_repository(platform.root)

    # As the build fetched before: its own source list and state, the host's settings read.
    plain = platform.root / "plain"
    (plain / "lists" / "partial").mkdir(parents=True)
    (plain / "cache" / "archives" / "partial").mkdir(parents=True)
    (plain / "sources.list").write_text(f"deb-src file:{repo} ./\n")
    status, output = _fetch(platform, plain, [
        "apt-get", "-q", "-o", f"Dir::Etc::SourceList={plain}/sources.list", "-o", "Dir::Etc::SourceParts=/dev/null",
        "-o", f"Dir::State::Lists={plain}/lists", "-o", f"Dir::Cache={plain}/cache", "-o", "APT::Sandbox::User=root"])
    assert status == 0 and b"standin_1.0.dsc" in output, output.decode(errors="replace")

    isolated = platform.root / "isolated"
    isolated.mkdir()
    (isolated / "sources.list").write_text(f"deb-src file:{repo} ./\n")
    status, output = _fetch(platform, isolated, [str(APT_ISOLATED), str(isolated)])
    assert status != 0, output.decode(errors="replace")
    assert b"standin_1.0.dsc" not in output.split(b"\n")[-2:], output.decode(errors="replace")
    assert not (isolated / "download" / "standin_1.0.dsc").exists()
    assert b"not signed" in output or b"does not have a Release file" in output, output.decode(errors="replace")
