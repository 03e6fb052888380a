"""What a hostile caller, a hostile hosting user or a faulty platform program can do to a run, end
to end: signal state and a file-size limit inherited from the caller, something other than a
regular file at the log's path, adversarial JSON from the platform's programs, and terminal
controls in a program's standard error.

Most cases are differential: the same scene runs once plainly and once under the hostile
condition, each on a fresh platform, and the answers, the platform programs called and the log
records must agree (timestamps aside)."""

from __future__ import annotations

import json
import os
import re
import stat

import pytest

import expect
import simplatform
from cage_support import (ALICE_HOME, all_calls, caller_records, creating_marker, mkdir_words,
                          pendrel_failed, root_for)
from expect import QUERY_DOCUMENT, assert_answer, error_document
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY

RUN_LIMIT = 30.0


def limit(platform, seconds: float = RUN_LIMIT) -> float:
    # A sanitizer-instrumented build is several times slower.
    return seconds * (4 if expect.instrumented(platform.binary) else 1)


# --- scenes -------------------------------------------------------------------------------------

# (name, caller, arguments); the fresh platform has the example accounts and notifier files.
SCENES = [
    ("root queries alice", None, ["--json", "--id", "1001"]),
    ("root opts bob out", None, ["--json", "--id", "1002", "--notifyUser", "false"]),
    ("alice opts herself out", "alice", ["--json", "--notifyUser", "false"]),
]


def fresh(platforms):
    platform = platforms()
    simplatform.add_example_notifier_files(platform)
    # Hosting users may append to the log, so that every scene leaves records.
    expect.open_log_to_everyone(platform)
    return platform


_TIME = re.compile(rb"^" + expect.TIMESTAMP + rb" ", re.M)
_STAMP = re.compile(rb'"timestamp":\d+')


def outcome(platform, result) -> dict:
    """What a run left, timestamps aside: answer, status, standard error, calls, log, markers."""
    return {
        "answer": _STAMP.sub(b'"timestamp":T', result.stdout or b""),
        "status": result.status,
        "stderr": result.stderr,
        "calls": all_calls(platform),
        "log": _TIME.sub(b"T ", platform.log_bytes() or b""),
        "markers": {name: platform.has_marker(name) for name in ("alice", "bob")},
    }


# --- inherited signal state and file-size limit ---------------------------------------------------

# Runs the command (argv[2:]) after changing what it inherits, as a caller's process could.
LAUNCHER = r"""
import os, resource, signal, sys
condition = sys.argv[1]
if condition == "SIGCHLD ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
elif condition == "every signal blocked":
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
elif condition == "hangup, interrupt and termination ignored":
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_IGN)
elif condition.startswith("file-size limit "):
    size = int(condition.split()[-1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
elif condition == "standard output a pipe without reader, SIGPIPE blocked":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    reader, writer = os.pipe()
    os.close(reader)
    os.dup2(writer, 1)
os.execv(sys.argv[2], sys.argv[2:])
"""
PYTHON = "/usr/bin/python3"

SIGNAL_STATE = "/var/tmp/e2e-hardening/signal-state"


def record_signal_state(platform) -> None:
    """Puts a wrapper in front of each platform program that appends the blocked and ignored
    signal sets it started with to SIGNAL_STATE, then goes on as the fake."""
    platform.write_file(SIGNAL_STATE, b"", mode=0o666)
    platform.wrap_programs(
        "while read -r field value; do",
        f'  case $field in SigBlk:|SigIgn:) echo "$field $value" >>{SIGNAL_STATE} ;; esac',
        "done </proc/self/status")


def signal_states(platform) -> set[tuple[str, int]]:
    """The distinct (field, signal set) pairs that the platform's programs started with."""
    states = set()
    for line in (platform.read_file(SIGNAL_STATE) or b"").decode().splitlines():
        field, mask = line.split()
        states.add((field, int(mask, 16)))
    return states


# Nothing ignored and nothing blocked, the C library's own two signals (32 and 33) included: its
# posix_spawn would leave those two ignored in every child.
CLEAN_CHILD = {("SigBlk:", 0), ("SigIgn:", 0)}

LOG_BEFORE = b"2020-01-01T00:00:00.000000Z  INFO an earlier run\n" * 80

CONDITIONS = [
    "SIGCHLD ignored",
    "every signal blocked",
    "hangup, interrupt and termination ignored",
    # Every write to the log would pass the limit.
    f"file-size limit {len(LOG_BEFORE)}",
]


