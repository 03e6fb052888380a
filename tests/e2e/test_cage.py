"""Commands run as the user inside the user's cage: which entry program is started and how, how
its failures become the answer and the log records, and which descriptors its children see."""

from __future__ import annotations

import json
import os
import stat

import pytest

import expect
import simplatform
from cage_support import (ALICE_CALLERS, ALICE_HOME, Caller, all_calls, assert_marker_made_by,
                          caller_records, creating_marker, gate_then, marker_dir_of, marker_of,
                          mkdir_words, pendrel_failed, record_descriptors, removing_marker,
                          rm_words, root_for, run_update, touch_words, user_itself)
from expect import UPDATE_DOCUMENT, assert_answer, assert_log, error_document
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY, fakes

CALLERS_BY_LABEL = {caller.label: caller for caller in ALICE_CALLERS}
by_label = pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)


def expected_failure(caller: Caller, notify: bool, failure: str, *, logged_by_cage: str | None = None):
    """The records of an update whose marker step fails: the step's own event, the cage's event
    280 when the command ran and failed, then event 348."""
    step = removing_marker(1001, "alice") if notify else creating_marker(1001, "alice")
    middle = [step] if logged_by_cage is None else [step, pendrel_failed(logged_by_cage)]
    return caller_records(caller, 1001, notify, *middle, failure=failure)


# --- commands that fail inside the cage ----------------------------------------------------------

BIG = 200_000  # well beyond a pipe's buffer, so both streams must be drained while the child runs

FAILING_ANSWERS = [
    # (case, the entry program's answer, the standard error text it yields)
    ("stderr text and status 1", {"stderr": "mkdir: cannot create directory: Read-only file system\n",
                                  "status": 1},
     "mkdir: cannot create directory: Read-only file system\n"),
    ("empty stderr", {"status": 1}, ""),
    ("stderr without a final line feed", {"stderr": "no line feed", "status": 3}, "no line feed"),
    ("standard output is ignored", {"stdout": "only on stdout\n", "stderr": "on stderr\n", "status": 2},
     "on stderr\n"),
    ("only standard output", {"stdout": "only on stdout\n", "status": 1}, ""),
    ("status 255", {"stderr": "x", "status": 255}, "x"),
    ("invalid UTF-8: single bad bytes", {"stderr": b"bad \xff\xfe byte\n", "status": 1},
     "bad \ufffd\ufffd byte\n"),
    ("invalid UTF-8: a cut sequence inside", {"stderr": b"\xe2\x82!", "status": 1}, "\ufffd!"),
    ("invalid UTF-8: a cut sequence at the end", {"stderr": b"caf\xc3", "status": 1}, "caf\ufffd"),
    ("invalid UTF-8: an encoded surrogate", {"stderr": b"\xed\xa0\x80.", "status": 1},
     "\ufffd\ufffd\ufffd."),
    ("valid non-ASCII, quotes and control characters",
     {"stderr": 'caf\u00e9 "q" back\\slash\ttab\r\x1b[31m\x00\n', "status": 1},
     'caf\u00e9 "q" back\\slash\ttab\r\x1b[31m\x00\n'),
    ("a large standard error", {"stdout": "o" * BIG, "stderr": "e" * BIG, "status": 1}, "e" * BIG),
    ("killed by SIGKILL after writing", {"stderr": "dying\n", "signal": "KILL"}, "dying\n"),
    ("killed by SIGTERM, nothing written", {"signal": "TERM"}, ""),
]


@by_label
@pytest.mark.parametrize("case, answer, stderr_text", FAILING_ANSWERS,
                         ids=[case for case, *_ in FAILING_ANSWERS])
def test_a_failing_mkdir_fails_the_update_and_touch_does_not_run(platform, caller, case, answer,
                                                                stderr_text):
    platform.set_answer(caller.entry, caller.entry_request("alice", mkdir_words(ALICE_HOME)), **answer)
    result = run_update(platform, caller, "false")
    failure = "pendrel command failed: " + stderr_text
    assert_answer(result, error_document("error: " + failure), status=0)
    assert json.loads(result.stdout)["result"] == "error: " + failure
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", mkdir_words(ALICE_HOME)))
    assert_log(platform.log_bytes(), expected_failure(caller, False, failure, logged_by_cage=stderr_text))
    assert not platform.exists(marker_dir_of(ALICE_HOME))


def _fail_touch(platform, caller):
    platform.set_answer(caller.entry, caller.entry_request("alice", touch_words(ALICE_HOME)),
                        stderr="touch: failed\n", status=1)


def _fail_rm(platform, caller):
    platform.create_marker("alice")
    platform.set_answer(caller.entry, caller.entry_request("alice", rm_words(ALICE_HOME)),
                        stderr="rm: failed\n", status=1)


