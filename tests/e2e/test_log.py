"""The log file: record format, level filter, append-only sink, escaping of values."""

from __future__ import annotations

import re
import stat

import pytest

import expect
import simplatform
from expect import (QUERY_DOCUMENT, assert_answer, assert_log, assert_no_records, error_document,
                    record)

# A query for a uid without an account raises two INFO events and one ERROR event, all of the
# front end itself, so it probes the filter independently of the rest of the command.
UNKNOWN = 4321
ALL_THREE = [expect.processing_request(UNKNOWN, 0), expect.querying(UNKNOWN),
             expect.query_failed(UNKNOWN, f"uid {UNKNOWN} not found")]
ERROR_ONLY = [expect.query_failed(UNKNOWN, f"uid {UNKNOWN} not found")]

FILTERS = [
    # (value of RODERERU_LOG or None for unset, the records written)
    (None, ALL_THREE),
    ("info", ALL_THREE),
    ("INFO", ALL_THREE),
    ("debug", ALL_THREE),
    ("trace", ALL_THREE),
    ("warn", ERROR_ONLY),
    ("error", ERROR_ONLY),
    ("Error", ERROR_ONLY),
    ("off", []),
    ("vornel_zeradirerezer=off", []),
    ("vornel_zeradirerezer=error", ERROR_ONLY),
    ("info,vornel_zeradirerezer=error", ERROR_ONLY),
    ("vornel_zeradirerezer=error,info", ERROR_ONLY),
    ("off,vornel_zeradirerezer=info", ALL_THREE),
    ("vornel=off", []),
    ("error,vornel_zeradirerezer=info", ALL_THREE),
    # Anything unusable makes the whole variable count as "info".
    ("bogus!!", ALL_THREE),
    ("error,bogus!!", ALL_THREE),
    ("error,vornel_zeradirerezer=loud", ALL_THREE),
    ("off,=info", ALL_THREE),
    ("", ALL_THREE),
    (b"error\xff", ALL_THREE),
    (b"\xff", ALL_THREE),
]


@pytest.mark.parametrize("value, records", FILTERS, ids=[repr(value) for value, _ in FILTERS])
def test_level_filter(platform, value, records):
    result = platform.run(["--json", "--id", str(UNKNOWN)], env={"RODERERU_LOG": value})
    assert_answer(result, error_document(f"error: uid {UNKNOWN} not found"), status=0)
    assert_log(platform.log_bytes(), records)


def test_records_carry_the_current_utc_time_with_microseconds(platform):
    result = platform.run(["--json", "--id", str(UNKNOWN)])
    log = platform.log_bytes()
    assert_log(log, ALL_THREE)
    times = expect.record_times(log)
    assert times == sorted(times)
    # Microseconds are cut, not rounded: allow that below the start.
    assert all(result.started - 1e-6 <= moment <= result.ended for moment in times), (times, result)


@pytest.mark.parametrize("caller", ["root", "alice"])
def test_error_filter_writes_nothing_for_a_successful_query(platform, caller):
    result = expect.run_as(platform, caller, ["--json", "--id", "1001"], env={"RODERERU_LOG": "error"})
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert_no_records(platform.log_bytes())


def test_unparsable_filter_behaves_as_info_for_a_successful_query(platform):
    result = platform.run(["--json", "--id", "1001"], env={"RODERERU_LOG": "bogus!!"})
    assert_answer(result, QUERY_DOCUMENT, status=0)
    expect.assert_log_starts_with(platform.log_bytes(),
                                  [expect.processing_request(1001, 0), expect.querying(1001)])


