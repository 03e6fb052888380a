"""The simulated hosting platform itself: its fakes, their call log, the accounts, and that the
host stays untouched. Runs without the command under test."""

from __future__ import annotations

import hashlib
import os
import uuid
from pathlib import Path

import pytest

import host_support
import simplatform
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY


@pytest.fixture
def bare_platform(platform_ready):
    with simplatform.Platform() as simulated:
        simplatform.add_example_accounts(simulated)
        yield simulated


ODD_ARGUMENTS = ["", "two words", "line\nfeed", "%s%d", "quote ' and \" and \\", "-n",
                 "\u00e9\u4e2d", b"\xff\xfe invalid"]


def test_call_log_gives_back_every_argument_and_the_caller(bare_platform):
    result = bare_platform.run_program([HELPER, *ODD_ARGUMENTS], user="alice")
    assert result.status == 64  # no answer configured for this request
    calls = bare_platform.calls()
    assert len(calls) == 1
    assert calls[0].uid == 1001
    assert calls[0].argv == [HELPER.encode()] + [
        arg if isinstance(arg, bytes) else arg.encode() for arg in ODD_ARGUMENTS]


def test_call_log_without_procfs(bare_platform):
    result = bare_platform.run_program([CONFIGS_READER, "notification_allowed"], user="bob",
                                       setup="mount -t tmpfs tmpfs /proc")
    assert result.status == 0
    assert [(call.uid, call.args()) for call in bare_platform.calls()] == [(1002, ["notification_allowed"])]


def test_default_answers(bare_platform):
    answers = {
        (HELPER, "panel-feature", "QEV"): b"true\n",
        (HELPER, "admins"): b'["root"]\n',
        (HELPER, "user-info-sys", "1001"): b'{"users": [{"reseller": "res1", "login": "alice"}]}\n',
        (HELPER, "user-info-sys", "1003"): b'{"users": [{"reseller": "root", "login": "carol"}]}\n',
        (CONFIGS_READER, "notification_allowed"): b'{"notification_allowed":true}\n',
    }
    for argv, stdout in answers.items():
        result = bare_platform.run_program(list(argv))
        assert (result.stdout, result.stderr, result.status) == (stdout, b"", 0), argv


def test_answers_by_uid_then_request_then_default(bare_platform):
    reader = [CONFIGS_READER, "notification_allowed"]
    bare_platform.set_answer(CONFIGS_READER, None, stdout="default\n")
    bare_platform.set_answer(CONFIGS_READER, ["notification_allowed"], stdout=b"\x00\xff'%\\\n",
                             stderr=b"warn\n", status=3)
    bare_platform.set_answer(CONFIGS_READER, ["notification_allowed"], uid=1001, stdout="alice\n")
    assert bare_platform.run_program(reader, user="alice").stdout == b"alice\n"
    bob = bare_platform.run_program(reader, user="bob")
    assert (bob.stdout, bob.stderr, bob.status) == (b"\x00\xff'%\\\n", b"warn\n", 3)
    assert bare_platform.run_program([CONFIGS_READER, "other"]).stdout == b"default\n"
    bare_platform.clear_answer(CONFIGS_READER, ["notification_allowed"])
    assert bare_platform.run_program(reader, user="bob").stdout == b"default\n"


def test_answers_for_requests_holding_slashes_and_percent_signs(bare_platform):
    touch = ["alice", "touch", "/home/alice/.rodereru/x"]
    bare_platform.set_answer(HOST_ENTRY, touch, stderr="touch failed\n", status=1)
    bare_platform.set_answer(HELPER, ["100%", "a/b"], stdout="odd\n")
    failed = bare_platform.run_program([HOST_ENTRY, *touch])
    assert (failed.stderr, failed.status) == (b"touch failed\n", 1)
    made = bare_platform.run_program([HOST_ENTRY, "alice", "mkdir", "-p", "/home/alice/.rodereru"])
    assert made.status == 0
    assert bare_platform.upper("/home/alice/.rodereru").is_dir()
    assert bare_platform.run_program([HELPER, "100%", "a/b"]).stdout == b"odd\n"
    assert bare_platform.run_program([HELPER, "100%25", "a%2Fb"]).status == 64