@by_label
def test_a_failing_touch_leaves_the_directory_that_mkdir_made(platform, caller):
    _fail_touch(platform, caller)
    result = run_update(platform, caller, "false")
    failure = "pendrel command failed: touch: failed\n"
    assert_answer(result, error_document("error: " + failure), status=0)
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", mkdir_words(ALICE_HOME)),
                                            caller.entry_argv("alice", touch_words(ALICE_HOME)))
    assert_log(platform.log_bytes(),
               expected_failure(caller, False, failure, logged_by_cage="touch: failed\n"))
    # Nothing is undone: the real mkdir ran as alice.
    directory = os.lstat(platform.upper(marker_dir_of(ALICE_HOME)))
    assert stat.S_ISDIR(directory.st_mode) and directory.st_uid == 1001
    assert not platform.exists(marker_of(ALICE_HOME))


@by_label
def test_a_failing_rm_leaves_the_marker(platform, caller):
    _fail_rm(platform, caller)
    result = run_update(platform, caller, "true")
    failure = "pendrel command failed: rm: failed\n"
    assert_answer(result, error_document("error: " + failure), status=0)
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", rm_words(ALICE_HOME)))
    assert_log(platform.log_bytes(), expected_failure(caller, True, failure, logged_by_cage="rm: failed\n"))
    assert platform.has_marker("alice")


@pytest.mark.parametrize("asker", ["root", "dave"])
def test_a_real_command_failing_in_the_cage_reports_its_own_stderr(platform, asker):
    # dave may not create anything in his root-owned home, so the real mkdir fails as him.
    platform.add_user("dave", 1004, reseller="root", create_home=False)
    platform.make_dir("/home/dave", owner=(0, 0))
    caller = root_for(1004) if asker == "root" else user_itself("dave", 1004)
    result = run_update(platform, caller, "false")
    stderr_text = "mkdir: cannot create directory '/home/dave/.rodereru': Permission denied\n"
    failure = "pendrel command failed: " + stderr_text
    assert_answer(result, error_document("error: " + failure), status=0)
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("dave", mkdir_words("/home/dave")))
    assert_log(platform.log_bytes(), caller_records(caller, 1004, False, creating_marker(1004, "dave"),
                                                    pendrel_failed(stderr_text), failure=failure))


@by_label
def test_output_of_a_successful_command_is_dropped(platform, caller):
    for words in (mkdir_words(ALICE_HOME), touch_words(ALICE_HOME)):
        # The fake answers in place of running the command: much output on both streams, status 0.
        platform.set_answer(caller.entry, caller.entry_request("alice", words),
                            stdout="o" * BIG, stderr="e" * BIG, status=0)
    result = run_update(platform, caller, "false")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert_log(platform.log_bytes(), caller_records(caller, 1001, False, creating_marker(1001, "alice")))
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", mkdir_words(ALICE_HOME)),
                                            caller.entry_argv("alice", touch_words(ALICE_HOME)))


# --- the entry programs themselves -----------------------------------------------------------------

ELSEWHERE = "/usr/lib/e2e-cage"
HIDDEN = "/usr/lib/e2e-cage-root-only"


def _remove(program):
    return lambda platform: platform.remove_program(program)


def _chmod(program, mode):
    def prepare(platform):
        os.chmod(platform.upper(program), mode)
    return prepare


def _replace_by_link(target: str, *, install_at: str | None = None):
    """USER_ENTRY becomes a symbolic link to target; the fake is moved to install_at if given."""
    def prepare(platform):
        if install_at is not None:
            platform.install_program(install_at, fakes.fake_script(USER_ENTRY))
        platform.remove_program(USER_ENTRY)
        os.symlink(target, platform.upper(USER_ENTRY))
    return prepare


def _behind_unsearchable_directory(platform):
    platform.make_dir(HIDDEN, mode=0o700)
    _replace_by_link(f"{HIDDEN}/zorudiz_iroda", install_at=f"{HIDDEN}/zorudiz_iroda")(platform)


def _a_directory(platform):
    platform.remove_program(USER_ENTRY)
    platform.make_dir(USER_ENTRY, mode=0o755)


NOT_FOUND = "zorudiz_iroda not found in PATH"
USER_ENTRY_DENIED = "failed to run /usr/bin/zorudiz_iroda: Permission denied (os error 13)"
HOST_ENTRY_MISSING = "failed to run /sbin/vozadev_ozavu_vova: No such file or directory (os error 2)"
HOST_ENTRY_DENIED = "failed to run /sbin/vozadev_ozavu_vova: Permission denied (os error 13)"

