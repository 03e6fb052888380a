"""The command line, the validation and permission rules, the answer documents and the exit
status, driven through the real binary on the simulated platform."""

from __future__ import annotations

import json
import os
import re
import subprocess

import pytest

import expect
import simplatform
from expect import (ONLY_JSON, QUERY_DOCUMENT, SPECIFY_ID, UPDATE_DOCUMENT, VERSION, assert_answer,
                    assert_log, assert_log_starts_with, assert_no_records, error_document,
                    only_the_gate_ran, run_as)

ABOUT = "CLI utility for configuring Vornel statistics notifier"

# --- help and version ---------------------------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_lists_about_text_and_options_in_order(platform, flag):
    result = platform.run([flag])
    assert result.status == 0 and result.stderr == b""
    text = result.stdout.decode()
    assert ABOUT in text
    assert re.search(r"^Usage: vornel-zeradirerezer\b", text, flags=re.M)
    # The three options in their declared order with value names and help texts, then help and
    # version.
    lines = [
        r"^\s*-j, --json\s+Return data in JSON format$",
        r"^\s*--id <ID>\s+User id$",
        r"^\s*--notifyUser <NOTIFY_USER>\s+Enable or disable notifications for user \(true/false\)$",
        r"^\s*-h, --help\b",
        r"^\s*-V, --version\b",
    ]
    positions = []
    for line in lines:
        match = re.search(line, text, flags=re.M)
        assert match, f"help text lacks a line matching {line!r}:\n{text}"
        positions.append(match.start())
    assert positions == sorted(positions), f"options out of order:\n{text}"
    # The switch takes no value, so its declared value name never shows.
    assert not re.search(r"--json[ =]<?JSON", text)
    assert_no_records(platform.log_bytes())


@pytest.mark.parametrize("args", [["--version"], ["-V"], ["--json", "--version"]])
def test_version(platform, args):
    result = platform.run(args)
    assert_answer(result, VERSION, status=0)
    assert_no_records(platform.log_bytes())


# --- rejected command lines --------------------------------------------------------------------

USAGE_ERRORS = [
    # (arguments, a word that the one-line reason must name)
    (["--json", "--notify_user", "true"], "--notify_user"),
    (["--json", "--notify_user=true"], "--notify_user"),
    (["--json", "--notify-user", "true"], "--notify-user"),
    (["--json", "--notifyuser", "true"], "--notifyuser"),
    (["--js"], "--js"),
    (["--jso", "--id", "1001"], "--jso"),
    (["--json", "--i", "1001"], "--i"),
    (["--json", "--id", "1001", "--notify", "true"], "--notify"),
    (["--JSON", "--id", "1001"], "--JSON"),
    (["-x", "--json"], "-x"),
    (["--json", "--id", "4294967296"], "--id"),
    (["--json", "--id", "18446744073709551617"], "--id"),
    (["--json", "--id", "-1"], "--id"),
    (["--json", "--id=-1"], "--id"),
    (["--json", "--id", "+5"], "--id"),
    (["--json", "--id", "0x10"], "--id"),
    (["--json", "--id", " 5"], "--id"),
    (["--json", "--id", "5 "], "--id"),
    (["--json", "--id", "1e3"], "--id"),
    (["--json", "--id", "1001.0"], "--id"),
    (["--json", "--id", "\u0661\u0662"], "--id"),  # Arabic-Indic digits are no decimal digits here
    (["--json", "--id", ""], "--id"),
    (["--json", "--id="], "--id"),
    (["--json", "--id"], "--id"),
    (["--json", "--notifyUser"], "--notifyUser"),
    (["--json=true", "--id", "1001"], "--json"),
    (["--json=", "--id", "1001"], "--json"),
    (["--json", "--id", "1001", "extra"], "extra"),
    (["extra", "--json", "--id", "1001"], "extra"),
    (["--json", "--id", "1001", "--", "extra"], "extra"),
    (["--json", "--id", "1001", "--id", "1001"], "--id"),
    (["--json", "--id=1", "--id=2"], "--id"),
    (["--json", "--notifyUser", "true", "--notifyUser", "true"], "--notifyUser"),
    (["--json", "--notifyUser=false", "--notifyUser="], "--notifyUser"),
    (["--json", "--id", "1001", "--notifyUser", b"tru\xff"], "--notifyUser"),
    (["--json", "--id", "1001", b"--notifyUser=caf\xc3"], "--notifyUser"),
]


