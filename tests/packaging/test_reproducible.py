"""Two builds of one commit, in different directories, at different times and under different
umasks, make the same .deb and the same .rpm, byte for byte: the build under test against a second
release build, made from scratch out of a fresh copy of the source tree (new paths, new file times)
with only what the packages need, configured, built and packed under the umask 077 of a hardened
build host. Both record beside the packages the same archive state and package sets that they were
made with."""

import difflib
import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path

from buildroot_support import IN_BUILDROOT

REPO = Path(__file__).resolve().parents[2]
# How much of diffoscope's report an assertion message carries.
REPORT_CHARS = 20000
# The second build's: nothing it makes is readable to others unless given its mode explicitly.
SECOND_UMASK = 0o077


def run(command: list[str], **options) -> str:
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def copy_of_the_source_tree(destination: Path) -> Path:
    """The files of the working tree that git tracks or would track, copied with today's times."""
    names = run(["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).split("\0")
    for name in filter(None, names):
        source = REPO / name
        if source.exists() or source.is_symlink():  # not a tracked file deleted in the working tree
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source, destination / name, follow_symlinks=False)
    return destination


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def listing(package: Path) -> list[str]:
    """Path, size, time, mode, owner and digest of each file, as the package's tool tells them."""
    if package.suffix == ".deb":
        return run(["dpkg-deb", "-c", str(package)]).splitlines()
    return run(["rpm", "-qp", "--dump", str(package)]).splitlines()


def difference(first: Path, second: Path) -> str:
    """What differs between two packages, as cmp, their listings and, where installed, diffoscope
    tell it."""
    report = subprocess.run(["cmp", str(first), str(second)], capture_output=True, text=True).stdout
    report += "\n".join(difflib.unified_diff(listing(first), listing(second), lineterm="")) + "\n"
    if shutil.which("diffoscope"):
        report += subprocess.run(["diffoscope", "--text", "-", str(first), str(second)], capture_output=True,
                                 text=True).stdout[:REPORT_CHARS]
    return report


def test_a_second_build_elsewhere_makes_the_same_packages(packages, tmp_path):
    source = copy_of_the_source_tree(tmp_path / "source")
    build = tmp_path / "build"
    # The copy is no git checkout: the packages' time is still that of the last commit.
    environment = dict(os.environ, SOURCE_DATE_EPOCH=run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"]).strip())
    # Made inside the build root, as the build under test was.
    inside = [str(IN_BUILDROOT), "--bind", str(tmp_path)]
    # Compiled without the compiler cache, whatever the build under test used: the same bytes then
    # also show that an object taken from the cache is the one the compiler makes.
    run([*inside, "cmake", "--preset", "release", "-B", str(build), "-DRODERERU_BUILD_TESTS=OFF", "-DRODERERU_CCACHE_DIR="],
        cwd=source, umask=SECOND_UMASK)
    run([*inside, "cmake", "--build", str(build), "-j", "2"], umask=SECOND_UMASK)
    run([*inside, "cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(tmp_path / "packages")],
        env=environment, umask=SECOND_UMASK)

    differences = {}
    for suffix, first in packages.items():
        second = tmp_path / "packages" / first.name
        print(f"{sha256(first)}  {first}\n{sha256(second)}  {second}")
        if sha256(first) != sha256(second):
            differences[suffix] = difference(first, second)
    assert not differences, "\n".join(f"{suffix}:\n{report}" for suffix, report in differences.items())

    first_record = record(packages[".deb"].parent)
    second_record = record(tmp_path / "packages")
    assert first_record == second_record, "\n".join(difflib.unified_diff(
        first_record.splitlines(), second_record.splitlines(), "first", "second", lineterm=""))


def record(directory: Path) -> str:
    """The record of what the packages in DIRECTORY were made with: the archive state of the build
    root and the package sets of the build root and of the Debian 11 tree, each one there."""
    records = list(directory.glob("*.buildinfo"))
    assert len(records) == 1, sorted(directory.iterdir())
    text = records[0].read_text()
    fields = re.findall(r"^([A-Za-z-]+):(.*(?:\n .*)*)", text, flags=re.M)
    lines = {name: [line.strip() for line in value.splitlines() if line.strip()] for name, value in fields}
    assert len(lines.get("Build-Root-Archive-State", [])) == 3, text
    assert any(line.startswith("g++-12:") for line in lines.get("Installed-Build-Depends", [])), text
    assert any(line.startswith("libc6-dev:") for line in lines.get("Sysroot-Packages", [])), text
    return text