@pytest.mark.parametrize("scene, user, args", SCENES, ids=[scene for scene, *_ in SCENES])
@pytest.mark.parametrize("condition", CONDITIONS)
def test_inherited_signal_state_and_file_size_limit_change_nothing(platforms, condition, scene,
                                                                    user, args):
    plain = fresh(platforms)
    plain.write_file(simplatform.LOG_PATH, LOG_BEFORE, mode=0o666)
    expected = outcome(plain, plain.run(args, user=user, timeout=limit(plain)))
    assert expected["answer"].startswith(b'{"result":"success"'), expected

    hostile = fresh(platforms)
    hostile.write_file(simplatform.LOG_PATH, LOG_BEFORE, mode=0o666)
    record_signal_state(hostile)
    result = hostile.run_program([PYTHON, "-c", LAUNCHER, condition, hostile.binary, *args], user=user,
                                 timeout=limit(hostile))
    seen = outcome(hostile, result)
    if condition.startswith("file-size limit"):
        # Records that would pass the limit are dropped; nothing else changes.
        assert seen.pop("log") == _TIME.sub(b"T ", LOG_BEFORE)
        expected.pop("log")
    assert seen == expected
    # The platform's programs start with every signal at its default and nothing blocked.
    assert signal_states(hostile) == CLEAN_CHILD


def test_a_blocked_sigpipe_does_not_keep_a_gone_reader_from_ending_the_command(platform):
    result = platform.run_program(
        [PYTHON, "-c", LAUNCHER, "standard output a pipe without reader, SIGPIPE blocked", platform.binary,
         "--json", "--id", "1001"], stdout=None, timeout=limit(platform))
    assert result.status == -13, result
    assert result.stderr == b""


# --- the log's path ------------------------------------------------------------------------------

TARGET = "/var/tmp/e2e-hardening/target"


def _dangling_link(platform):
    platform.make_dir(os.path.dirname(TARGET))
    os.symlink(TARGET, platform.upper(simplatform.LOG_PATH))


def _link_to_a_file(platform):
    platform.write_file(TARGET, b"left alone\n", mode=0o666)
    os.symlink(TARGET, platform.upper(simplatform.LOG_PATH))


def _fifo(platform):
    os.mkfifo(platform.upper(simplatform.LOG_PATH), 0o666)


def _directory(platform):
    platform.make_dir(simplatform.LOG_PATH)


NOT_A_REGULAR_FILE = [
    # (case, how the log's path is prepared, the test for what is there afterwards)
    ("a dangling symbolic link", _dangling_link,
     lambda platform: os.path.islink(platform.upper(simplatform.LOG_PATH)) and not platform.exists(TARGET)),
    ("a symbolic link to a regular file", _link_to_a_file,
     lambda platform: platform.read_file(TARGET) == b"left alone\n"),
    ("a named pipe without reader", _fifo,
     lambda platform: stat.S_ISFIFO(os.lstat(platform.upper(simplatform.LOG_PATH)).st_mode)),
    ("a directory", _directory, lambda platform: os.path.isdir(platform.upper(simplatform.LOG_PATH))),
]


@pytest.mark.parametrize("scene, user, args", SCENES[:2], ids=[scene for scene, *_ in SCENES[:2]])
@pytest.mark.parametrize("case, prepare, left", NOT_A_REGULAR_FILE,
                         ids=[case for case, *_ in NOT_A_REGULAR_FILE])
def test_only_a_regular_file_is_used_as_the_log(platforms, case, prepare, left, scene, user, args):
    plain = fresh(platforms)
    expected = outcome(plain, plain.run(args, user=user, timeout=limit(plain)))

    hostile = fresh(platforms)
    hostile.remove(simplatform.LOG_PATH)
    prepare(hostile)
    seen = outcome(hostile, hostile.run(args, user=user, timeout=limit(hostile)))
    assert seen.pop("log") == b""
    expected.pop("log")
    assert seen == expected
    assert left(hostile)


# A named pipe that somebody reads: the open would succeed at once, so only the file type tells.
FIFO_WITH_READER = r"""
import os, subprocess, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
completed = subprocess.run(sys.argv[2:], stdout=subprocess.PIPE)
try:
    written = os.read(fd, 1 << 20)
except BlockingIOError:
    written = b""
sys.stdout.buffer.write(json.dumps({"answer": completed.stdout.decode(), "status": completed.returncode,
                                    "written": written.decode(errors="replace")}).encode())
""".replace("import os,", "import json, os,")


