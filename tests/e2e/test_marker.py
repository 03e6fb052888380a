"""The opt-out marker end to end: queries read it, updates create and remove it by commands run
as the user inside the user's cage. Asserts the marker on disk, the answer, the exit status, the
argument vectors of the cage entry programs and the log records byte for byte."""

from __future__ import annotations

import os
import stat

import pytest

import expect
import simplatform
from cage_support import (ALICE_CALLERS, ALICE_HOME, GATE_ARGV, MARKER_NAME, all_calls,
                          assert_marker_made_by, caller_records, creating_marker, entry_calls,
                          gate_then, marker_dir_of, marker_of, mkdir_words, query_notify_user,
                          removing_marker, rm_words, root_for, run_query, run_update, touch_words,
                          tree, update_failed, update_records, user_itself)
from expect import (UPDATE_DOCUMENT, assert_answer, assert_log, assert_log_starts_with,
                    error_document)


# --- opting out -----------------------------------------------------------------------------------

@pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)
def test_opting_out_twice_runs_mkdir_and_touch_both_times(platform, caller):
    expected_log = []
    for _ in range(2):
        platform.clear_calls()
        result = run_update(platform, caller, "false")
        assert_answer(result, UPDATE_DOCUMENT, status=0)
        assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
        # The marker's state is not tested first: both commands run again.
        assert all_calls(platform) == gate_then(caller,
                                                caller.entry_argv("alice", mkdir_words(ALICE_HOME)),
                                                caller.entry_argv("alice", touch_words(ALICE_HOME)))
        expected_log += caller_records(caller, 1001, False, creating_marker(1001, "alice"))
        assert_log(platform.log_bytes(), expected_log)


def test_opting_out_leaves_other_accounts_alone(platform):
    platform.create_marker("carol")
    before = tree(platform, "/home/carol")
    assert_answer(run_update(platform, root_for(1002), "false"), UPDATE_DOCUMENT, status=0)
    assert_marker_made_by(platform, "/home/bob", 1002, 1002)
    assert not platform.exists(marker_of(ALICE_HOME))
    assert tree(platform, "/home/carol") == before


def test_a_home_ending_in_a_slash_is_joined_without_normalising(platform):
    platform.add_user("erin", 1005, home="/home/erin/", reseller="root")
    result = run_update(platform, root_for(1005), "false")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert entry_calls(platform) == [
        (0, [simplatform.HOST_ENTRY, "erin", "mkdir", "-p", "/home/erin//.rodereru"]),
        (0, [simplatform.HOST_ENTRY, "erin", "touch", "/home/erin//.rodereru/rodereru_notifications_off"]),
    ]
    assert_marker_made_by(platform, "/home/erin", 1005, 1005)
    assert_log(platform.log_bytes(), update_records(1005, False, creating_marker(1005, "erin")))
    assert not query_notify_user(run_query(platform, root_for(1005)))


def test_root_of_the_host_acts_on_the_root_account(platform):
    result = run_update(platform, root_for(0), "false")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    root_home = next(entry[5].decode() for entry in platform.passwd_entries() if entry[2] == b"0")
    assert entry_calls(platform) == [
        (0, [simplatform.HOST_ENTRY, "root", *mkdir_words(root_home)]),
        (0, [simplatform.HOST_ENTRY, "root", *touch_words(root_home)]),
    ]
    assert_log(platform.log_bytes(), update_records(0, False, creating_marker(0, "root")))


# --- opting in ------------------------------------------------------------------------------------

@pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)
def test_opting_in_removes_the_marker_and_keeps_its_directory(platform, caller):
    platform.create_marker("alice")
    platform.write_file(f"{marker_dir_of(ALICE_HOME)}/other", b"kept", owner=(1001, 1001))
    result = run_update(platform, caller, "true")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", rm_words(ALICE_HOME)))
    assert not platform.exists(marker_of(ALICE_HOME))
    assert platform.read_file(f"{marker_dir_of(ALICE_HOME)}/other") == b"kept"
    assert stat.S_ISDIR(os.lstat(platform.upper(marker_dir_of(ALICE_HOME))).st_mode)
    assert_log(platform.log_bytes(), caller_records(caller, 1001, True, removing_marker(1001, "alice")))


