"""The panel feature gate, end to end: every invocation first asks the control-panel helper
("panel-feature" "QEV") whether the QEV feature is available, through the time-limited helper
client. Only a clean run whose output is true, give or take Unicode White_Space, lets the command
go on; anything else prints the two-line notice and ends with status 0, before the log is
installed and before the command line is looked at.

The 30-second limit itself is exercised in test_gate_time_limit.py, which runs early and in
parallel with this module."""

from __future__ import annotations

import concurrent.futures
import os
import signal
import statistics
import time

import pytest

import expect
import simplatform
from expect import QUERY_DOCUMENT, VERSION, assert_answer, assert_log_starts_with, run_as
from gate_support import (GATE_ARGV, GATE_REQUEST, SCRATCH_DIR, assert_notice, kill_leftover_sleep,
                          process_runs, set_script_answer)
from simplatform import HELPER, Answer, fakes


def _gate_asked_once_first(platform, uid: int = 0) -> None:
    calls = platform.calls()
    assert calls, "the helper was never asked"
    assert (calls[0].uid, calls[0].argv) == (uid, GATE_ARGV)
    assert [call.argv for call in calls].count(GATE_ARGV) == 1


# --- a clear yes: the command goes on -------------------------------------------------------------

PROCEEDS = [
    # (case, the helper's answer to "panel-feature" "QEV")
    ("true and a line feed", Answer(stdout="true\n")),
    ("true without a line feed", Answer(stdout="true")),
    ("blanks and line breaks around", Answer(stdout=" \t true \r\n\n")),
    ("line breaks before", Answer(stdout="\n\r\ntrue\n\n")),
    ("vertical tab, form feed and next line around", Answer(stdout="\x0b\x0c\u0085true\u0085\x0c\x0b")),
    ("no-break spaces around", Answer(stdout="\u00a0true\u00a0\n")),
    ("other Unicode White_Space around",
     Answer(stdout="\u1680\u2000\u200a\u2028true\u2029\u202f\u205f\u3000")),
    ("more leading blanks than a pipe holds", Answer(stdout=" " * 200_000 + "true\n")),
    ("a warning on standard error", Answer(stdout="true\n", stderr="warning: cache is cold\n")),
    ("more standard error than a pipe holds", Answer(stdout="true\n", stderr="x" * 200_000)),
]


@pytest.mark.parametrize("case, answer", PROCEEDS, ids=[case for case, _ in PROCEEDS])
def test_the_command_goes_on_when_the_helper_says_true(platform, case, answer):
    platform.set_answer(HELPER, GATE_REQUEST, answer)
    result = platform.run(["--json", "--id", "1001"])
    assert_answer(result, QUERY_DOCUMENT, status=0)
    assert_log_starts_with(platform.log_bytes(),
                           [expect.processing_request(1001, 0), expect.querying(1001)])
    _gate_asked_once_first(platform)


@pytest.mark.parametrize("caller, args, answer, uid", [
    ("root", ["--version"], VERSION, 0),
    ("alice", ["--version"], VERSION, 1001),
    ("alice", ["--json"], QUERY_DOCUMENT, 1001),
    ("root in a user namespace", ["--json", "--id", "1001"],
     expect.error_document("error: permission denied"), 0),
])
def test_every_caller_is_gated_by_the_helper_run_as_that_caller(platform, caller, args, answer, uid):
    result = run_as(platform, caller, args)
    assert_answer(result, answer, status=0)
    _gate_asked_once_first(platform, uid)


# --- anything else: the notice ------------------------------------------------------------------------