def test_an_answer_can_end_by_a_signal(bare_platform):
    bare_platform.set_answer(HELPER, ["admins"], stdout="partial", signal="KILL")
    result = bare_platform.run_program([HELPER, "admins"])
    assert (result.stdout, result.status) == (b"partial", -9)


def test_host_entry_runs_the_command_as_the_user_in_their_home(bare_platform):
    result = bare_platform.run_program(
        [HOST_ENTRY, "alice", "sh", "-c", 'id -u; id -g; id -G; pwd; echo "$HOME $USER"'])
    assert result.stdout == b"1001\n1001\n1001\n/home/alice\n/home/alice alice\n"
    assert result.status == 0
    failed = bare_platform.run_program([HOST_ENTRY, "alice", "sh", "-c", "echo oops >&2; exit 7"])
    assert (failed.stderr, failed.status) == (b"oops\n", 7)


def test_user_entry_runs_the_command_as_the_caller(bare_platform):
    result = bare_platform.run_program([USER_ENTRY, "id", "-u"], user="bob")
    assert (result.stdout, result.status) == (b"1002\n", 0)


@pytest.mark.parametrize("program", [HOST_ENTRY, USER_ENTRY])
def test_entry_programs_can_be_replaced_or_removed(bare_platform, program):
    bare_platform.set_answer(program, None, stderr=b"caf\xc3 broken\n", status=1)
    words = ["alice", "touch", "/home/alice/x"] if program == HOST_ENTRY else ["touch", "/home/alice/x"]
    result = bare_platform.run_program([program, *words], user=None if program == HOST_ENTRY else "alice")
    assert (result.stderr, result.status) == (b"caf\xc3 broken\n", 1)
    assert not bare_platform.exists("/home/alice/x")
    bare_platform.remove_program(program)
    assert not bare_platform.exists(program)
    gone = bare_platform.run_program(["/bin/sh", "-c", f'test -e {program} || echo missing'])
    assert gone.stdout == b"missing\n"


def test_accounts_and_their_homes(bare_platform):
    result = bare_platform.run_program(["getent", "passwd", "alice", "res1"])
    assert result.stdout == (b"alice:x:1001:1001::/home/alice:/bin/sh\n"
                             b"res1:x:1100:1100::/home/res1:/bin/sh\n")
    home = bare_platform.upper("/home/alice").stat()
    assert (home.st_uid, home.st_gid) == (1001, 1001)
    with pytest.raises(simplatform.PlatformError):
        bare_platform.add_user("alice", 1500)
    with pytest.raises(simplatform.PlatformError):
        bare_platform.add_user("erin", 1001)


def test_a_hosting_user_cannot_write_under_var_log(bare_platform):
    result = bare_platform.run_program(["/bin/sh", "-c", "echo x >>/var/log/rod-ereru3.log"], user="alice")
    assert result.status != 0
    assert not bare_platform.exists(simplatform.LOG_PATH)


def _digest(path: str) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def test_the_host_stays_untouched_and_everything_is_removed(platform_ready):
    watched = ["/etc/passwd", "/etc/group"]
    before = {path: _digest(path) for path in watched}
    absent = [simplatform.LOG_PATH, simplatform.HELPER, simplatform.HOST_ENTRY, "/home/alice",
              "/etc/sysconfig/rodereru.config"]
    assert not any(os.path.lexists(path) for path in absent), "the host has files the suite fakes"
    # Root's home is written too, as the cage program does when root opts itself out. A name of
    # its own: the host may hold what earlier runs of other builds left there.
    in_root_home = f"/root/.simplatform-{uuid.uuid4().hex}/x"
    with simplatform.Platform() as simulated:
        simplatform.add_example_accounts(simulated)
        simplatform.add_example_notifier_files(simulated)
        script = ("echo x >>/var/log/rod-ereru3.log; echo 'z:x:9:9::/:/bin/sh' >>/etc/passwd; "
                  "mkdir -p /home/alice/.rodereru; test -x /sbin/vozadev_ozavu_vova; "
                  f"mkdir {os.path.dirname(in_root_home)} && echo y >{in_root_home}")
        assert simulated.run_program(["/bin/sh", "-c", script]).status == 0
        root = simulated.root
        assert simulated.log_bytes() == b"x\n"
        assert simulated.read_file(in_root_home) == b"y\n"
    assert not root.exists()
    assert {path: _digest(path) for path in watched} == before
    assert not any(os.path.lexists(path) for path in [*absent, os.path.dirname(in_root_home)])