NOTHING_TO_REMOVE = [
    # (case, how alice's home is prepared)
    ("no marker directory", lambda platform: None),
    ("an empty marker directory",
     lambda platform: platform.make_dir(marker_dir_of(ALICE_HOME), owner=(1001, 1001))),
]


@pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)
@pytest.mark.parametrize("case, prepare", NOTHING_TO_REMOVE, ids=[case for case, _ in NOTHING_TO_REMOVE])
def test_opting_in_without_a_marker_runs_nothing(platform, caller, case, prepare):
    prepare(platform)
    before = tree(platform, ALICE_HOME)
    result = run_update(platform, caller, "true")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert all_calls(platform) == gate_then(caller)
    assert tree(platform, ALICE_HOME) == before
    # No 251 or 255 between the request and its success.
    assert_log(platform.log_bytes(), caller_records(caller, 1001, True))


@pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)
def test_opt_out_then_opt_in_round_trip(platform, caller):
    assert query_notify_user(run_query(platform, caller))
    assert_answer(run_update(platform, caller, "False"), UPDATE_DOCUMENT, status=0)
    assert not query_notify_user(run_query(platform, caller))
    assert_answer(run_update(platform, caller, "TRUE"), UPDATE_DOCUMENT, status=0)
    assert query_notify_user(run_query(platform, caller))
    assert not platform.exists(marker_of(ALICE_HOME))
    assert platform.exists(marker_dir_of(ALICE_HOME))
    # Queries never enter the cage: only the two updates ran entry programs.
    assert [argv[1:] for _, argv in entry_calls(platform)] == [
        caller.entry_request("alice", words)
        for words in (mkdir_words(ALICE_HOME), touch_words(ALICE_HOME), rm_words(ALICE_HOME))]


# --- what counts as a marker ----------------------------------------------------------------------

def _symlink(platform, path: str, target: str, owner: tuple[int, int] = (1001, 1001)) -> None:
    link = platform.upper(path)
    os.symlink(target, link)
    os.lchown(link, *owner)


def _dot_dir_links_to_directory_with_marker(platform):
    platform.make_dir(f"{ALICE_HOME}/elsewhere", owner=(1001, 1001))
    platform.write_file(f"{ALICE_HOME}/elsewhere/{MARKER_NAME}", b"", owner=(1001, 1001))
    _symlink(platform, marker_dir_of(ALICE_HOME), "elsewhere")


def _dot_dir_links_absolutely_to_directory_with_marker(platform):
    platform.make_dir("/home/shared-marker", owner=(1001, 1001))
    platform.write_file(f"/home/shared-marker/{MARKER_NAME}", b"", owner=(1001, 1001))
    _symlink(platform, marker_dir_of(ALICE_HOME), "/home/shared-marker")


def _marker_links_to_regular_file(platform):
    platform.make_dir(marker_dir_of(ALICE_HOME), owner=(1001, 1001))
    platform.write_file(f"{marker_dir_of(ALICE_HOME)}/real", b"", owner=(1001, 1001))
    _symlink(platform, marker_of(ALICE_HOME), "real")


def _marker_links_to_directory(platform):
    platform.make_dir(f"{marker_dir_of(ALICE_HOME)}/sub", owner=(1001, 1001))
    _symlink(platform, marker_of(ALICE_HOME), "sub")


def _marker_dangling_link(platform):
    platform.make_dir(marker_dir_of(ALICE_HOME), owner=(1001, 1001))
    _symlink(platform, marker_of(ALICE_HOME), "nowhere")


def _marker_is_directory(platform):
    platform.make_dir(marker_of(ALICE_HOME), owner=(1001, 1001))


