"""packaging/changelog.py: the release history in docs/changelog, written out as a Debian changelog
and as an RPM %changelog, must read back through each format's own parser with every release,
date, author and change intact; a malformed history is refused."""

import datetime
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "packaging" / "changelog.py"

TWO_RELEASES = """\
# a comment
3.1.0 2027-02-01 Ana Example <ana@example.invalid>
- Second release, with 100% more text that runs on and on until it needs
  a second line.
- Another change.

3.0.0 2026-12-16 Bo Example <bo@example.invalid>
- First release.
"""
# (version, noon UTC of the day, author, changes as the formats write them, one line each)
TWO_RELEASES_PARSED = [
    ("3.1.0", "2027-02-01", "Ana Example <ana@example.invalid>",
     ["Second release, with 100% more text that runs on and on until it needs a second line.",
      "Another change."]),
    ("3.0.0", "2026-12-16", "Bo Example <bo@example.invalid>", ["First release."]),
]


def generate(form: str, source: Path, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), form, "--source", str(source), *options],
                          capture_output=True, text=True)


def noon_utc(day: str) -> int:
    date = datetime.date.fromisoformat(day)
    return int(datetime.datetime.combine(date, datetime.time(12), tzinfo=datetime.timezone.utc).timestamp())


def joined(text: str) -> list[str]:
    """The changes of a release's text, each joined to one line, markers removed."""
    changes: list[str] = []
    for line in text.splitlines():
        line = line.strip()
        if re.match(r"^[-*] ", line):
            changes.append(line[2:])
        elif line and line != ".":
            changes[-1] += " " + line
    return changes


def parse_debian(path: Path) -> list[tuple]:
    out = subprocess.run(["dpkg-parsechangelog", "-l", str(path), "--all", "--format", "rfc822"],
                         check=True, capture_output=True, text=True)
    assert out.stderr == "", out.stderr
    entries = []
    for stanza in out.stdout.strip().split("\n\n"):
        fields = dict(re.findall(r"^(\w+): ?(.*)$", stanza, re.M))
        changes = stanza.split("\nChanges:\n", 1)[1].split("\n", 2)[2]  # after the title and " ."
        entries.append((fields["Source"], fields["Version"], fields["Distribution"],
                        int(fields["Timestamp"]), fields["Maintainer"], joined(changes)))
    return entries


def rpm_changelog(query: list[str]) -> list[tuple]:
    """The %changelog entries that `rpm -q QUERY` reads: (time, "author - version", changes)."""
    out = subprocess.run(["rpm", "-q", *query, "--qf",
                          "[%{CHANGELOGTIME}<FIELD>%{CHANGELOGNAME}<FIELD>%{CHANGELOGTEXT}<ENTRY>]"],
                         check=True, capture_output=True, text=True)
    # rpm only warns about a weekday that does not match the date ("bogus date").
    assert out.stderr == "", out.stderr
    entries = []
    for record in filter(None, out.stdout.split("<ENTRY>")):
        time, name, text = record.split("<FIELD>")
        entries.append((int(time), name, joined(text)))
    return entries


def parse_rpm(changelog: str, tmp_path: Path) -> list[tuple]:
    spec = tmp_path / "check.spec"
    spec.write_text("Name: check\nVersion: 0\nRelease: 1\nSummary: s\nLicense: Proprietary\n"
                    "%description\nd\n%changelog\n" + changelog)
    return rpm_changelog(["--specfile", str(spec)])


@pytest.fixture
def two_releases(tmp_path) -> Path:
    source = tmp_path / "changelog"
    source.write_text(TWO_RELEASES)
    return source


def test_debian_form_reads_back_release_by_release(two_releases, tmp_path):
    result = generate("deb", two_releases, "--distribution", "bookworm", "--revision", "2")
    assert result.returncode == 0, result.stderr
    path = tmp_path / "changelog.Debian"
    path.write_text(result.stdout)
    assert parse_debian(path) == [
        ("vornel-zeradirerezer", f"{version}-2", "bookworm", noon_utc(day), author, changes)
        for version, day, author, changes in TWO_RELEASES_PARSED]
    assert max(len(line) for line in result.stdout.splitlines() if not line.startswith(" -- ")) <= 80


def test_rpm_form_reads_back_release_by_release(two_releases, tmp_path):
    result = generate("rpm", two_releases, "--release", "3")
    assert result.returncode == 0, result.stderr
    assert parse_rpm(result.stdout, tmp_path) == [
        (noon_utc(day), f"{author} - {version}-3", changes)
        for version, day, author, changes in TWO_RELEASES_PARSED]


def project_version() -> str:
    match = re.search(r"^project\([\w-]+ VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text(), re.M)
    assert match
    return match[1]


def test_the_shipped_history_starts_at_the_project_version(tmp_path):
    source = REPO / "docs" / "changelog"
    deb = generate("deb", source)
    assert deb.returncode == 0, deb.stderr
    path = tmp_path / "changelog.Debian"
    path.write_text(deb.stdout)
    debian = parse_debian(path)
    assert debian[0][1] == project_version()
    rpm = generate("rpm", source)
    assert rpm.returncode == 0, rpm.stderr
    entries = parse_rpm(rpm.stdout, tmp_path)
    assert entries[0][1].endswith(f" - {project_version()}-1")
    # Both forms carry the same changes.
    assert [entry[5] for entry in debian] == [entry[2] for entry in entries]


MALFORMED = [
    ("3.0.0 2026-12-16 Bo <bo@example.invalid>\n", "lists no change"),
    ("", "no release"),
    ("3.0.0 16.12.2026 Bo <bo@example.invalid>\n- x\n", ":1: expected 'VERSION"),
    ("3.0.0 2026-02-30 Bo <bo@example.invalid>\n- x\n", ":1: day is out of range"),
    ("3.0.0 2026-12-16 Bo bo@example.invalid\n- x\n", ":1: expected 'VERSION"),
    ("3.0.0 2026-12-16 Bo <bo@example.invalid>\nx\n", ":2: expected a change"),
    ("3.0.0 2026-12-16 Bo <bo@example.invalid>\n  x\n", ":2: expected a change"),
    ("3.0.0 2026-12-16 Bo <bo@example.invalid>\n- x \n", ":2: trailing white space"),
    ("3.0.0 2026-12-16 Bo <bo@example.invalid>\n- " + "x" * 77 + "\n", ":2: longer than 78"),
    ("3.0.0 2026-01-01 Bo <bo@example.invalid>\n- x\n\n3.1.0 2026-02-01 Bo <bo@example.invalid>\n- y\n",
     ":4: releases must be listed newest first"),
    ("3.0.0 2026-02-01 Bo <bo@example.invalid>\n- x\n\n3.0.0 2026-01-01 Bo <bo@example.invalid>\n- y\n",
     ":4: version 3.0.0 is listed twice"),
]


@pytest.mark.parametrize("form", ["deb", "rpm"])
@pytest.mark.parametrize("text, complaint", MALFORMED, ids=[complaint for _, complaint in MALFORMED])
def test_a_malformed_history_is_refused(tmp_path, form, text, complaint):
    source = tmp_path / "changelog"
    source.write_text(text)
    result = generate(form, source)
    assert result.returncode == 1 and result.stdout == ""
    assert complaint in result.stderr, result.stderr
