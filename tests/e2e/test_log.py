"""The log file: record format, level filter, append-only sink, escaping of values."""

from __future__ import annotations

import os
import re
import stat

import pytest

import expect
import simplatform
from expect import (QUERY_DOCUMENT, assert_answer, assert_log, assert_no_records, error_document,
                    record)
from preload_support import HOOK_RECORDS, install_hook, run_env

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


@pytest.mark.parametrize("earlier, separator", [
    (b"2020-01-01T00:00:00.000000Z  INFO an earlier run\n", b""),
    # An earlier run's last record was cut: the first record of this run starts on a new line.
    (b"2020-01-01T00:00:00.000000Z  INFO an earlier run\n2020-01-01T00:00:01.0000", b"\n"),
], ids=["ending in a line feed", "ending in a cut record"])
def test_the_log_is_appended_to_never_truncated(platform, earlier, separator):
    platform.write_file(simplatform.LOG_PATH, earlier, mode=0o640)
    platform.run(["--json", "--id", str(UNKNOWN)])
    platform.run(["--json", "--id", str(UNKNOWN)])
    log = platform.log_bytes()
    assert log.startswith(earlier + separator)
    assert_log(log[len(earlier + separator):], ALL_THREE + ALL_THREE)


@pytest.mark.parametrize("umask", [0o022, 0o000, 0o077, 0o277], ids=lambda umask: f"umask-{umask:03o}")
@pytest.mark.parametrize("log_dir", [
    None,
    # Ubuntu's /var/log is root:syslog 0775; set-group-id would hand its group to a new file.
    (0o2775, 4),
], ids=["var-log-as-it-is", "var-log-set-group-id"])
def test_a_missing_log_is_created_with_mode_0640_owned_by_root_whatever_the_umask(platform, umask, log_dir):
    if log_dir is not None:
        platform.make_dir("/var/log", mode=log_dir[0], owner=(0, log_dir[1]))
    platform.run(["--json", "--id", str(UNKNOWN)], setup=f"umask {umask:03o}")
    info = platform.upper(simplatform.LOG_PATH).lstat()
    assert stat.S_ISREG(info.st_mode)
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (0o640, 0, 0)
    assert_log(platform.log_bytes(), ALL_THREE)


SECOND_NAME = "/var/tmp/e2e-log/second-name"


# How the log's path is prepared, given the preloaded hook of the build (None where it was not
# given); each returns what the runs need in their environment.

def _owned_by(uid, mode=0o644, gid=None):
    def prepare(platform, hook):
        platform.write_file(simplatform.LOG_PATH, b"earlier\n", mode=mode,
                            owner=(uid, uid if gid is None else gid))
        return {}
    return prepare


def _with_a_second_name(platform, hook):
    platform.write_file(simplatform.LOG_PATH, b"earlier\n", mode=0o640, owner=(0, 0))
    platform.make_dir(os.path.dirname(SECOND_NAME))
    os.link(platform.upper(simplatform.LOG_PATH), platform.upper(SECOND_NAME))
    return {}


RACERS_FILE = "/var/log/.alice-s-log"


def _put_in_place_as_root_creates_it(platform, hook):
    """No log: root's run makes one. A member of /var/log's group renames a file of their own to
    the log's path between root's first open, which finds nothing, and its create (a preloaded
    hook does it at that moment)."""
    if hook is None:
        pytest.skip("no --preload-hook given: pass the exec_open_hook library of the build")
    platform.write_file(RACERS_FILE, b"earlier\n", mode=0o644, owner=(1001, 1001))
    install_hook(platform, hook, f"0 {HOOK_RECORDS}\nrename-before-create {RACERS_FILE} {simplatform.LOG_PATH}\n")
    return run_env(platform.binary)


WHOSE_LOG = [
    # (case, how the log's path is prepared, whether root's records go there, and alice's, the
    # owner, group and mode that the file has all along)
    ("root's, group adm", _owned_by(0, 0o640, gid=4), True, False, (0, 4, 0o640)),
    ("root's, 0666", _owned_by(0, 0o666), True, True, (0, 0, 0o666)),
    # Records may be written where they cannot be read: the cut of an earlier record then goes
    # unseen, but records still go there, for root and for those the file lets write.
    ("root's, 0622", _owned_by(0, 0o622), True, True, (0, 0, 0o622)),
    ("root's, group alice's, 0620", _owned_by(0, 0o620, gid=1001), True, True, (0, 1001, 0o620)),
    # A member of /var/log's group may put a file of their own there and read root's records.
    ("alice's", _owned_by(1001), False, True, (1001, 1001, 0o644)),
    ("bob's, 0666", _owned_by(1002, 0o666), False, True, (1002, 1002, 0o666)),
    ("alice's, put in place as root creates the log", _put_in_place_as_root_creates_it, False, True,
     (1001, 1001, 0o644)),
    # Where hard links are not protected, anybody may give root's file a second name.
    ("root's with a second name", _with_a_second_name, False, False, (0, 0, 0o640)),
]


def _owner_and_mode(platform, path: str) -> tuple[int, int, int]:
    info = platform.upper(path).lstat()
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


