"""Whether notifications are allowed, for a hosting user asking about themself: the configs
reader of the statistics service answers, and neither the notifier files nor the helper's
lookups play any part. Each case checks the answer, the log records and which platform
programs ran."""

from __future__ import annotations

import json
import re

import pytest

import expect
import simplatform
from expect import QUERY_DOCUMENT, assert_answer, assert_log, error_document
from gate_support import set_script_answer
from policy_support import (PREFIX, reader_checked, reader_failed, reader_not_started,
                            reader_query_failed)
from simplatform import CONFIGS_READER, HELPER, Answer

ALICE = 1001


def program_calls(platform) -> list[tuple[int, str, list[str]]]:
    return [(call.uid, call.program, call.args()) for call in platform.calls()]


# The gate, then the configs reader, both as alice; no lookup of the helper.
READER_CALLS = [(ALICE, HELPER, ["panel-feature", "QEV"]),
                (ALICE, CONFIGS_READER, ["notification_allowed"])]


@pytest.fixture
def user_platform(platform):
    """The platform, with a log that alice may write to, so that her runs leave records."""
    expect.open_log_to_everyone(platform)
    return platform


def query_as_alice(platform):
    return platform.run(["--json"], user="alice")


def assert_allowed(platform, result, allowed: bool) -> None:
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    assert match.group(2) == b"true"
    assert match.group(3) == (b"true" if allowed else b"false")
    assert_log(platform.log_bytes(), [
        expect.processing_request(ALICE, ALICE),
        expect.querying(ALICE),
        reader_checked(allowed),
    ])
    assert program_calls(platform) == READER_CALLS


ANSWERS = [
    # (case, the reader's standard output with exit status 0, allowed)
    ("true with a line feed", '{"notification_allowed":true}\n', True),
    ("true without a line feed", '{"notification_allowed":true}', True),
    ("false with further members", '{"a":1,"notification_allowed":false,"b":[true],"c":{}}\n',
     False),
    ("true among further members", '{"x":null,"notification_allowed":true,"y":"false"}', True),
    ("pretty-printed", '{\n  "notification_allowed": true,\n  "other": 1\n}\n', True),
    ("the string true", '{"notification_allowed":"true"}\n', False),
    ("the number 1", '{"notification_allowed":1}\n', False),
    ("null", '{"notification_allowed":null}\n', False),
    ("an array holding true", '{"notification_allowed":[true]}\n', False),
    ("member absent", '{"notifications_enabled":true}\n', False),
    ("member named in another case", '{"Notification_Allowed":true}\n', False),
    ("member only in a nested object", '{"x":{"notification_allowed":true}}\n', False),
    ("an empty object", "{}\n", False),
    ("an empty array", "[]\n", False),
    ("the bare value true", "true\n", False),
    ("the bare string", '"notification_allowed"\n', False),
    ("an array holding the object", '[{"notification_allowed":true}]\n', False),
    ("duplicate member, the last is false",
     '{"notification_allowed":true,"notification_allowed":false}', False),
    ("duplicate member, the last is true",
     '{"notification_allowed":false,"notification_allowed":true}', True),
    ("leading no-break space", '\u00a0{"notification_allowed":true}\n', True),
    ("Unicode white space around", '\u3000\u2028\u0085\x0b\x0c {"notification_allowed":true}'
                                   '\u00a0\u205f\r\n\t', True),
]


@pytest.mark.parametrize("case, stdout, allowed", ANSWERS, ids=[case for case, _, _ in ANSWERS])
def test_answer_of_the_configs_reader(user_platform, case, stdout, allowed):
    user_platform.set_answer(CONFIGS_READER, None, stdout=stdout)
    assert_allowed(user_platform, query_as_alice(user_platform), allowed)


def test_standard_error_of_a_successful_run_is_disregarded(user_platform):
    user_platform.set_answer(CONFIGS_READER, None, stdout='{"notification_allowed":false}\n',
                             stderr='{"notification_allowed":true}\nwarning\n')
    assert_allowed(user_platform, query_as_alice(user_platform), False)


FILE_SETTINGS = [
    # (the reader's answer, what root's route would decide from the files and the helper)
    (True, "NOTIFY_CUSTOMER=N\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=N\n",
     "NOTIFY_CUSTOMERS_ON_FAULTS=N\n"),
    (False, "NOTIFY_CUSTOMER=Y\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\n",
     "NOTIFY_CUSTOMERS_ON_FAULTS=Y\n"),
]


@pytest.mark.parametrize("allowed, server, reseller", FILE_SETTINGS,
                         ids=["reader true", "reader false"])