# --- the check that the suite left the host alone (conftest.py) ------------------------------------

def _marker_made(tree: Path) -> None:
    (tree / "root" / ".rodereru").mkdir()
    (tree / "root" / ".rodereru" / "rodereru_notifications_off").touch()


def _marker_touched(tree: Path) -> None:
    os.utime(tree / "home" / "user" / ".rodereru" / "rodereru_notifications_off", ns=(1, 1))


def _log_grown(tree: Path) -> None:
    with open(tree / "log" / "rod-ereru3.log", "ab") as log:
        log.write(b"record\n")


def _rotated_by_the_host(tree: Path) -> None:
    (tree / "log" / "syslog.2.gz").unlink()
    (tree / "log" / "syslog").rename(tree / "log" / "syslog.1")
    (tree / "log" / "syslog").touch()


HOST_CHANGES = [
    # (case, what changes in a host laid out as /root, /home/user and /var/log, what the check says)
    ("nothing", lambda tree: None, []),
    ("a marker in root's home", _marker_made,
     ["appeared: {tree}/root/.rodereru (directory",
      "appeared: {tree}/root/.rodereru/rodereru_notifications_off (file"]),
    ("a user's marker touched", _marker_touched,
     ["changed: {tree}/home/user/.rodereru/rodereru_notifications_off (file"]),
    ("the command's log grown", _log_grown, ["changed: {tree}/log/rod-ereru3.log (file, 0 bytes"]),
    ("the command's log rotated", lambda tree: (tree / "log" / "rod-ereru3.log.1").touch(),
     ["appeared: {tree}/log/rod-ereru3.log.1 (file"]),
    ("a simulated user's home", lambda tree: (tree / "home" / "alice").mkdir(),
     ["appeared: {tree}/home/alice (directory)"]),
    ("a fake's records", lambda tree: (tree / "log" / "simplatform-calls").touch(),
     ["appeared: {tree}/log/simplatform-calls (file)"]),
    # The host's own activity: its logs grow and rotate, its programs make files in root's home,
    # its users' files change.
    ("another log grown", lambda tree: (tree / "log" / "syslog").write_bytes(b"more\n"), []),
    ("another log rotated", _rotated_by_the_host, []),
    ("another file in root's home", lambda tree: (tree / "root" / ".rpmdb").mkdir(), []),
    ("a file in a user's directory", lambda tree: (tree / "home" / "user" / "cache" / "x").touch(), []),
]


@pytest.mark.parametrize("case, change, said", HOST_CHANGES, ids=[case for case, *_ in HOST_CHANGES])
def test_the_host_check_sees_what_the_suite_could_write_there_and_nothing_else(tmp_path, case, change, said):
    for directory in ("root", "home/user/.rodereru", "home/user/cache", "log"):
        (tmp_path / directory).mkdir(parents=True)
    for name in ("root/.profile", "home/user/.rodereru/rodereru_notifications_off", "log/rod-ereru3.log",
                 "log/syslog", "log/syslog.2.gz"):
        (tmp_path / name).touch()
    options = {"names_watched": (str(tmp_path / "home"), str(tmp_path / "log")),
               "log_path": str(tmp_path / "log" / "rod-ereru3.log")}
    before = host_support.snapshot((str(tmp_path / "root"), str(tmp_path / "home" / "user")), **options)
    change(tmp_path)
    lines = host_support.changes(before, host_support.snapshot(before.homes, **options))
    expected = [line.format(tree=tmp_path) for line in said]
    assert len(lines) == len(expected), lines
    assert all(line.startswith(start) for line, start in zip(lines, expected)), lines