@pytest.mark.parametrize("caller", ["root", "alice"])
@pytest.mark.parametrize("args, named", USAGE_ERRORS,
                         ids=[" ".join(os.fsdecode(a) if isinstance(a, bytes) else a for a in case[0])
                              for case in USAGE_ERRORS])
def test_rejected_command_line(platform, caller, args, named):
    result = run_as(platform, caller, args)
    assert result.status == 2
    assert result.stdout == b""
    assert re.fullmatch(rb"[^\n]+\n", result.stderr), f"not one line: {result.stderr!r}"
    assert named.encode() in result.stderr, f"{result.stderr!r} does not name {named!r}"
    assert_no_records(platform.log_bytes())
    assert only_the_gate_ran(platform)


# --- accepted command lines ---------------------------------------------------------------------

ACCEPTED_TARGETS = [
    # (arguments, the uid that event 331 names)
    (["--json", "--id", "4294967295"], 4294967295),
    (["--json", "--id=010"], 10),
    (["--json", "--id", "0000000000000000000001001"], 1001),
    (["-j", "--id", "1001"], 1001),
    (["--id", "1001", "--json"], 1001),
    (["--id=1002", "-j"], 1002),
]


@pytest.mark.parametrize("args, uid", ACCEPTED_TARGETS)
def test_accepted_id_values_choose_the_target(platform, args, uid):
    result = platform.run(args)
    assert result.status == 0 and result.stderr == b""
    assert result.stdout.startswith(b"{") and result.stdout.count(b"\n") == 1
    assert_log_starts_with(platform.log_bytes(), [expect.processing_request(uid, 0), expect.querying(uid)])


NOTIFY_VALUES = [
    ("true", True), ("TRUE", True), ("True", True), ("tRUe", True),
    ("false", False), ("no", False), ("yes", False), ("1", False), ("on", False), ("", False),
    (" true", False), ("true ", False), ("true\n", False), ("truee", False), ("t", False),
]


@pytest.mark.parametrize("value, notify", NOTIFY_VALUES, ids=[repr(v) for v, _ in NOTIFY_VALUES])
def test_notify_user_value_chooses_the_update(platform, value, notify):
    result = platform.run(["--json", "--id", "1001", "--notifyUser", value])
    assert result.status == 0 and result.stderr == b""
    assert result.stdout.startswith(b"{")
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1001, 0), expect.setting_preference(1001, notify)])


def test_empty_notify_user_attached_with_equals_means_opt_out(platform):
    result = platform.run(["--json", "--id=1001", "--notifyUser="])
    assert result.status == 0 and result.stderr == b""
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1001, 0), expect.setting_preference(1001, False)])


# --- refusals ------------------------------------------------------------------------------------

ONLY_JSON_CASES = [
    ("root", []),
    ("root", ["--id", "1001"]),
    ("root", ["--notifyUser", "true"]),
    ("root", ["--id", "1001", "--notifyUser", "false"]),
    ("alice", []),
    ("alice", ["--id", "1002"]),
    ("root in a user namespace", []),
    ("root in a user namespace", ["--id", "1001"]),
    ("root with a tmpfs over /proc", ["--id", "1001"]),
]


@pytest.mark.parametrize("caller, args", ONLY_JSON_CASES)
def test_without_json_the_plain_refusal_comes_first(platform, caller, args):
    result = run_as(platform, caller, args)
    assert_answer(result, ONLY_JSON, status=255)
    assert_no_records(platform.log_bytes())
    assert only_the_gate_ran(platform)


@pytest.mark.parametrize("args", [["--json"], ["-j"], ["--json", "--notifyUser", "false"]])
def test_host_root_must_name_the_user(platform, args):
    result = platform.run(args)
    assert_answer(result, SPECIFY_ID, status=255)
    assert_no_records(platform.log_bytes())
    assert only_the_gate_ran(platform)


PERMISSION_DENIED_CASES = [
    ("root in a user namespace", ["--json", "--id", "1001"]),
    ("root in a user namespace", ["--json"]),
    ("root in a user namespace", ["--json", "--id", "1001", "--notifyUser", "false"]),
    ("root with a tmpfs over /proc", ["--json", "--id", "1001"]),
    ("root with a tmpfs over /proc", ["--json"]),
    ("alice with a tmpfs over /proc", ["--json"]),
    ("alice with a tmpfs over /proc", ["--json", "--notifyUser", "true"]),
]


