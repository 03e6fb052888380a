"""Two builds of one commit, in different directories and at different times, make the same .deb
and the same .rpm, byte for byte: the build under test against a second release build, made from
scratch in a temporary directory (with only what the packages need)."""

import hashlib
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# How much of diffoscope's report an assertion message carries.
REPORT_CHARS = 20000


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def difference(first: Path, second: Path) -> str:
    """What differs between two files, as cmp and, where installed, diffoscope tell it."""
    report = subprocess.run(["cmp", str(first), str(second)], capture_output=True, text=True).stdout
    if shutil.which("diffoscope"):
        report += subprocess.run(["diffoscope", "--text", "-", str(first), str(second)], capture_output=True,
                                 text=True).stdout[:REPORT_CHARS]
    return report


def test_a_second_build_elsewhere_makes_the_same_packages(packages, tmp_path):
    build = tmp_path / "second"
    for command in (["cmake", "--preset", "release", "-B", str(build), "-DRODERERU_BUILD_TESTS=OFF"],
                    ["cmake", "--build", str(build), "-j", "2"],
                    ["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(tmp_path / "packages")]):
        result = subprocess.run(command, cwd=REPO, capture_output=True, text=True)
        assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"

    differences = {}
    for suffix, first in packages.items():
        second = tmp_path / "packages" / first.name
        print(f"{sha256(first)}  {first}\n{sha256(second)}  {second}")
        if sha256(first) != sha256(second):
            differences[suffix] = difference(first, second)
    assert not differences, "\n".join(f"{suffix}:\n{report}" for suffix, report in differences.items())
