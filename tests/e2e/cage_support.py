"""What the end-to-end tests of the marker, the cage and the faults around them share: who runs an
update or query, the entry programs' argument vectors, the records of the marker steps, and the
marker on disk."""

from __future__ import annotations

import dataclasses
import os
import stat
import unicodedata

import expect
import simplatform
from expect import QUERY_DOCUMENT, assert_answer, record

MARKER_DIR_NAME = ".rodereru"
MARKER_NAME = "rodereru_notifications_off"
ENTRY_PROGRAMS = (simplatform.HOST_ENTRY, simplatform.USER_ENTRY)
GATE_ARGV = [simplatform.HELPER, "panel-feature", "QEV"]


def marker_dir_of(home: str) -> str:
    return home + "/" + MARKER_DIR_NAME


def marker_of(home: str) -> str:
    return marker_dir_of(home) + "/" + MARKER_NAME


@dataclasses.dataclass(frozen=True)
class Caller:
    """Who runs an update or query for a hosting account, and how the cage is entered for it."""
    label: str
    options: dict  # run options for Platform.run
    id_args: tuple[str, ...]  # how the account is named on the command line
    uid: int  # the caller's real uid

    @property
    def host_root(self) -> bool:
        return self.uid == 0

    @property
    def entry(self) -> str:
        return simplatform.HOST_ENTRY if self.host_root else simplatform.USER_ENTRY

    def entry_argv(self, login: str, words: list[str]) -> list[str]:
        """The exact argument vector the entry program is started with."""
        if self.host_root:
            return [simplatform.HOST_ENTRY, login, *words]
        return [simplatform.USER_ENTRY, *words]

    def entry_request(self, login: str, words: list[str]) -> list[str]:
        """The arguments after the program name, as a fake's answer is keyed."""
        return self.entry_argv(login, words)[1:]


def root_for(uid: int) -> Caller:
    return Caller("root", {}, ("--id", str(uid)), 0)


def user_itself(name: str, uid: int) -> Caller:
    return Caller(name, {"user": name}, (), uid)


# alice (uid 1001, home /home/alice) as named by root of the host, and as herself.
ALICE_CALLERS = [root_for(1001), user_itself("alice", 1001)]
ALICE_HOME = "/home/alice"


def prepare_log_for(platform, caller: Caller) -> None:
    """A hosting user cannot create the log: give them one they may append to, once."""
    if not caller.host_root and not platform.exists(simplatform.LOG_PATH):
        expect.open_log_to_everyone(platform)


def run_update(platform, caller: Caller, notify: str, **options):
    prepare_log_for(platform, caller)
    return platform.run(["--json", *caller.id_args, "--notifyUser", notify], **caller.options, **options)


def run_query(platform, caller: Caller, **options):
    prepare_log_for(platform, caller)
    return platform.run(["--json", *caller.id_args], **caller.options, **options)


def all_calls(platform) -> list[tuple[int, list[str]]]:
    """Every run of a platform program: the calling uid and the decoded argument vector."""
    return [(call.uid, [os.fsdecode(arg) for arg in call.argv]) for call in platform.calls()]


def entry_calls(platform) -> list[tuple[int, list[str]]]:
    return [(uid, argv) for uid, argv in all_calls(platform) if argv[0] in ENTRY_PROGRAMS]


def gate_then(caller: Caller, *entry_argvs: list[str]) -> list[tuple[int, list[str]]]:
    """The feature gate's question, then the given entry program runs, all as the caller."""
    return [(caller.uid, GATE_ARGV)] + [(caller.uid, argv) for argv in entry_argvs]


def shown(text: str) -> bytes:
    """A display value as a log record writes it: unquoted, with line breaks and other control
    characters escaped so that the record stays one line."""
    out = []
    for char in text:
        short = {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}.get(char)
        if short is not None:
            out.append(short)
        elif unicodedata.category(char) == "Cc" or char in expect.BREAKS_DISPLAY:
            out.append(f"\\u{{{ord(char):x}}}")
        else:
            out.append(char)
    return "".join(out).encode()


