#!/usr/bin/python3
"""Writes the release history in docs/changelog as a Debian changelog or an RPM %changelog.

    changelog.py deb [--source FILE] [--package NAME] [--distribution NAME] [--revision REV]
    changelog.py rpm [--source FILE] [--release REL]

The source holds releases, newest first: a header line "VERSION YYYY-MM-DD NAME <EMAIL>", then
changes starting with "- " and continued on lines indented by two blanks. Lines starting with
"#" are comments; blank lines separate releases. A malformed source is refused with its line
number, so that a package is never built with a half-read history.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1] / "docs" / "changelog"
PACKAGE = "vornel-zeradirerezer"
# The Debian form indents changes two columns deeper than the source; 78 keeps it within 80.
MAX_CHANGE_LINE = 78

_HEADER = re.compile(r"(?P<version>[0-9][0-9A-Za-z.+~]*) (?P<date>\d{4}-\d{2}-\d{2}) "
                     r"(?P<author>[^<>\s][^<>]*? <[^<>\s@]+@[^<>\s@]+>)")


class ChangelogError(ValueError):
    pass


@dataclasses.dataclass
class Release:
    version: str
    date: datetime.date
    author: str
    changes: list[list[str]]  # each change as its lines, without the "- " or the indentation


def parse(text: str, name: str = "changelog") -> list[Release]:
    releases: list[Release] = []
    current: Release | None = None
    for number, line in enumerate(text.splitlines(), start=1):
        where = f"{name}:{number}"
        if line.startswith("#"):
            continue
        if not line.strip():
            current = None
            continue
        if line != line.rstrip():
            raise ChangelogError(f"{where}: trailing white space")
        if current is not None and len(line) > MAX_CHANGE_LINE:
            raise ChangelogError(f"{where}: longer than {MAX_CHANGE_LINE} characters")
        if current is None:
            match = _HEADER.fullmatch(line)
            if not match:
                raise ChangelogError(f"{where}: expected 'VERSION YYYY-MM-DD NAME <EMAIL>'")
            try:
                date = datetime.date.fromisoformat(match["date"])
            except ValueError as error:
                raise ChangelogError(f"{where}: {error}") from None
            if releases and date > releases[-1].date:
                raise ChangelogError(f"{where}: releases must be listed newest first")
            if any(release.version == match["version"] for release in releases):
                raise ChangelogError(f"{where}: version {match['version']} is listed twice")
            current = Release(match["version"], date, match["author"], [])
            releases.append(current)
        elif line.startswith("- ") and line[2:].strip():
            current.changes.append([line[2:]])
        elif line.startswith("  ") and line[2:].strip() and current.changes:
            current.changes[-1].append(line[2:].strip())
        else:
            raise ChangelogError(f"{where}: expected a change ('- ') or its continuation ('  ')")
    if not releases:
        raise ChangelogError(f"{name}: no release")
    for release in releases:
        if not release.changes:
            raise ChangelogError(f"{name}: release {release.version} lists no change")
    return releases


def _time_of(date: datetime.date) -> datetime.datetime:
    # The source keeps days only; noon UTC keeps the day the same in every time zone's reading.
    return datetime.datetime.combine(date, datetime.time(12), tzinfo=datetime.timezone.utc)


def _english_date(moment: datetime.datetime, layout: str) -> str:
    # strftime names days and months in the current locale; both formats want English.
    days = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    return layout.format(day=days[moment.weekday()], month=months[moment.month - 1], m=moment)


def debian(releases: list[Release], package: str, distribution: str, revision: str | None) -> str:
    blocks = []
    for release in releases:
        version = f"{release.version}-{revision}" if revision else release.version
        lines = [f"{package} ({version}) {distribution}; urgency=medium", ""]
        for change in release.changes:
            lines.append(f"  * {change[0]}")
            lines += [f"    {more}" for more in change[1:]]
        stamp = _english_date(_time_of(release.date),
                              "{day}, {m.day:02d} {month} {m.year} {m:%H:%M:%S} +0000")
        lines += ["", f" -- {release.author}  {stamp}"]
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(blocks)


def rpm(releases: list[Release], release_number: str) -> str:
    # A % in a spec file starts a macro; %% is a literal one.
    def escaped(text: str) -> str:
        return text.replace("%", "%%")

    blocks = []
    for release in releases:
        stamp = _english_date(_time_of(release.date), "{day} {month} {m.day:02d} {m.year}")
        lines = [f"* {stamp} {escaped(release.author)} - {release.version}-{release_number}"]
        for change in release.changes:
            lines.append(f"- {escaped(change[0])}")
            lines += [f"  {escaped(more)}" for more in change[1:]]
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(blocks)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("form", choices=("deb", "rpm"))
    parser.add_argument("--source", type=Path, default=SOURCE)
    parser.add_argument("--package", default=PACKAGE, help="Debian source package name")
    parser.add_argument("--distribution", default="stable", help="Debian distribution field")
    parser.add_argument("--revision", default=None, help="Debian revision appended to each version")
    parser.add_argument("--release", default="1", help="RPM release of each version")
    options = parser.parse_args(argv)
    try:
        releases = parse(options.source.read_text(encoding="utf-8"), str(options.source))
    except (OSError, UnicodeDecodeError, ChangelogError) as error:
        print(f"changelog.py: {error}", file=sys.stderr)
        return 1
    if options.form == "deb":
        sys.stdout.write(debian(releases, options.package, options.distribution, options.revision))
    else:
        sys.stdout.write(rpm(releases, options.release))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