def _marker_is_fifo(platform):
    platform.make_dir(marker_dir_of(ALICE_HOME), owner=(1001, 1001))
    os.mkfifo(platform.upper(marker_of(ALICE_HOME)))
    os.chown(platform.upper(marker_of(ALICE_HOME)), 1001, 1001)


def _dot_dir_is_regular_file(platform):
    platform.write_file(marker_dir_of(ALICE_HOME), b"", owner=(1001, 1001))


NOT_A_MARKER = [
    (".rodereru a symbolic link to a directory holding a regular marker",
     _dot_dir_links_to_directory_with_marker),
    (".rodereru an absolute symbolic link to a directory holding a regular marker",
     _dot_dir_links_absolutely_to_directory_with_marker),
    ("the marker a symbolic link to a regular file", _marker_links_to_regular_file),
    ("the marker a symbolic link to a directory", _marker_links_to_directory),
    ("the marker a dangling symbolic link", _marker_dangling_link),
    ("the marker a directory", _marker_is_directory),
    ("the marker a named pipe", _marker_is_fifo),
    (".rodereru a regular file", _dot_dir_is_regular_file),
]


@pytest.mark.parametrize("caller", ALICE_CALLERS, ids=lambda caller: caller.label)
@pytest.mark.parametrize("case, prepare", NOT_A_MARKER, ids=[case for case, _ in NOT_A_MARKER])
def test_only_a_regular_file_in_a_real_directory_is_a_marker(platform, caller, case, prepare):
    prepare(platform)
    before = tree(platform, "/home")
    # The query reads it as not opted out...
    assert query_notify_user(run_query(platform, caller))
    platform.clear_calls()
    platform.remove(simplatform.LOG_PATH)
    # ...and opting in has nothing to remove: nothing runs, and the entry stays as it was.
    result = run_update(platform, caller, "true")
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert all_calls(platform) == gate_then(caller)
    assert_log(platform.log_bytes(), caller_records(caller, 1001, True))
    assert tree(platform, "/home") == before


# --- queries --------------------------------------------------------------------------------------

def _dave(platform, *, home: str = "/home/dave", create_home: bool = True, mode: int = 0o755):
    platform.add_user("dave", 1004, home=home, reseller="root", create_home=create_home, home_mode=mode)


def _dave_with_marker(platform, **home):
    _dave(platform, **home)
    platform.create_marker("dave")


def _dave_home_missing(platform):
    _dave(platform, create_home=False)


def _dave_home_only_root_may_enter(platform):
    _dave_with_marker(platform)
    platform.make_dir("/home/dave", mode=0o700, owner=(0, 0))


def _dave_marker_directory_only_root_may_open(platform):
    _dave_with_marker(platform)
    platform.make_dir("/home/dave/.rodereru", mode=0o000, owner=(0, 0))


def _dave_marker_directory_not_searchable(platform):
    # Readable but not searchable: the directory opens, the status query of the entry fails.
    _dave_with_marker(platform)
    platform.make_dir("/home/dave/.rodereru", mode=0o444, owner=(0, 0))


def _dave_empty_marker_directory(platform):
    _dave(platform)
    platform.make_dir("/home/dave/.rodereru", owner=(1004, 1004))


def _dave_marker_not_empty(platform):
    # Only the kind of the entry counts, never its content.
    _dave_with_marker(platform)
    platform.write_file("/home/dave/.rodereru/rodereru_notifications_off", b"content", owner=(1004, 1004))


def _dave_home_through_a_symbolic_link(platform):
    # Links among the home directory's own components are followed.
    platform.make_dir("/home/real-dave/.rodereru", owner=(1004, 1004))
    platform.write_file(f"/home/real-dave/.rodereru/{MARKER_NAME}", b"", owner=(1004, 1004))
    _symlink(platform, "/home/dave", "real-dave", owner=(0, 0))
    _dave(platform, create_home=False)