@pytest.mark.parametrize("caller, args", PERMISSION_DENIED_CASES)
def test_outside_the_initial_user_namespace_everyone_is_refused(platform, caller, args):
    platform.create_marker("alice")
    result = run_as(platform, caller, args)
    assert_answer(result, error_document("error: permission denied"), status=0)
    assert_no_records(platform.log_bytes())
    assert only_the_gate_ran(platform)
    assert platform.has_marker("alice")


# --- the target uid -------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [["--json"], ["--json", "--id", "1002"], ["--json", "--id", "0"],
                                  ["--json", "--id", "4321"]])
def test_a_hosting_user_always_acts_on_their_own_account(platform, args):
    expect.open_log_to_everyone(platform)
    result = platform.run(args, user="alice")
    assert result.status == 0 and result.stderr == b""
    assert result.stdout.startswith(b"{")
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1001, 1001), expect.querying(1001)])
    # Whatever the platform was asked, it was asked as alice, never as root.
    assert {call.uid for call in platform.calls()} == {1001}


def test_a_hosting_user_updates_only_their_own_account(platform):
    expect.open_log_to_everyone(platform)
    result = platform.run(["--json", "--id", "1002", "--notifyUser", "false"], user="alice")
    assert result.status == 0 and result.stderr == b""
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1001, 1001), expect.setting_preference(1001, False)])
    assert not platform.has_marker("bob")


def test_host_root_with_id_zero_acts_on_root(platform):
    result = platform.run(["--json", "--id", "0"])
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert_log_starts_with(platform.log_bytes(), [expect.processing_request(0, 0), expect.querying(0)])
    assert [b"user-info-sys", b"0"] in [call.argv[1:] for call in platform.calls_of(simplatform.HELPER)]


@pytest.mark.parametrize("caller, uid", [("root", 4321), (4321, 4321)],
                         ids=["root asks about uid 4321", "uid 4321 asks about itself"])
def test_a_uid_without_account_fails_the_query(platform, caller, uid):
    options = {} if caller == "root" else {"user": caller}
    expect.open_log_to_everyone(platform)
    result = platform.run(["--json", "--id", str(uid)], **options)
    assert_answer(result, error_document(f"error: uid {uid} not found"), status=0)
    assert_log(platform.log_bytes(), [
        expect.processing_request(uid, 0 if caller == "root" else uid),
        expect.querying(uid),
        expect.query_failed(uid, f"uid {uid} not found"),
    ])


def test_a_uid_without_account_fails_the_update(platform):
    result = platform.run(["--json", "--id", "4321", "--notifyUser", "false"])
    assert_answer(result, error_document("error: uid 4321 not found"), status=0)
    assert_log(platform.log_bytes(), [
        expect.processing_request(4321, 0),
        expect.setting_preference(4321, False),
        expect.update_failed(4321, "uid 4321 not found"),
    ])
    assert not any(call.program in (simplatform.HOST_ENTRY, simplatform.USER_ENTRY)
                   for call in platform.calls())


# --- answer documents ------------------------------------------------------------------------------

@pytest.mark.parametrize("caller, args", [("root", ["--json", "--id", "1001"]), ("alice", ["--json"])])
def test_query_document(platform, caller, args):
    result = run_as(platform, caller, args)
    assert_answer(result, QUERY_DOCUMENT, status=0)
    document = json.loads(result.stdout, object_pairs_hook=list)
    assert [name for name, _ in document] == ["result", "timestamp", "notifyUser",
                                             "notificationsAllowed"]


def test_query_reports_an_opt_out(platform):
    platform.create_marker("alice")
    match = assert_answer(platform.run(["--json", "--id", "1001"]), QUERY_DOCUMENT, status=0)
    assert match.group(2) == b"false"
    match = assert_answer(platform.run(["--json", "--id", "1002"]), QUERY_DOCUMENT, status=0)
    assert match.group(2) == b"true"


HOME_LAYOUTS = [
    # (dave's home, who asks, notifyUser)
    ("with a marker", "root", False),
    ("with a marker", "dave", False),
    ("missing", "root", True),
    ("missing", "dave", True),
    ("with a marker, only root may enter", "root", False),
    ("with a marker, only root may enter", "dave", True),
]