NOTICE_ANSWERS = [
    # (case, the helper's answer to "panel-feature" "QEV")
    ("True", Answer(stdout="True\n")),
    ("TRUE", Answer(stdout="TRUE\n")),
    ("false", Answer(stdout="false\n")),
    ("empty output", Answer()),
    ("only white space", Answer(stdout=" \n\t\u00a0\r\n")),
    ("yes", Answer(stdout="yes\n")),
    ("1", Answer(stdout="1\n")),
    ("true twice", Answer(stdout="true true\n")),
    ("true as a JSON string", Answer(stdout='"true"\n')),
    ("true spelt out with blanks", Answer(stdout="t r u e\n")),
    ("true and a NUL", Answer(stdout="true\x00\n")),
    # Characters that look blank but are not Unicode White_Space stay part of the answer.
    ("zero width space before", Answer(stdout="\u200btrue\n")),
    ("byte order mark before", Answer(stdout="\ufefftrue\n")),
    ("Mongolian vowel separator after", Answer(stdout="true\u180e\n")),
    ("unit separator after", Answer(stdout="true\x1f\n")),
    # The run must end with status 0 for its output to count.
    ("true, exit status 1", Answer(stdout="true\n", status=1)),
    ("true, exit status 2 with a reason", Answer(stdout="true\n", stderr="  boom\n", status=2)),
    ("true, exit status 255", Answer(stdout="true\n", status=255)),
    ("true, killed by SIGKILL", Answer(stdout="true\n", signal="KILL")),
    ("true, ended by SIGTERM", Answer(stdout="true\n", signal="TERM")),
    # Output that is not UTF-8 fails the run, however true it starts.
    ("true, then a byte that never occurs in UTF-8", Answer(stdout=b"true\n\xff")),
    ("true, then a cut-off sequence", Answer(stdout=b"true\xc3")),
    ("true, then an encoded surrogate", Answer(stdout=b"true\n\xed\xa0\x80")),
    ("true, then an overlong blank", Answer(stdout=b"true\xc0\xa0")),
    ("a Latin-1 no-break space before true", Answer(stdout=b"\xa0true\n")),
]


@pytest.mark.parametrize("case, answer", NOTICE_ANSWERS, ids=[case for case, _ in NOTICE_ANSWERS])
def test_anything_but_a_clear_true_gives_the_notice(platform, case, answer):
    platform.set_answer(HELPER, GATE_REQUEST, answer)
    result = platform.run(["--json", "--id", "1001"])
    assert_notice(platform, result)


NOT_STARTED = [
    # (case, how the helper's path is spoilt)
    ("missing", lambda platform: platform.remove_program(HELPER)),
    ("not executable",
     lambda platform: platform.install_program(HELPER, fakes.fake_script(HELPER), mode=0o644)),
    ("a directory", lambda platform: platform.make_dir(HELPER)),
    # Run directly, never through a shell: a script without an interpreter line cannot start.
    ("a script without an interpreter line",
     lambda platform: platform.install_program(HELPER, "echo true\n", mode=0o755)),
]


@pytest.mark.parametrize("case, spoil", NOT_STARTED, ids=[case for case, _ in NOT_STARTED])
def test_a_helper_that_cannot_start_gives_the_notice(platform, case, spoil):
    spoil(platform)
    result = platform.run(["--json", "--id", "1001"])
    assert_notice(platform, result, helper_ran=False)


GATED_INVOCATIONS = [
    # (caller, arguments): each would get some other answer on a server with the feature
    ("root", ["--help"]),
    ("root", ["-h"]),
    ("root", ["--version"]),
    ("root", ["-V"]),
    ("root", ["--bogus"]),
    ("root", ["--json", "--id"]),
    ("root", ["--json", "--id", "1001"]),
    ("root", ["--json"]),
    ("root", []),
    ("root", ["--json", "--id", "1001", "--notifyUser", "false"]),
    ("alice", ["--help"]),
    ("alice", ["--json"]),
    ("alice", ["--json", "--notifyUser", "false"]),
    ("root in a user namespace", ["--json", "--id", "1001"]),
]

UNAVAILABLE = {
    "the helper says false": lambda platform: platform.set_answer(HELPER, GATE_REQUEST, stdout="false\n"),
    "the helper is missing": lambda platform: platform.remove_program(HELPER),
}


@pytest.mark.parametrize("why", list(UNAVAILABLE))
@pytest.mark.parametrize("caller, args", GATED_INVOCATIONS,
                         ids=[f"{caller}: {' '.join(args) or '(no arguments)'}"
                              for caller, args in GATED_INVOCATIONS])
def test_the_notice_comes_before_the_log_and_the_command_line(platform, why, caller, args):
    UNAVAILABLE[why](platform)
    result = run_as(platform, caller, args)
    # No help text, no usage error, no refusal, no JSON: the notice alone, status 0.
    assert_notice(platform, result, uid=1001 if caller == "alice" else 0,
                  helper_ran=why != "the helper is missing")
    assert not platform.has_marker("alice")


# --- standard input ---------------------------------------------------------------------------------

STDIN_RECORD = f"{SCRATCH_DIR}/stdin-record"


def _record_stdin_first(platform, program: str, request: list[str] | None) -> None:
    """Makes the fake note its request and the identity (device:inode) of its standard input
    before it gives its usual answer, or does its usual job where it has no answer."""
    path = f"{fakes.ANSWERS_ROOT}/{fakes.ANSWER_KEYS[program]}/{fakes.request_key(request)}"
    usual = (platform.read_file(path) or b"").decode()
    record = ('printf \'%s\\t%s\\n\' "$0 $*" "$(stat -L -c %d:%i /proc/self/fd/0)" >>'
              f"{STDIN_RECORD}\n")
    set_script_answer(platform, program, request, record + usual)


