"""Whether the end-to-end tests left the host's /root, /home and /var/log as they found them.

Every run of a simulated platform writes under its overlays only. Where one did not, what it wrote
lands in one of these places: what the command itself writes on any machine (the marker directory
in a home of an account of the host, root's included, and the command's log with its rotated
copies), or a new entry directly in /home or /var/log (a simulated user's home, a fake's records).
A snapshot holds the name, type, size and modification time of everything in the first, and the
names and types directly in /home and /var/log.

Nothing else is looked at, since the host goes on meanwhile and that must not fail the tests: logs
grow, the host's rotation of its logs makes and drops names that extend a name already in /var/log
(syslog.1, dpkg.log.2.gz), and other programs of the host, the packaging tests' rpm among them,
make files in root's home.
"""

from __future__ import annotations

import dataclasses
import os
import pwd
import stat

import simplatform
from simplatform.platform import MARKER_DIR_NAME

NAMES_WATCHED = ("/home", "/var/log")


@dataclasses.dataclass(frozen=True)
class Entry:
    kind: str
    size: int | None = None  # for what the command writes: its size and modification time
    mtime_ns: int | None = None

    def describe(self) -> str:
        if self.size is None:
            return self.kind
        return f"{self.kind}, {self.size} bytes, modified at {self.mtime_ns / 1e9:.6f}"


@dataclasses.dataclass(frozen=True)
class Snapshot:
    homes: tuple[str, ...]  # the homes whose marker directories are looked at
    entries: dict[str, Entry]


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "directory"), (stat.S_ISREG, "file"), (stat.S_ISLNK, "symbolic link")):
        if test(mode):
            return name
    return f"special file {stat.S_IFMT(mode):o}"


def _lstat(path: str):
    try:
        return os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None


def _names_in(directory: str) -> list[str]:
    try:
        return sorted(os.listdir(directory))
    except (FileNotFoundError, NotADirectoryError):
        return []


def _record_tree(path: str, entries: dict[str, Entry]) -> None:
    """The entry at the path and everything below it, without following links."""
    info = _lstat(path)
    if info is None:
        return
    entries[path] = Entry(_kind(info.st_mode), info.st_size, info.st_mtime_ns)
    if stat.S_ISDIR(info.st_mode):
        for name in _names_in(path):
            _record_tree(os.path.join(path, name), entries)


def host_homes() -> tuple[str, ...]:
    """The home directory of every account of the host, and root's."""
    homes = {entry.pw_dir for entry in pwd.getpwall() if entry.pw_dir.startswith("/")}
    return tuple(sorted(homes | {"/root"}))


def snapshot(homes: tuple[str, ...] | None = None, *, names_watched: tuple[str, ...] = NAMES_WATCHED,
             log_path: str = simplatform.LOG_PATH) -> Snapshot:
    """The host as the tests may change it; `homes` as an earlier snapshot found them (the
    accounts of the host, by default)."""
    homes = host_homes() if homes is None else homes
    entries: dict[str, Entry] = {}
    for directory in names_watched:
        for name in _names_in(directory):
            info = _lstat(os.path.join(directory, name))
            if info is not None:
                entries[os.path.join(directory, name)] = Entry(_kind(info.st_mode))
    for home in homes:
        _record_tree(os.path.join(home, MARKER_DIR_NAME), entries)
    log_dir, log_name = os.path.split(log_path)
    for name in _names_in(log_dir):
        if name.startswith(log_name):
            _record_tree(os.path.join(log_dir, name), entries)
    return Snapshot(homes, entries)


def _rotated(path: str, entries: dict[str, Entry]) -> bool:
    """Whether the name extends that of another entry of its directory as a rotated copy does."""
    directory, name = os.path.split(path)
    return any(name[len(other):][:1] in (".", "-") and name.startswith(other)
               for other in (os.path.basename(known) for known in entries
                             if os.path.dirname(known) == directory and known != path))


def changes(before: Snapshot, after: Snapshot) -> list[str]:
    """What differs between the two snapshots, a line each."""
    lines = []
    for path in sorted(before.entries.keys() | after.entries.keys()):
        old, new = before.entries.get(path), after.entries.get(path)
        if old == new:
            continue
        if old is None:
            if new.size is None and _rotated(path, before.entries):
                continue
            lines.append(f"appeared: {path} ({new.describe()})")
        elif new is None:
            if old.size is None and _rotated(path, after.entries):
                continue
            lines.append(f"gone: {path} (was {old.describe()})")
        else:
            lines.append(f"changed: {path} ({old.describe()}, now {new.describe()})")
    return lines