def test_notifier_files_and_helper_lookups_play_no_part(user_platform, allowed, server, reseller):
    # The files are readable to alice, and the helper would name an administrator reseller.
    user_platform.set_server_config(server)
    user_platform.set_reseller_config("res1", reseller)
    user_platform.set_admins(["root", "res1"])
    user_platform.set_answer(CONFIGS_READER, None,
                             stdout=json.dumps({"notification_allowed": allowed}))
    assert_allowed(user_platform, query_as_alice(user_platform), allowed)


PARSE_FAILURE_DOCUMENT = re.compile(
    rb'\{"result":"error: failed to parse configs_reader output: (?:[^"\\]|\\.)+",'
    rb'"timestamp":(\d+)\}\n')

PARSE_FAILURES = [
    # (case, the reader's standard output with exit status 0)
    ("empty output", ""),
    ("only white space", " \n\t\u00a0\r\n"),
    ("a valid object followed by text", '{"notification_allowed":true}\ntrailing text\n'),
    ("two objects", '{"notification_allowed":true}{"notification_allowed":true}'),
    ("two values on two lines", '{"notification_allowed":true}\ntrue\n'),
    ("truncated", '{"notification_allowed":true'),
    ("a no-break space inside", '{\u00a0"notification_allowed":true}'),
    ("text after a no-break space", '{"notification_allowed":true}\u00a0x'),
    ("a byte-order mark", '\ufeff{"notification_allowed":true}'),
    ("a NUL byte after the object", '{"notification_allowed":true}\0'),
    ("a comment", '{"notification_allowed":true} // yes'),
    ("a single quote string", "{'notification_allowed':true}"),
    ("True in capitals", '{"notification_allowed":True}'),
    ("invalid UTF-8", b"\xff"),
    ("plain text", b"yes\n"),
]


def assert_parse_failure(platform, stdout) -> str:
    """Alice's query with this output of the reader fails to parse it; returns the description."""
    platform.set_answer(CONFIGS_READER, None, stdout=stdout, stderr="ignored\n")
    result = query_as_alice(platform)
    assert_answer(result, PARSE_FAILURE_DOCUMENT, status=0)
    failure = json.loads(result.stdout)["result"].removeprefix("error: ")
    description = failure.removeprefix("failed to parse configs_reader output: ")
    assert description != failure and description.strip() != "", failure
    # A parse failure raises no event of its own: only the front end's records.
    assert_log(platform.log_bytes(), [
        expect.processing_request(ALICE, ALICE),
        expect.querying(ALICE),
        reader_query_failed(failure),
    ])
    assert program_calls(platform) == READER_CALLS
    return description


@pytest.mark.parametrize("case, stdout", PARSE_FAILURES, ids=[case for case, _ in PARSE_FAILURES])
def test_output_that_is_not_one_json_value(user_platform, case, stdout):
    assert_parse_failure(user_platform, stdout)


ALLOWED = '{"notification_allowed":true}'
SECOND_VALUE = "syntax error while parsing value - unexpected number literal; expected end of input"

PLACED_FAILURES = [
    # (case, the reader's standard output, where the failure is said to be)
    # A number that ends at a line feed is placed at column 0 of its line, however long the run
    # of blanks before it (runs longer than 64 are shortened before parsing).
    ("64 spaces, a number ended by a line feed", ALLOWED + " " * 64 + "1\n2", "line 1, column 0"),
    ("65 spaces, a number ended by a line feed", ALLOWED + " " * 65 + "1\n2", "line 1, column 0"),
    ("200 line feeds, a number ended by a line feed", ALLOWED + "\n" * 200 + "12\n2",
     "line 201, column 0"),
    # Ended otherwise, the number is placed at its own column.
    ("65 spaces, a number ended by a space", ALLOWED + " " * 65 + "1 2", "line 1, column 95"),
    ("200 line feeds, a number ended by a space", ALLOWED + "\n" * 200 + "12 2",
     "line 201, column 2"),
]


@pytest.mark.parametrize("case, stdout, place", PLACED_FAILURES,
                         ids=[case for case, _, _ in PLACED_FAILURES])
def test_a_parse_failure_is_placed_after_long_blank_runs(user_platform, case, stdout, place):
    assert assert_parse_failure(user_platform, stdout) == f"parse error at {place}: {SECOND_VALUE}"


EXIT_FAILURES = [
    # (case, the reader's answer, the failure text)
    ("exit 2, no access", Answer(stderr="no access\n", status=2), PREFIX + " \n no access\n"),
    ("exit 1 with a valid answer", Answer(stdout='{"notification_allowed":true}\n', status=1),
     PREFIX + '{"notification_allowed":true}\n \n '),
    ("outputs not trimmed", Answer(stdout="  out \t", stderr="\n  err  ", status=255),
     PREFIX + "  out \t \n \n  err  "),
    ("invalid UTF-8 replaced", Answer(stdout=b"\xff\xfe", stderr=b"caf\xc3", status=3),
     PREFIX + "\ufffd\ufffd \n caf\ufffd"),
    ("killed by a signal", Answer(stdout="partial", stderr="dying\n", signal="KILL"),
     PREFIX + "partial \n dying\n"),
]