def _stdin_records(platform) -> list[tuple[str, str]]:
    lines = (platform.read_file(STDIN_RECORD) or b"").decode().splitlines()
    return [tuple(line.rsplit("\t", 1)) for line in lines]


def _identity(info: os.stat_result) -> str:
    return f"{info.st_dev}:{info.st_ino}"


def _stdin_from_file(tmp_path, line: bytes):
    path = tmp_path / "stdin"
    path.write_bytes(line)
    return open(path, "rb")


def _stdin_from_pipe(tmp_path, line: bytes):
    read_end, write_end = os.pipe()
    os.write(write_end, line)
    os.close(write_end)
    return os.fdopen(read_end, "rb")


STDIN_KINDS = {"a file": _stdin_from_file, "a pipe": _stdin_from_pipe}

OTHER_PROGRAMS = [
    # (caller, arguments, the starts of the other runs of platform programs that the request makes)
    ("root", ["--json", "--id", "1001"],
     {f"{HELPER} user-info-sys 1001", f"{HELPER} admins"}),
    ("alice", ["--json"], {f"{simplatform.CONFIGS_READER} notification_allowed"}),
    ("root", ["--json", "--id", "1001", "--notifyUser", "false"], {simplatform.HOST_ENTRY}),
    ("alice", ["--json", "--notifyUser", "false"], {simplatform.USER_ENTRY}),
]


@pytest.mark.parametrize("kind", list(STDIN_KINDS))
@pytest.mark.parametrize("caller, args, others", OTHER_PROGRAMS,
                         ids=[f"{caller}: {' '.join(args)}" for caller, args, _ in OTHER_PROGRAMS])
def test_only_the_gate_helper_inherits_standard_input(platform, tmp_path, kind, caller, args, others):
    simplatform.add_example_notifier_files(platform)
    platform.write_file(STDIN_RECORD, b"", mode=0o666)
    # The gate's helper reads a line from its standard input and gives it back in a file.
    got_line = f"{SCRATCH_DIR}/helper-read"
    platform.write_file(got_line, b"", mode=0o666)
    set_script_answer(platform, HELPER, GATE_REQUEST,
                      f"IFS= read -r line && printf '%s' \"$line\" >{got_line}\n"
                      "printf 'true\\n'\nexit 0\n")
    _record_stdin_first(platform, HELPER, GATE_REQUEST)
    _record_stdin_first(platform, HELPER, ["user-info-sys", "1001"])
    _record_stdin_first(platform, HELPER, ["admins"])
    _record_stdin_first(platform, simplatform.CONFIGS_READER, None)
    _record_stdin_first(platform, simplatform.HOST_ENTRY, None)
    _record_stdin_first(platform, simplatform.USER_ENTRY, None)

    with STDIN_KINDS[kind](tmp_path, b"a line for the helper\nand more\n") as stdin:
        given = _identity(os.fstat(stdin.fileno()))
        result = run_as(platform, caller, args, stdin=stdin)

    assert result.status == 0 and result.stderr == b"", result
    assert result.stdout.startswith(b"{") and b'"result":"success"' in result.stdout, result.stdout
    assert platform.read_file(got_line) == b"a line for the helper"
    records = _stdin_records(platform)
    assert records[0] == (f"{HELPER} panel-feature QEV", given)
    null_device = _identity(os.stat("/dev/null"))
    for other in others:
        assert any(request.startswith(other) for request, _ in records[1:]), (other, records)
    for request, identity in records[1:]:
        assert identity == null_device, f"{request} got standard input {identity}, not /dev/null"


# --- a helper that leaves something behind -----------------------------------------------------------

LEFTOVERS = [
    # (case, what the helper writes, then what a background process that it leaves behind
    # writes to the same standard output a second later, whether the command goes on)
    ("the leftover exits without writing", "true\n", "", True),
    ("the leftover writes the rest of the answer", "tr", "ue\n", True),
    ("the leftover spoils the answer", "true\n", "false\n", False),
]


@pytest.mark.parametrize("case, written, later, proceeds", LEFTOVERS,
                         ids=[case for case, *_ in LEFTOVERS])