def test_the_log_is_appended_to_never_truncated(platform):
    earlier = b"2020-01-01T00:00:00.000000Z  INFO an earlier run\nno line feed at the end"
    platform.write_file(simplatform.LOG_PATH, earlier, mode=0o644)
    platform.run(["--json", "--id", str(UNKNOWN)])
    platform.run(["--json", "--id", str(UNKNOWN)])
    log = platform.log_bytes()
    assert log.startswith(earlier)
    # The records follow the old content as it is; the first one completes its last line.
    assert_log(log[len(earlier):], ALL_THREE + ALL_THREE)


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o000, 0o666), (0o077, 0o600)])
def test_a_missing_log_is_created_with_mode_0666_before_the_umask(platform, umask, mode):
    platform.run(["--json", "--id", str(UNKNOWN)], setup=f"umask {umask:03o}")
    info = platform.upper(simplatform.LOG_PATH).stat()
    assert stat.S_ISREG(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == mode


def test_a_user_who_cannot_write_under_var_log_gets_the_same_answer_and_no_log(platform):
    result = platform.run(["--json"], user="alice")
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert not platform.exists(simplatform.LOG_PATH)
    # With a log the user may write to, the answer is the same and the records appear.
    platform.write_file(simplatform.LOG_PATH, b"", mode=0o666)
    logged = platform.run(["--json"], user="alice")
    assert_answer(logged, QUERY_DOCUMENT, status=0)
    assert QUERY_DOCUMENT.fullmatch(logged.stdout).groups()[1:] == \
        QUERY_DOCUMENT.fullmatch(result.stdout).groups()[1:]
    expect.assert_log_starts_with(platform.log_bytes(),
                                  [expect.processing_request(1001, 1001), expect.querying(1001)])


def test_a_log_that_the_user_may_not_write_is_left_alone(platform):
    platform.write_file(simplatform.LOG_PATH, b"root's records\n", mode=0o644)
    result = platform.run(["--json", "--id", str(UNKNOWN)], user="alice")
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert platform.log_bytes() == b"root's records\n"


ESCAPED_NAMES = [
    # (login name, how the username field shows it)
    ('qu"ote', r'"qu\"ote"'),
    ("back\\slash", r'"back\\slash"'),
    ("tab\there", r'"tab\there"'),
    ("cr\rhere", r'"cr\rhere"'),
    ("del\x7fhere", r'"del\u{7f}here"'),
    ("esc\x1b[31mred", r'"esc\u{1b}[31mred"'),
    ("zero\u200bwidth", r'"zero\u{200b}width"'),
    ("no\u00a0break", r'"no\u{a0}break"'),
    ("line\u2028sep", r'"line\u{2028}sep"'),
    ("e\u0301cole", r'"e\u{301}cole"'),
    ("\u00fcn\u00efc\u00f6d\u00e9", '"\u00fcn\u00efc\u00f6d\u00e9"'),
    ("two words", '"two words"'),
]


@pytest.mark.parametrize("name, shown", ESCAPED_NAMES, ids=[repr(name) for name, _ in ESCAPED_NAMES])
def test_text_values_are_quoted_and_escaped(platform, name, shown):
    # Queries go by uid, so an account whose name needs escaping is reachable.
    platform.add_user(name, 2000, home="/home/odd", reseller="root")
    platform.set_server_config("NOTIFY_CUSTOMER=yes\n")
    result = platform.run(["--json", "--id", "2000"])
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert_log(platform.log_bytes(), [
        expect.processing_request(2000, 0),
        expect.querying(2000),
        record("INFO", f'checked notifications_allowed username={shown} reseller="root" '
                       f'source="admin NOTIFY_CUSTOMER" allowed=true'),
    ])


def test_a_failure_text_with_line_feeds_stays_on_one_record_line(platform):
    platform.set_answer(simplatform.CONFIGS_READER, None, stderr=b"no access\n", status=2)
    expect.open_log_to_everyone(platform)
    result = platform.run(["--json"], user="alice")
    failure = 'Unable to get "notifications_enabled" parameter, reason:  \n no access\n'
    assert_answer(result, error_document("error: " + failure), status=0)
    platform_log = platform.log_bytes()
    # Text values are quoted and escaped; display values stay unquoted with their line breaks
    # escaped, so that nothing can forge a record.
    assert_log(platform_log, [
        expect.processing_request(1001, 1001),
        expect.querying(1001),
        record("ERROR", r'configs_reader failed msg="Unable to get \"notifications_enabled\" '
                        r'parameter, reason:  \n no access\n"'),
        expect.query_failed(1001, r'Unable to get "notifications_enabled" parameter, reason:  '
                                  r'\n no access\n'),
    ])
    assert platform_log.count(b"\n") == 4


def test_records_of_concurrent_runs_stay_whole(platform):
    # Eight runs at once in one simulated system append to the same file; every record must come
    # out whole, on its own line.
    platform.write_file(simplatform.LOG_PATH, b"", mode=0o644)
    script = 'for i in 1 2 3 4 5 6 7 8; do "$0" --json --id 4321 >/dev/null & done; wait'
    result = platform.run_program(["/bin/sh", "-c", script, platform.binary])
    assert result.status == 0 and result.stderr == b""
    lines = platform.log_lines()
    assert len(lines) == 24
    patterns = [pattern[:-1] for pattern in ALL_THREE]  # without the line feed
    for line in lines:
        assert any(re.fullmatch(pattern, line) for pattern in patterns), line
    for pattern in patterns:
        assert sum(1 for line in lines if re.fullmatch(pattern, line)) == 8