@pytest.mark.parametrize("case, prepare, for_root, for_alice, owner_and_mode", WHOSE_LOG,
                         ids=[case for case, *_ in WHOSE_LOG])
def test_root_writes_only_to_a_log_of_root_s_with_one_name(platform, preload_hook, case, prepare, for_root,
                                                           for_alice, owner_and_mode):
    env = prepare(platform, preload_hook)
    result = platform.run(["--json", "--id", str(UNKNOWN)], env=env)
    assert_answer(result, error_document(f"error: uid {UNKNOWN} not found"), status=0)
    log = platform.log_bytes()
    assert log.startswith(b"earlier\n")
    assert_log(log[len(b"earlier\n"):], ALL_THREE if for_root else [])
    assert _owner_and_mode(platform, simplatform.LOG_PATH) == owner_and_mode
    # The check is root's alone: a hosting user writes where the file lets them.
    before = platform.log_bytes()
    mine = platform.run(["--json"], user="alice", env=env)
    assert_answer(mine, QUERY_DOCUMENT, status=0)
    log = platform.log_bytes()
    assert log.startswith(before)
    if for_alice:
        expect.assert_log_starts_with(log[len(before):], [expect.processing_request(1001, 1001),
                                                           expect.querying(1001)])
    else:
        assert log == before
    assert _owner_and_mode(platform, simplatform.LOG_PATH) == owner_and_mode
    if case == "root's with a second name":
        assert platform.read_file(SECOND_NAME) == log


# --- a full file system ---------------------------------------------------------------------------

PREFILL = "/var/tmp/e2e-log/prefill"
PAGE = 4096
# As root in the simulated platform: puts a tmpfs of four pages over /var/log with the log in one
# page (the prefill) and a filler in the other three, so that the log may grow by what is left of
# its page; runs the command three times, removes the filler and runs it once more. Prints the
# answers, a line "---", and the log.
FULL_VAR_LOG = f"""
mount -t tmpfs -o size={4 * PAGE},mode=0755 tmpfs /var/log
ln -s /var/tmp/simplatform-calls {simplatform.CALL_LOG}
cat {PREFILL} >{simplatform.LOG_PATH} && chmod 0640 {simplatform.LOG_PATH}
dd if=/dev/zero of=/var/log/filler bs={PAGE} 2>/dev/null
free=$(df -B1 --output=avail /var/log | tail -n 1)
[ "$free" -eq 0 ] || {{ echo "/var/log not full: $free bytes free" >&2; exit 3; }}
for run in 1 2 3; do "$0" --json --id {UNKNOWN}; done
rm /var/log/filler
"$0" --json --id {UNKNOWN}
echo ---
cat {simplatform.LOG_PATH}
"""


def _record_texts() -> list[bytes]:
    """The records of a query for UNKNOWN, without their line feeds, with the time as zeros."""
    zero_time = b"0000-00-00T00:00:00.000000Z"
    texts = []
    for pattern in ALL_THREE:
        body = re.sub(rb"\\(.)", rb"\1", pattern[len(expect.TIMESTAMP):-1])  # the escaped literal
        texts.append(zero_time + body)
    return texts


def _time_as_zeros(line: bytes) -> bytes:
    return re.sub(rb"\d", b"0", line[:27]) + line[27:]


# (bytes the log may grow by while the file system is full, lines cut among the log's records).
# A query writes records of 75, 74 and 106 bytes. One cut just before its line feed reads whole.
ROOM = [(0, 0), (1, 1), (74, 0), (75, 0), (120, 1), (255, 0), (300, 1), (380, 1)]


@pytest.mark.parametrize("room, cut_lines", ROOM, ids=[f"{room}-bytes-free" for room, _ in ROOM])
def test_a_record_cut_on_a_full_file_system_ends_its_line(platform, room, cut_lines):
    line = b"2020-01-01T00:00:00.000000Z  INFO an earlier run\n"
    lines, rest = divmod(PAGE - room, len(line))
    prefill = line * (lines - 1) + line[:-1] + b"x" * rest + b"\n"
    assert len(prefill) == PAGE - room
    platform.write_file(PREFILL, prefill)
    result = platform.run_program(["/bin/sh", "-c", FULL_VAR_LOG, platform.binary])
    assert (result.status, result.stderr) == (0, b"")
    answers, log = result.stdout.split(b"---\n", 1)
    assert re.fullmatch(error_document(f"error: uid {UNKNOWN} not found").pattern * 4, answers), answers
    assert log.startswith(prefill)
    # Every line after the earlier ones is one record, whole or cut short: none runs into the
    # next. The last run's records come whole at the end.
    texts = _record_texts()
    written = log[len(prefill):].split(b"\n")
    assert written[-1] == b"", "the log does not end with a line feed"
    written = written[:-1]
    cut = [text for text in written if _time_as_zeros(text) not in texts]
    for text in cut:
        assert text and any(whole.startswith(_time_as_zeros(text)) for whole in texts), \
            f"log line is neither a record nor the start of one: {text!r}\n{log[len(prefill):]!r}"
    assert len(cut) == cut_lines, written
    assert_log(b"".join(text + b"\n" for text in written[-3:]), ALL_THREE)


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