@pytest.mark.parametrize("case, answer, failure", EXIT_FAILURES,
                         ids=[case for case, _, _ in EXIT_FAILURES])
def test_a_failing_configs_reader(user_platform, case, answer, failure):
    user_platform.set_answer(CONFIGS_READER, None, answer)
    result = query_as_alice(user_platform)
    assert_answer(result, error_document("error: " + failure), status=0)
    assert json.loads(result.stdout)["result"] == "error: " + failure
    assert_log(user_platform.log_bytes(), [
        expect.processing_request(ALICE, ALICE),
        expect.querying(ALICE),
        reader_failed(failure),
        reader_query_failed(failure),
    ])
    # Every record stays on its own line.
    assert len(user_platform.log_lines()) == 4
    assert program_calls(user_platform) == READER_CALLS


START_FAILURES = [
    # (case, how the reader is made unusable, the system error text)
    ("missing", lambda platform: platform.remove_program(CONFIGS_READER),
     "No such file or directory (os error 2)"),
    ("not executable", lambda platform: platform.install_program(
        CONFIGS_READER, simplatform.fakes.fake_script(CONFIGS_READER), mode=0o644),
     "Permission denied (os error 13)"),
]


@pytest.mark.parametrize("case, breaking, error", START_FAILURES,
                         ids=[case for case, _, _ in START_FAILURES])
def test_a_configs_reader_that_cannot_be_started(user_platform, case, breaking, error):
    breaking(user_platform)
    result = query_as_alice(user_platform)
    failure = f"failed to run /usr/share/rod-ereru/rod_ereru_configs_reader: {error}"
    assert_answer(result, error_document("error: " + failure), status=0)
    assert_log(user_platform.log_bytes(), [
        expect.processing_request(ALICE, ALICE),
        expect.querying(ALICE),
        reader_not_started(error),
        reader_query_failed(failure),
    ])
    assert program_calls(user_platform) == READER_CALLS[:1]


FLOOD = 20 * 1024 * 1024
# The failure text quotes the end of what the reader read for the failing token, at most a few
# hundred bytes: whatever the output, the answer and the record stay small.
SMALL = 1024


def flood_then(head: str, flood: str, tail: str) -> str:
    """A reader's answer: head, the output of the flood command, tail, exit 0."""
    return f"printf '%s' '{head}'\n{flood}\nprintf '%s' '{tail}'\nexit 0\n"


def repeated_byte(octal: str) -> str:
    return f"head -c {FLOOD} /dev/zero | tr '\\000' '{octal}'"


# U+20AC, three bytes in UTF-8, as many times as fit FLOOD: a cut may fall inside one.
EUROS = f"yes '\u20ac' | tr -d '\\n' | head -c {FLOOD // 3 * 3}"

LARGE_PARSE_FAILURES = [
    # (case, the reader's answer as a shell snippet, the end of the quoted excerpt)
    ("20 MiB of line feeds before trailing text",
     flood_then('{"notification_allowed":true}', repeated_byte("\\n"), "x"), "<U+000A><U+000A>x"),
    ("20 MiB of tabs inside an array", flood_then("[", repeated_byte("\\t"), "x"), "<U+0009><U+0009>x"),
    ("a string of 20 MiB left open", flood_then('{"notification_allowed":"', EUROS, "x"),
     "\u20ac\u20acx"),
]


@pytest.mark.parametrize("case, snippet, excerpt_end", LARGE_PARSE_FAILURES,
                         ids=[case for case, _, _ in LARGE_PARSE_FAILURES])
def test_a_parse_failure_quotes_only_a_short_excerpt(user_platform, case, snippet, excerpt_end):
    set_script_answer(user_platform, CONFIGS_READER, None, snippet)
    result = query_as_alice(user_platform)
    assert len(result.stdout) < SMALL, f"an answer of {len(result.stdout)} bytes"
    assert_answer(result, PARSE_FAILURE_DOCUMENT, status=0)
    failure = json.loads(result.stdout)["result"].removeprefix("error: ")
    # The excerpt ends where the fault is; its start is cut on a character boundary.
    assert "..." in failure and f"{excerpt_end}'" in failure, failure
    assert "\ufffd" not in failure, failure
    assert_log(user_platform.log_bytes(), [
        expect.processing_request(ALICE, ALICE),
        expect.querying(ALICE),
        reader_query_failed(failure),
    ])
    assert len(user_platform.log_bytes()) < 3 * SMALL