ENTRY_PROGRAM_CASES = [
    # (case, caller, preparation, failure text or None when the update works)
    ("zorudiz_iroda missing", "alice", _remove(USER_ENTRY), NOT_FOUND),
    ("zorudiz_iroda a dangling symbolic link", "alice", _replace_by_link(f"{ELSEWHERE}/nothing"),
     NOT_FOUND),
    ("zorudiz_iroda behind a directory the user may not search", "alice",
     _behind_unsearchable_directory, NOT_FOUND),
    ("zorudiz_iroda a symbolic link to an existing file", "alice",
     _replace_by_link(f"{ELSEWHERE}/zorudiz_iroda", install_at=f"{ELSEWHERE}/zorudiz_iroda"), None),
    ("zorudiz_iroda a relative symbolic link to an existing file", "alice",
     _replace_by_link("../lib/e2e-cage/zorudiz_iroda", install_at=f"{ELSEWHERE}/zorudiz_iroda"), None),
    ("zorudiz_iroda not executable", "alice", _chmod(USER_ENTRY, 0o644), USER_ENTRY_DENIED),
    ("zorudiz_iroda a directory", "alice", _a_directory, USER_ENTRY_DENIED),
    ("vozadev_ozavu_vova missing, for a hosting user", "alice", _remove(HOST_ENTRY), None),
    ("vozadev_ozavu_vova missing", "root", _remove(HOST_ENTRY), HOST_ENTRY_MISSING),
    ("vozadev_ozavu_vova not executable", "root", _chmod(HOST_ENTRY, 0o644), HOST_ENTRY_DENIED),
    ("zorudiz_iroda missing, for root of the host", "root", _remove(USER_ENTRY), None),
]


@pytest.mark.parametrize("notify", [False, True], ids=["opt out", "opt in"])
@pytest.mark.parametrize("case, caller_label, prepare, failure", ENTRY_PROGRAM_CASES,
                         ids=[case for case, *_ in ENTRY_PROGRAM_CASES])
def test_entry_program_choice_and_availability(platform, notify, case, caller_label, prepare, failure):
    caller = CALLERS_BY_LABEL[caller_label]
    if notify:
        platform.create_marker("alice")
    prepare(platform)
    result = run_update(platform, caller, "true" if notify else "false")
    if failure is None:
        assert_answer(result, UPDATE_DOCUMENT, status=0)
        words = [rm_words(ALICE_HOME)] if notify else [mkdir_words(ALICE_HOME), touch_words(ALICE_HOME)]
        assert all_calls(platform) == gate_then(caller, *[caller.entry_argv("alice", w) for w in words])
        step = removing_marker(1001, "alice") if notify else creating_marker(1001, "alice")
        assert_log(platform.log_bytes(), caller_records(caller, 1001, notify, step))
        if notify:
            assert not platform.exists(marker_of(ALICE_HOME))
        else:
            assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
    else:
        assert_answer(result, error_document("error: " + failure), status=0)
        # Nothing ran, and the cage step logged nothing of its own (no event 280).
        assert all_calls(platform) == gate_then(caller)
        assert_log(platform.log_bytes(), expected_failure(caller, notify, failure))
        assert platform.has_marker("alice") == notify
        if not notify:
            assert not platform.exists(marker_dir_of(ALICE_HOME))


# --- descriptors the children see ------------------------------------------------------------------

FD_LOG = "/var/log/e2e-cage-fds"
FD_RECORDER = "/usr/share/e2e-cage/record-fds"

DESCRIPTOR_CASES = [
    # (case, caller, arguments after --json and the id, marker before, programs expected to run)
    ("root queries", "root", [], False, [HELPER, HELPER, HELPER]),
    ("root opts out", "root", ["--notifyUser", "false"], False, [HELPER, HOST_ENTRY, HOST_ENTRY]),
    ("root opts in", "root", ["--notifyUser", "true"], True, [HELPER, HOST_ENTRY]),
    ("alice queries", "alice", [], False, [HELPER, CONFIGS_READER]),
    ("alice opts out", "alice", ["--notifyUser", "false"], False, [HELPER, USER_ENTRY, USER_ENTRY]),
    ("alice opts in", "alice", ["--notifyUser", "true"], True, [HELPER, USER_ENTRY]),
]


@pytest.mark.parametrize("case, caller_label, args, marker, programs", DESCRIPTOR_CASES,
                         ids=[case for case, *_ in DESCRIPTOR_CASES])
def test_children_see_only_the_standard_descriptors(platform, case, caller_label, args, marker, programs):
    caller = CALLERS_BY_LABEL[caller_label]
    if marker:
        platform.create_marker("alice")
    platform.wrap_programs(record_descriptors(platform, FD_LOG, FD_RECORDER))
    if not caller.host_root:
        expect.open_log_to_everyone(platform)
    result = platform.run(["--json", *caller.id_args, *args], **caller.options)
    assert result.status == 0 and result.stderr == b""
    assert json.loads(result.stdout)["result"] == "success"
    # The log was open while the children ran.
    assert platform.log_bytes()
    seen = [json.loads(line) for line in platform.read_file(FD_LOG).splitlines()]
    assert sorted(entry["program"] for entry in seen) == sorted(programs)
    assert [argv[0] for _, argv in all_calls(platform)] == [entry["program"] for entry in seen]
    for entry in seen:
        fds = entry["fds"]
        assert sorted(fds, key=int) == ["0", "1", "2"], entry
        assert fds["0"] == "/dev/null", entry
        assert fds["1"].startswith("pipe:") and fds["2"].startswith("pipe:"), entry
        assert simplatform.LOG_PATH not in fds.values(), entry