def test_output_held_open_by_a_leftover_process_is_read_to_its_end(platform, case, written, later,
                                                                   proceeds):
    # The helper exits with 0 at once; its output counts only once the pipe has closed, which
    # the leftover does after a second. (A leftover that never closes it is cut off at the
    # 30-second limit: see test_gate_time_limit.py.)
    set_script_answer(platform, HELPER, GATE_REQUEST,
                      f"printf '{written}'\n"
                      f"(sleep 1; printf '{later}') &\n"
                      "exit 0\n")
    result = platform.run(["--json", "--id", "1001"])
    elapsed = result.ended - result.started
    assert 1.0 <= elapsed < 5.0, f"the command took {elapsed:.2f}s"
    if proceeds:
        assert_answer(result, QUERY_DOCUMENT, status=0)
        _gate_asked_once_first(platform)
    else:
        assert_notice(platform, result)


# --- the command ended by a signal while its helper runs ------------------------------------------

HANGING_PIDS = f"{SCRATCH_DIR}/hanging-helper-pids"
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT]
# How long the hanging helper may outlive the command: the kernel ends it as the command ends.
HELPER_GONE_WITHIN = 2.0


def _wait_for_pids(platform, path: str, seconds: float) -> tuple[int, int]:
    """The pids that the fake noted (its own and its parent's), once it has noted them."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        words = (platform.read_file(path) or b"").split()
        if len(words) == 2:
            return int(words[0]), int(words[1])
        time.sleep(0.01)
    raise AssertionError(f"the helper did not note its pids in {seconds}s")


@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=[signum.name for signum in ENDING_SIGNALS])
def test_a_hanging_helper_ends_with_the_command_that_a_signal_ends(platform, signum):
    # The helper notes its pid and its parent's (the command's), then hangs as the same process,
    # well past the command's 30-second limit. The caller ends the command meanwhile.
    platform.write_file(HANGING_PIDS, b"", mode=0o666)
    set_script_answer(platform, HELPER, GATE_REQUEST, f"echo $$ $PPID >{HANGING_PIDS}\nexec sleep 60\n")
    helper = None
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            running = pool.submit(platform.run, ["--json", "--id", "1001"])
            try:
                helper, command = _wait_for_pids(platform, HANGING_PIDS, 20.0)
            finally:
                # Whatever happened, the run must not be left waiting out the limit.
                words = (platform.read_file(HANGING_PIDS) or b"").split()
                if len(words) == 2:
                    os.kill(int(words[1]), signum)
            result = running.result()
        assert result.status == -signum, f"the command ended with {result.status}, not by {signum.name}"
        assert result.stdout == b"", f"standard output: {result.stdout!r}"
        deadline = time.monotonic() + HELPER_GONE_WITHIN
        while process_runs(helper) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not process_runs(helper), (
            f"the helper (pid {helper}) still runs {HELPER_GONE_WITHIN}s after the command (pid {command}) "
            f"was ended by {signum.name}")
    finally:
        if helper is not None:
            kill_leftover_sleep(helper)


# --- latency ---------------------------------------------------------------------------------------------

# On a quiet machine a run of the helper alone on the simulated platform takes about 20 ms and the
# command adds about 8 ms to it; a fixed 50 ms poll would add about 50 ms more. On a busy machine
# the command's own start-up grows with the load until it hides that difference.
QUIET_HELPER_RUN = 0.040
MAX_EXTRA = 0.030


def test_a_prompt_helper_costs_no_fixed_poll_interval(platform):
    # Waiting in fixed 50 ms steps would cost about 50 ms on every run: the first look at the
    # child comes before it has even started. Waking when the child ends costs nothing beyond
    # the command's own start-up. Each run pays for the simulated platform's mounts and the
    # helper, so every run of the command is paired with a run of the helper alone in the same
    # way, and the median of the differences is compared.
    if expect.instrumented(platform.binary):
        pytest.skip("an instrumented build's start-up dwarfs the difference; the process "
                    "module's unit tests measure the wake-up there")
    extra, helper_alone = [], []
    for _ in range(15):
        result = platform.run(["--version"])
        assert_answer(result, VERSION, status=0)
        alone = platform.run_program([HELPER, *GATE_REQUEST])
        assert alone.stdout == b"true\n" and alone.status == 0
        helper_alone.append(alone.ended - alone.started)
        extra.append((result.ended - result.started) - helper_alone[-1])
    reference, cost = statistics.median(helper_alone), statistics.median(extra)
    if reference > QUIET_HELPER_RUN:
        pytest.skip(f"the machine is too busy to time the command end to end (the helper alone "
                    f"takes {reference * 1000:.1f} ms); the process module's unit tests pair "
                    f"their runs in-process instead")
    assert cost < MAX_EXTRA, (f"the command costs {cost * 1000:.1f} ms over its helper "
                              f"(which alone takes {reference * 1000:.1f} ms)")
