"""The distributions' own checkers on our packages: lintian on the .deb finds neither error nor
warning, rpmlint on the .rpm finds no error, and hardening-check finds the packaged command built
position-independent, with stack protector, fortified functions, read-only relocations and
immediate binding."""

import json
import re
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
RPMLINT_SETTINGS = REPO / "packaging" / "rpmlint.toml"
COMMAND = "usr/bin/vornel-zeradirerezer"
HARDENING = ["Position Independent Executable", "Stack protected", "Fortify Source functions",
             "Read-only relocations", "Immediate binding"]


def checker(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is missing: scripts/install-deps.sh installs it")
    return path


def test_lintian_finds_no_error_or_warning(packages):
    result = subprocess.run([checker("lintian"), "--fail-on", "error,warning", str(packages[".deb"])],
                            capture_output=True, text=True)
    print(result.stdout)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert result.returncode == 0 and not tags, result.stdout + result.stderr


def rpmlint(package: Path, settings: Path) -> subprocess.CompletedProcess:
    return subprocess.run([checker("rpmlint"), "-c", str(settings), str(package)], capture_output=True, text=True)


def test_rpmlint_finds_no_error(packages):
    result = rpmlint(packages[".rpm"], RPMLINT_SETTINGS)
    print(result.stdout)
    assert re.search(r"^ 1 packages and 0 specfiles checked; 0 errors,", result.stdout, re.M), result.stdout
    assert result.returncode == 0 and not re.search(r"^\S+: E: ", result.stdout, re.M), result.stdout


def test_every_rpmlint_filter_hides_a_finding(packages, tmp_path):
    """A filter that matches nothing any more is dropped, not kept for luck."""
    settings = tomllib.loads(RPMLINT_SETTINGS.read_text())
    filters = settings.pop("Filters")
    unfiltered = tmp_path / "unfiltered.toml"
    # The other settings are strings and lists of strings, written alike in JSON and TOML.
    unfiltered.write_text("".join(f"{name} = {json.dumps(value)}\n" for name, value in settings.items()))
    output = rpmlint(packages[".rpm"], unfiltered).stdout
    assert filters
    for pattern in filters:
        assert re.search(pattern, output, re.M), f"{pattern!r} filters nothing:\n{output}"


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_packaged_command_is_hardened_and_stripped(unpacked, suffix):
    command = unpacked[suffix] / COMMAND
    report = subprocess.run([checker("hardening-check"), str(command)], capture_output=True, text=True).stdout
    print(report)
    results = dict(re.findall(r"^ ([^:\n]+): (.*)$", report, re.M))
    assert {name: results.get(name, "missing").split(" ")[0] for name in HARDENING} == \
        {name: "yes" for name in HARDENING}, report
    sections = subprocess.run(["readelf", "-S", "-W", str(command)], check=True, capture_output=True, text=True).stdout
    assert ".text" in sections and ".symtab" not in sections and ".debug_" not in sections