def creating_marker(uid: int, name: str) -> bytes:
    return record("INFO", f'creating opt-out marker uid={uid} username="{name}"')


def removing_marker(uid: int, name: str) -> bytes:
    return record("INFO", f'removing opt-out marker uid={uid} username="{name}"')


def pendrel_failed(stderr_text: str) -> bytes:
    return record("ERROR", b"pendrel command failed error=" + shown(stderr_text))


def update_failed(uid: int, failure: str) -> bytes:
    return expect.update_failed(uid, shown(failure))


def update_records(uid: int, notify: bool, *middle: bytes) -> list[bytes]:
    """A successful update: request, choice, the marker step's own records, done."""
    return [expect.processing_request(uid, 0), expect.setting_preference(uid, notify), *middle,
            expect.preference_updated(uid, notify)]


def caller_records(caller: Caller, target: int, notify: bool, *middle: bytes,
                   failure: str | None = None) -> list[bytes]:
    head = [expect.processing_request(target, caller.uid), expect.setting_preference(target, notify),
            *middle]
    if failure is None:
        return head + [expect.preference_updated(target, notify)]
    return head + [update_failed(target, failure)]


def query_notify_user(result) -> bool:
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    return match.group(2) == b"true"


def tree(platform, path: str) -> dict[str, tuple]:
    """What the simulated system holds under a directory: each entry's kind, owner, and link
    target or file content, keyed by its path below the directory."""
    base = platform.upper(path)
    found = {}
    for directory, dirs, files in os.walk(base):
        for name in dirs + files:
            full = os.path.join(directory, name)
            info = os.lstat(full)
            if stat.S_ISLNK(info.st_mode):
                detail = os.readlink(full)
            elif stat.S_ISREG(info.st_mode):
                with open(full, "rb") as file:
                    detail = file.read()
            else:
                detail = None
            found[os.path.relpath(full, base)] = (stat.S_IFMT(info.st_mode), info.st_uid, info.st_gid,
                                                 detail)
    return found


def assert_marker_made_by(platform, home: str, uid: int, gid: int) -> None:
    """The marker directory and an empty regular marker exist, both made by the user."""
    directory = os.lstat(platform.upper(marker_dir_of(home)))
    marker = os.lstat(platform.upper(marker_of(home)))
    assert stat.S_ISDIR(directory.st_mode)
    assert stat.S_ISREG(marker.st_mode) and marker.st_size == 0
    assert (directory.st_uid, directory.st_gid) == (uid, gid)
    assert (marker.st_uid, marker.st_gid) == (uid, gid)


def mkdir_words(home: str) -> list[str]:
    return ["mkdir", "-p", marker_dir_of(home)]


def touch_words(home: str) -> list[str]:
    return ["touch", marker_of(home)]


def rm_words(home: str) -> list[str]:
    return ["rm", "-f", marker_of(home)]


def record_descriptors(platform, log_path: str, recorder_path: str) -> str:
    """Installs a recorder of inherited descriptors (see recorder_source) with an empty log, and
    returns the wrapper line that runs it (for Platform.wrap_programs)."""
    platform.write_file(log_path, b"", mode=0o666)
    platform.write_file(recorder_path, recorder_source(log_path), mode=0o644)
    return f'/usr/bin/python3 -I -S {recorder_path} "$0" || exit 70'


def recorder_source(log_path: str) -> str:
    """A Python program that appends the descriptors it inherited, as JSON, to log_path. Run in a
    child of a wrapper shell before the fake proper, it sees exactly what the command handed to
    the program (the shell's own script descriptor is close-on-exec)."""
    return f"""\
import json, os, sys
fds = {{}}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the descriptor that read the directory, closed again by now
with open({log_path!r}, "a") as out:
    out.write(json.dumps({{"program": sys.argv[1], "fds": fds}}) + "\\n")
"""