def _dave_home_ending_in_a_slash(platform):
    _dave_with_marker(platform, home="/home/dave/")


QUERY_CASES = [
    # (case, preparation of dave's home, notifyUser for root, notifyUser for dave)
    ("a marker", _dave_with_marker, False, False),
    ("no marker directory", _dave, True, True),
    ("an empty marker directory", _dave_empty_marker_directory, True, True),
    ("a marker with content", _dave_marker_not_empty, False, False),
    ("a home that does not exist", _dave_home_missing, True, True),
    ("a marker in a home only root may enter", _dave_home_only_root_may_enter, False, True),
    ("a marker in a marker directory only root may open", _dave_marker_directory_only_root_may_open,
     False, True),
    ("a marker in a marker directory that cannot be searched", _dave_marker_directory_not_searchable,
     False, True),
    ("a marker in a home reached through a symbolic link", _dave_home_through_a_symbolic_link,
     False, False),
    ("a marker in a home ending in a slash", _dave_home_ending_in_a_slash, False, False),
]


@pytest.mark.parametrize("asker", ["root", "dave"])
@pytest.mark.parametrize("case, prepare, for_root, for_dave", QUERY_CASES,
                         ids=[case for case, *_ in QUERY_CASES])
def test_query_reports_whether_the_marker_exists(platform, asker, case, prepare, for_root, for_dave):
    prepare(platform)
    caller = root_for(1004) if asker == "root" else user_itself("dave", 1004)
    before = tree(platform, "/home")
    result = run_query(platform, caller)
    assert query_notify_user(result) == (for_root if asker == "root" else for_dave)
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1004, caller.uid), expect.querying(1004)])
    # The test examines the marker itself; it never enters the cage and changes nothing.
    assert entry_calls(platform) == []
    assert tree(platform, "/home") == before


# --- accounts that do not exist -------------------------------------------------------------------

UNKNOWN_UID_CASES = [
    # (who runs it, run options, arguments, caller uid)
    ("root opts uid 4321 out", {}, ["--id", "4321", "--notifyUser", "false"], 0),
    ("root opts uid 4321 in", {}, ["--id", "4321", "--notifyUser", "true"], 0),
    ("uid 4321 opts itself out", {"user": 4321}, ["--notifyUser", "false"], 4321),
    ("uid 4321 opts itself in", {"user": 4321}, ["--notifyUser", "true"], 4321),
]


@pytest.mark.parametrize("case, options, args, caller_uid", UNKNOWN_UID_CASES,
                         ids=[case for case, *_ in UNKNOWN_UID_CASES])
def test_an_update_for_a_uid_without_account_fails_before_any_marker_step(platform, case, options,
                                                                       args, caller_uid):
    expect.open_log_to_everyone(platform)
    before = tree(platform, "/home")
    result = platform.run(["--json", *args], **options)
    assert_answer(result, error_document("error: uid 4321 not found"), status=0)
    notify = args[-1] == "true"
    # No 251 or 255: the account lookup fails before the marker is looked at.
    assert_log(platform.log_bytes(), [
        expect.processing_request(4321, caller_uid),
        expect.setting_preference(4321, notify),
        update_failed(4321, "uid 4321 not found"),
    ])
    assert all_calls(platform) == [(caller_uid, GATE_ARGV)]
    assert tree(platform, "/home") == before


# --- root inside a user namespace ---------------------------------------------------------------

@pytest.mark.parametrize("notify", ["false", "true"])
def test_root_inside_a_user_namespace_is_refused_before_the_cage(platform, notify):
    if notify == "true":
        platform.create_marker("alice")
    before = tree(platform, "/home")
    result = platform.run(["--json", "--id", "1001", "--notifyUser", notify], userns=True)
    assert_answer(result, error_document("error: permission denied"), status=0)
    assert expect.only_the_gate_ran(platform)
    expect.assert_no_records(platform.log_bytes())
    assert tree(platform, "/home") == before