def test_a_named_pipe_with_a_reader_receives_no_records(platform):
    _fifo(platform)
    result = platform.run_program([PYTHON, "-c", FIFO_WITH_READER, simplatform.LOG_PATH, platform.binary,
                                   "--json", "--id", "1001"], timeout=limit(platform))
    seen = json.loads(result.stdout)
    assert QUERY_DOCUMENT.fullmatch(seen["answer"].encode()), seen
    assert seen["status"] == 0
    assert seen["written"] == ""


# --- adversarial JSON from the platform's programs ------------------------------------------------

MIB = 1 << 20


def memory_limit(platform) -> str:
    """Set-up that caps the command's data at 256 MiB, far above what reading a few MiB of answer
    needs. A sanitizer runtime maps far more than that up front, so an instrumented build runs
    without the cap."""
    return "" if expect.instrumented(platform.binary) else f"ulimit -d {256 * 1024}"


def nested_repeats(size: int) -> str:
    """{"a":0,"a":{"a":0,"a":{...}}}: a repeated member at every level."""
    depth = size // 12
    return '{"a":0,"a":' * depth + "0" + "}" * depth


def deep_arrays(size: int) -> str:
    return "[" * (size // 2) + "]" * (size // 2)


def many_users(size: int) -> str:
    """A valid answer whose every entry repeats a member besides its reseller."""
    entry = '{"reseller":"res1","x":1,"x":2}'
    return '{"users":[' + ",".join([entry] * (size // (len(entry) + 1))) + "]}"


def _helper_answers(platform, answer: str):
    platform.set_answer(HELPER, ["user-info-sys", "1001"], stdout=answer)


def _admins_answer(platform, answer: str):
    platform.set_answer(HELPER, ["admins"], stdout=answer)


def _configs_reader_answer(platform, answer: str):
    platform.set_answer(CONFIGS_READER, None, stdout=answer)


ADVERSARIAL = [
    # (case, who asks, where the document comes from, the document, a plain document that gives
    # the same answer)
    ("user lookup: repeated members nested deep", None, _helper_answers, nested_repeats(MIB), "[]"),
    ("user lookup: arrays nested deep", None, _helper_answers, deep_arrays(4 * MIB), "[]"),
    ("user lookup: many entries", None, _helper_answers, many_users(8 * MIB), '{"users":[{"reseller":"res1"}]}'),
    ("administrators: arrays nested deep", None, _admins_answer, deep_arrays(4 * MIB), "{}"),
]


@pytest.mark.parametrize("case, user, source, document, plain_document", ADVERSARIAL,
                         ids=[case for case, *_ in ADVERSARIAL])
def test_adversarial_documents_read_like_their_plain_counterparts(platforms, case, user, source,
                                                                  document, plain_document):
    args = ["--json", "--id", "1001"]
    plain = fresh(platforms)
    source(plain, plain_document)
    expected = outcome(plain, plain.run(args, timeout=limit(plain)))

    hostile = fresh(platforms)
    source(hostile, document)
    assert outcome(hostile, hostile.run(args, timeout=limit(hostile), setup=memory_limit(hostile))) == expected


def test_a_configs_reader_answer_nested_too_deep_is_a_parse_failure(platform):
    _configs_reader_answer(platform, deep_arrays(MIB))
    expect.open_log_to_everyone(platform)
    result = platform.run(["--json"], user="alice", timeout=limit(platform))
    failure = "failed to parse configs_reader output: nesting deeper than 512 levels"
    assert_answer(result, error_document("error: " + failure))
    expect.assert_log(platform.log_bytes(), [expect.processing_request(1001, 1001), expect.querying(1001),
                                             expect.query_failed(1001, failure)])


# --- terminal controls in a program's standard error ----------------------------------------------

def test_bidirectional_controls_in_standard_error_are_escaped_in_the_log(platform):
    stderr_text = "mkdir: \u202edenied\u202c \u2066x\u2069 \u2067\u2068\u202a\u202b\u202d\n"
    root = root_for(1001)
    platform.set_answer(HOST_ENTRY, root.entry_request("alice", mkdir_words(ALICE_HOME)), stderr=stderr_text,
                        status=1)
    result = platform.run(["--json", "--id", "1001", "--notifyUser", "false"])
    failure = "pendrel command failed: " + stderr_text
    assert_answer(result, error_document("error: " + failure))
    expect.assert_log(platform.log_bytes(), caller_records(
        root, 1001, False, creating_marker(1001, "alice"), pendrel_failed(stderr_text), failure=failure))
    log = platform.log_bytes().decode()
    assert all(chr(c) not in log for c in [*range(0x202A, 0x202F), *range(0x2066, 0x206A)])
    assert "\\u{202e}denied\\u{202c} \\u{2066}x\\u{2069}" in log