@pytest.mark.parametrize("layout, caller, notify_user", HOME_LAYOUTS)
def test_a_home_that_cannot_be_examined_reads_as_not_opted_out(platform, layout, caller, notify_user):
    platform.add_user("dave", 1004, reseller="root", create_home=layout != "missing")
    if layout == "with a marker":
        platform.create_marker("dave")
    elif layout == "with a marker, only root may enter":
        platform.create_marker("dave")
        platform.make_dir("/home/dave", mode=0o700, owner=(0, 0))
    options = {} if caller == "root" else {"user": caller}
    match = assert_answer(platform.run(["--json", "--id", "1004"], **options), QUERY_DOCUMENT, status=0)
    assert match.group(2) == (b"true" if notify_user else b"false")


def test_update_document_has_exactly_two_members(platform):
    # Opting in without a marker has nothing to do and succeeds.
    result = platform.run(["--json", "--id", "1001", "--notifyUser", "true"])
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    assert list(json.loads(result.stdout)) == ["result", "timestamp"]


CONFIGS_READER_FAILURES = [
    # (stdout, stderr) of a configs reader that exits with 2, and the failure text it gives
    (b"", b"no access\n",
     'Unable to get "notifications_enabled" parameter, reason:  \n no access\n'),
    (b"partial\tout\r\n", b"a/b \x01\x1f\x7f caf\xc3\xa9\n",
     'Unable to get "notifications_enabled" parameter, reason: partial\tout\r\n \n a/b \x01\x1f\x7f café\n'),
    (b"\xff", b"back\\slash \"quoted\"",
     'Unable to get "notifications_enabled" parameter, reason: \ufffd \n back\\slash "quoted"'),
]


@pytest.mark.parametrize("stdout, stderr, failure", CONFIGS_READER_FAILURES)
def test_failure_text_is_escaped_inside_the_one_line_document(platform, stdout, stderr, failure):
    platform.set_answer(simplatform.CONFIGS_READER, None, stdout=stdout, stderr=stderr, status=2)
    result = platform.run(["--json"], user="alice")
    assert_answer(result, error_document("error: " + failure), status=0)
    assert json.loads(result.stdout)["result"] == "error: " + failure


# --- writing the answer -------------------------------------------------------------------------

def test_unwritable_standard_output_gives_status_1_and_a_message(platform):
    with open("/dev/full", "wb") as full:
        result = platform.run(["--json", "--id", "1001"], stdout=full)
    assert result.status == 1
    assert result.stderr == (b"vornel-zeradirerezer: cannot write to standard output: "
                             b"No space left on device (os error 28)\n")
    assert_log_starts_with(platform.log_bytes(), [expect.processing_request(1001, 0)])


def test_closed_standard_output_gives_status_1_and_the_answer_goes_nowhere_else(platform):
    result = platform.run(["--json", "--id", "1001"], close_stdout=True)
    assert result.status == 1
    assert result.stderr == (b"vornel-zeradirerezer: cannot write to standard output: "
                             b"Bad file descriptor (os error 9)\n")
    assert b'"result"' not in (platform.log_bytes() or b"")


@pytest.mark.parametrize("inherit_ignored_sigpipe", [False, True],
                         ids=["SIGPIPE default", "SIGPIPE inherited as ignored"])
def test_reader_gone_ends_the_process_by_sigpipe(platform, inherit_ignored_sigpipe):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = platform.run(["--json", "--id", "1001"], stdout=write_end,
                              restore_signals=not inherit_ignored_sigpipe)
    finally:
        os.close(write_end)
    assert result.status == -13
    assert result.stderr == b""
    assert_log_starts_with(platform.log_bytes(), [expect.processing_request(1001, 0)])


def test_reader_that_stops_early_ends_the_process_by_sigpipe(platform):
    # A reader that exits at once: the same as `vornel-zeradirerezer ... | true`.
    reader = subprocess.Popen(["true"], stdin=subprocess.PIPE)
    reader.wait()
    try:
        result = platform.run(["--json", "--id", "1001"], stdout=reader.stdin)
    finally:
        reader.stdin.close()
    assert result.status == -13
    assert result.stderr == b""
