"""Faults around the command, end to end: a reader of standard output that goes away in the middle
of a request, a log directory that cannot be written, a helper that floods both of its streams,
platform programs killed by signals from outside or leaving processes of their own behind, the
command killed while a program it starts is not yet running, descriptors that the command
inherits, password database entries too large for any lookup, a password database without root,
memory running out (during start-up too), a standard output handed over non-blocking and nearly
full, and a closed standard error where /dev/null is missing.

In every case the command keeps its contract (answer, exit status, log records), nothing hangs
(every run has a short time limit of its own), and no platform program that the command started
is left once the command has ended: every start of a platform program is recorded with its pid,
and each of those processes must be gone, reaped by the command, when the run returns.

What other modules already cover is not repeated here: standard output on /dev/full or closed
(test_frontend.py), procfs hidden by a tmpfs (test_frontend.py, test_identity.py), queries for
password database entries around the buffer sizes (test_identity.py), and the descriptors that
children see in ordinary runs (test_cage.py)."""

from __future__ import annotations

import base64
import concurrent.futures
import dataclasses
import fcntl
import json
import os
import re
import shlex
import signal
import struct
import termios
import time

import pytest

import expect
import simplatform
from cage_support import (ALICE_HOME, Caller, all_calls, assert_marker_made_by, caller_records,
                          creating_marker, gate_then, marker_dir_of, mkdir_words, pendrel_failed,
                          prepare_log_for, record_descriptors, rm_words, root_for, touch_words,
                          update_records, user_itself)
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, assert_answer, assert_log, error_document
from fault_support import (ANSWERED, DATABASE_CASES, DATABASE_FAULT, DATABASE_IDS, FAULTS, LOADER, OUT_OF_MEMORY,
                           assert_database_case, assert_start_up_sweep, describe, drop_root_account,
                           sweep_start_up)
from gate_support import GATE_REQUEST, assert_notice, kill_leftover_sleep, set_script_answer
from policy_support import (ADMIN, CUSTOMER_ONLY, ON_FAULTS_N, OWN, PREFIX, checked, reader_checked,
                            reader_failed, reader_query_failed)
from preload_support import HOOK_RECORDS, install_hook, run_env
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY, Answer, fakes

# Every run gets this long at most: a hang fails the case instead of stalling the suite. A
# sanitizer-instrumented build gets four times as long for this and for every other bound on
# time below: its runtime makes the command several times slower, much more so on large output.
RUN_LIMIT = 20.0
INSTRUMENTED_SLOWDOWN = 4


def budget(platform, seconds: float) -> float:
    return seconds * (INSTRUMENTED_SLOWDOWN if expect.instrumented(platform.binary) else 1)


SCRATCH = "/var/tmp/e2e-faults"
PIDS = f"{SCRATCH}/pids"  # one line per start of a platform program: its pid
GRANDCHILDREN = f"{SCRATCH}/grandchildren"  # pids of processes that the fakes leave behind

ROOT = root_for(1001)
ALICE = user_itself("alice", 1001)


def _scratch_file(platform, path: str) -> None:
    """An empty file that every user of the simulated system may write."""
    platform.write_file(path, b"", mode=0o666)


def watch_programs(platform, *more_steps: str) -> None:
    """Puts a wrapper in front of each platform program that appends its pid to PIDS, runs
    `more_steps`, and then goes on as the fake."""
    _scratch_file(platform, PIDS)
    _scratch_file(platform, GRANDCHILDREN)
    platform.wrap_programs(f"echo $$ >>{PIDS}", *more_steps)


def _pids(platform, path: str) -> list[int]:
    return [int(word) for word in (platform.read_file(path) or b"").split()]


def _describe(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return f"{pid} ({words})"
    except OSError:
        return str(pid)


def _has_ended(pid: int) -> bool:
    """Gone, or a zombie: the process runs no more (a zombie whose parent has gone waits for the
    system to collect it)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            state = file.read().rsplit(b")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in (b"Z", b"X")


def assert_no_program_left(platform) -> None:
    """Every platform program that the command started is gone: the command waited for each of
    them before it ended, so not even a zombie is left. Processes that a fake left behind on
    purpose have ended too (they may still wait for the system to collect them)."""
    started = _pids(platform, PIDS)
    assert started, "no platform program was started"
    left = [_describe(pid) for pid in started if os.path.exists(f"/proc/{pid}")]
    assert not left, f"platform programs still there after the command ended: {left}"
    deadline = time.monotonic() + 3.0
    while True:
        running = [pid for pid in _pids(platform, GRANDCHILDREN) if not _has_ended(pid)]
        if not running or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    assert not running, f"processes left behind by the fakes still run: {[_describe(p) for p in running]}"


def run_request(platform, caller: Caller, args: list[str], **options):
    prepare_log_for(platform, caller)
    return platform.run(["--json", *caller.id_args, *args], **caller.options,
                        timeout=budget(platform, RUN_LIMIT), **options)


def elapsed(result) -> float:
    return result.ended - result.started


def answer_then(answer: Answer, rest: str) -> str:
    """A fake's answer snippet that writes what the answer writes, then runs rest instead of
    ending with the answer's status."""
    script = answer.script()
    assert script.endswith("exit 0\n")
    return script[:-len("exit 0\n")] + rest


# --- the reader of standard output goes away in the middle of a request ---------------------------

READER_PID = f"{SCRATCH}/reader.pid"
STATUS = f"{SCRATCH}/status"
STDERR = f"{SCRATCH}/stderr"

# The command writes into a pipe whose reader only waits (its pid noted); the shell notes the
# command's exit status and standard error. A platform program that the request runs ends the
# reader, so by the time the answer is written nobody reads the pipe any more.
PIPELINE = ('{ "$0" "$@" 2>%s; echo $? >%s; } | /bin/sh -c \'echo $$ >%s; exec sleep 30\'\n'
            % (STDERR, STATUS, READER_PID))


def end_the_reader_then(rest: str) -> str:
    """A snippet for a fake: wait until the reader has noted its pid, end it, and wait until it
    has gone (its end of the pipe is closed once it no longer runs), then go on with rest."""
    return (f"n=0; while [ ! -s {READER_PID} ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done\n"
            f"reader=$(cat {READER_PID})\n"
            'kill -s TERM "$reader"\n'
            'n=0; while [ -e "/proc/$reader" ] && [ $n -lt 1000 ] && '
            '! grep -qs "^State:[[:space:]]*Z" "/proc/$reader/status"; do sleep 0.01; n=$((n + 1)); done\n'
            + rest)


def _reader_goes_during_touch(platform):
    set_script_answer(platform, HOST_ENTRY, ["alice", *touch_words(ALICE_HOME)], end_the_reader_then(""))


def _reader_goes_during_configs_reader(platform):
    set_script_answer(platform, CONFIGS_READER, None,
                      end_the_reader_then("printf '{\"notification_allowed\":true}\\n'\nexit 0\n"))


def _reader_goes_during_admins(platform):
    set_script_answer(platform, HELPER, ["admins"], end_the_reader_then("printf '[\"root\"]'\nexit 0\n"))


READER_GONE_CASES = [
    # (case, caller, arguments after --json, which program ends the reader, the whole log)
    ("root opts alice out", ROOT, ["--notifyUser", "false"], _reader_goes_during_touch,
     update_records(1001, False, creating_marker(1001, "alice"))),
    ("alice queries", ALICE, [], _reader_goes_during_configs_reader,
     [expect.processing_request(1001, 1001), expect.querying(1001), reader_checked(True)]),
    ("root queries carol", root_for(1003), [], _reader_goes_during_admins,
     [expect.processing_request(1003, 0), expect.querying(1003),
      checked("carol", "root", ADMIN, True)]),
]


@pytest.mark.parametrize("sigpipe", ["default", "inherited as ignored"])
@pytest.mark.parametrize("case, caller, args, prepare, records", READER_GONE_CASES,
                         ids=[case for case, *_ in READER_GONE_CASES])
def test_reader_gone_during_the_request_ends_the_command_by_sigpipe(platform, sigpipe, case, caller,
                                                                     args, prepare, records):
    simplatform.add_example_notifier_files(platform)
    watch_programs(platform)
    _scratch_file(platform, READER_PID)
    _scratch_file(platform, STATUS)
    _scratch_file(platform, STDERR)
    prepare_log_for(platform, caller)
    prepare(platform)
    script = ("trap '' PIPE\n" if sigpipe != "default" else "") + PIPELINE
    result = platform.run_program(["/bin/sh", "-c", script, platform.binary, "--json",
                                   *caller.id_args, *args], **caller.options,
                                  timeout=budget(platform, RUN_LIMIT))
    # Killed by SIGPIPE, as the shell reports it (128 + 13), without a word on standard error.
    assert platform.read_file(STATUS) == b"141\n", (platform.read_file(STATUS), result)
    assert platform.read_file(STDERR) == b""
    # The work was done and logged in full before the answer met the closed pipe.
    assert_log(platform.log_bytes(), records)
    if args:
        assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
    assert_no_program_left(platform)


# --- the log's directory is read-only -------------------------------------------------------------

EARLIER = b"2020-01-01T00:00:00.000000Z  INFO an earlier run\n"


def read_only_log_directory(platform) -> str:
    """Set-up that makes /var/log read-only for the run; the fakes' call log, which lies there
    too, stays writable through a bind mount of its own."""
    calls = platform.upper(fakes.CALL_LOG)
    return (f"mount --bind /var/log /var/log && mount -o remount,bind,ro /var/log && "
            f"mount --bind {calls} {fakes.CALL_LOG}")


READ_ONLY_CASES = [
    # (case, caller, arguments after --json, log before (None: absent), marker before, entry words)
    ("root queries, no log yet", ROOT, [], None, False, []),
    ("root queries, a log with earlier records", ROOT, [], EARLIER, True, []),
    ("root opts out, no log yet", ROOT, ["--notifyUser", "false"], None, False,
     [mkdir_words(ALICE_HOME), touch_words(ALICE_HOME)]),
    ("root opts in, a log with earlier records", ROOT, ["--notifyUser", "true"], EARLIER, True,
     [rm_words(ALICE_HOME)]),
    ("alice queries, a log she may write", ALICE, [], EARLIER, True, []),
    ("alice opts out, a log she may write", ALICE, ["--notifyUser", "false"], EARLIER, False,
     [mkdir_words(ALICE_HOME), touch_words(ALICE_HOME)]),
]


@pytest.mark.parametrize("case, caller, args, log_before, marker, words", READ_ONLY_CASES,
                         ids=[case for case, *_ in READ_ONLY_CASES])
def test_a_read_only_log_directory_changes_nothing_but_the_records(platform, case, caller, args,
                                                                    log_before, marker, words):
    simplatform.add_example_notifier_files(platform)
    watch_programs(platform)
    if log_before is not None:
        platform.write_file(simplatform.LOG_PATH, log_before, mode=0o666)
    if marker:
        platform.create_marker("alice")
    result = run_request(platform, caller, args, setup=read_only_log_directory(platform))
    if args:
        assert_answer(result, UPDATE_DOCUMENT, status=0)
        if args[-1] == "false":
            assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
        else:
            assert not platform.has_marker("alice")
    else:
        match = assert_answer(result, QUERY_DOCUMENT, status=0)
        # res1 allows its customers, and so does the configs reader.
        assert match.groups()[1:] == (b"false" if marker else b"true", b"true")
    calls = all_calls(platform)
    if args:
        assert calls == gate_then(caller, *[caller.entry_argv("alice", w) for w in words])
    else:
        assert calls[:1] == gate_then(caller)
        asked = [argv[:2] for _, argv in calls[1:]]
        assert asked == ([[HELPER, "user-info-sys"], [HELPER, "admins"]] if caller.host_root
                         else [[CONFIGS_READER, "notification_allowed"]])
    # No records, and an existing log is left exactly as it was.
    assert platform.log_bytes() == log_before
    assert_no_program_left(platform)


# --- a helper that floods both of its streams -------------------------------------------------------

FLOOD = 64 * 1024 * 1024

# A helper answer that writes 64 MiB of x to standard output and 64 MiB of e to standard error at
# the same time, then exits with 0.
FLOODING = (f"head -c {FLOOD} /dev/zero | tr '\\000' x &\n"
            f"head -c {FLOOD} /dev/zero | tr '\\000' e >&2\n"
            "wait\nexit 0\n")


def test_a_gate_helper_flooding_both_streams_gives_the_notice(platform):
    watch_programs(platform)
    set_script_answer(platform, HELPER, GATE_REQUEST, FLOODING)
    result = run_request(platform, ROOT, [])
    assert_notice(platform, result)
    # Inside the helper's 30-second limit, whatever the build: the flood was read to its end, not
    # cut off by the time limit (which would give the same notice).
    assert elapsed(result) < 25.0, f"the command took {elapsed(result):.1f}s"
    assert_no_program_left(platform)


LOOKUP_FLOODS = [
    # (the flooding request, whom root asks about, the reseller used): the defaults are reseller
    # root and root the only administrator, so NOTIFY_CUSTOMER decides, and it allows.
    (["user-info-sys", "1001"], "alice", "root"),  # not res1, as the cast would have it
    (["admins"], "carol", "root"),  # root is an administrator, as the default list has it
]


@pytest.mark.parametrize("flooding, name, reseller", LOOKUP_FLOODS,
                         ids=[" ".join(request) for request, *_ in LOOKUP_FLOODS])
def test_a_lookup_flooding_both_streams_gives_its_default(platform, flooding, name, reseller):
    # res1 is no administrator and its own file forbids; nobody else has a file, and the
    # server-wide fallback forbids too. Only the administrator route allows.
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_N)
    watch_programs(platform)
    set_script_answer(platform, HELPER, flooding, FLOODING)
    uid = platform.user(name).uid
    result = run_request(platform, root_for(uid), [])
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    assert match.group(3) == b"true"
    assert_log(platform.log_bytes(), [expect.processing_request(uid, 0), expect.querying(uid),
                                      checked(name, reseller, ADMIN, True)])
    assert_no_program_left(platform)


# --- platform programs killed from outside -----------------------------------------------------------

KILL_ME = f"{SCRATCH}/kill-me"  # the pid of the fake to be killed, once it waits to be


def killable(answer: Answer) -> str:
    """A fake's answer snippet: write the answer's output, note the pid, then wait (as the same
    process) until killed."""
    return answer_then(answer, f"echo $$ >{KILL_ME}\nexec sleep 30\n")


def _kill_once_waiting(platform, signum: int) -> int:
    """Waits for the fake to note its pid, then kills it with the signal."""
    path = platform.upper(KILL_ME)
    deadline = time.monotonic() + budget(platform, RUN_LIMIT)
    while time.monotonic() < deadline:
        text = path.read_bytes().strip() if path.exists() else b""
        if text:
            os.kill(int(text), signum)
            return int(text)
        time.sleep(0.01)
    raise AssertionError("the fake never noted its pid")


CAGE_STDERR = "mkdir: interrupted\n"
READER_FAILURE = PREFIX + "partial \n dying\n"

KILLED_CASES = [
    # (case, caller, arguments after --json, program, its request, what it writes before it is killed)
    ("root's cage command", ROOT, ["--notifyUser", "false"], HOST_ENTRY,
     ["alice", *mkdir_words(ALICE_HOME)], Answer(stderr=CAGE_STDERR)),
    ("alice's cage command", ALICE, ["--notifyUser", "false"], USER_ENTRY, mkdir_words(ALICE_HOME),
     Answer(stderr=CAGE_STDERR)),
    ("the configs reader", ALICE, [], CONFIGS_READER, None, Answer(stdout="partial", stderr="dying\n")),
    ("the reseller lookup", ROOT, [], HELPER, ["user-info-sys", "1001"],
     Answer(stdout='{"users":[{"reseller":"res1"}]}')),
    ("the administrators lookup", ROOT, [], HELPER, ["admins"], Answer(stdout='["res1"]')),
    ("the gate's helper", ROOT, [], HELPER, GATE_REQUEST, Answer(stdout="true\n")),
]


def _expect_after_kill(platform, case: str, caller: Caller, result) -> None:
    if case.endswith("cage command"):
        failure = "pendrel command failed: " + CAGE_STDERR
        assert_answer(result, error_document("error: " + failure), status=0)
        assert_log(platform.log_bytes(), caller_records(
            caller, 1001, False, creating_marker(1001, "alice"), pendrel_failed(CAGE_STDERR),
            failure=failure))
        # touch never ran, and nothing was made.
        assert all_calls(platform) == gate_then(caller, caller.entry_argv("alice", mkdir_words(ALICE_HOME)))
        assert not platform.exists(marker_dir_of(ALICE_HOME))
    elif case == "the configs reader":
        assert_answer(result, error_document("error: " + READER_FAILURE), status=0)
        assert_log(platform.log_bytes(), [
            expect.processing_request(1001, 1001), expect.querying(1001),
            reader_failed(READER_FAILURE), reader_query_failed(READER_FAILURE)])
    elif case == "the gate's helper":
        assert_notice(platform, result)
    else:
        # What the killed lookup wrote does not count: reseller root, root the only administrator.
        match = assert_answer(result, QUERY_DOCUMENT, status=0)
        reseller, source, allowed = (("root", ADMIN, True) if case == "the reseller lookup"
                                     else ("res1", OWN, False))
        assert match.group(3) == (b"true" if allowed else b"false")
        assert_log(platform.log_bytes(), [expect.processing_request(1001, 0), expect.querying(1001),
                                          checked("alice", reseller, source, allowed)])


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
@pytest.mark.parametrize("case, caller, args, program, asked, written", KILLED_CASES,
                         ids=[case for case, *_ in KILLED_CASES])
def test_a_platform_program_killed_while_it_runs(platform, signum, case, caller, args, program,
                                                 asked, written):
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_N)
    watch_programs(platform)
    _scratch_file(platform, KILL_ME)
    set_script_answer(platform, program, asked, killable(written))
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        killer = pool.submit(_kill_once_waiting, platform, signum)
        result = run_request(platform, caller, args)
        killed = killer.result()
    assert killed in _pids(platform, PIDS)
    assert elapsed(result) < budget(platform, 10.0), f"the command took {elapsed(result):.1f}s"
    _expect_after_kill(platform, case, caller, result)
    assert_no_program_left(platform)


# --- the command killed while it starts a program ----------------------------------------------------

KILLED_STARTING = [
    # (case, caller, arguments after --json, which of the command's starts is under way, the
    # programs that ran before it)
    ("the gate's helper", ROOT, [], 1, []),
    ("a lookup", ROOT, [], 2, [HELPER]),
    ("root's cage command", ROOT, ["--notifyUser", "false"], 2, [HELPER]),
    ("alice's cage command", ALICE, ["--notifyUser", "false"], 2, [HELPER]),
]


@pytest.mark.parametrize("case, caller, args, start, before", KILLED_STARTING,
                         ids=[case for case, *_ in KILLED_STARTING])
def test_a_program_whose_starter_was_killed_never_runs(platform, preload_hook, case, caller, args, start,
                                                       before):
    # A preloaded hook kills the command with SIGKILL in the child of one of its starts, while the
    # child still shares the command's memory, before the child has asked to be killed along with
    # the command; the child then waits until another process has taken it over. It must end
    # without running the program: the command that would have waited for it is gone.
    if preload_hook is None:
        pytest.skip("no --preload-hook given: pass the exec_open_hook library of the build")
    watch_programs(platform)
    install_hook(platform, preload_hook, f"0 {HOOK_RECORDS}\nkill-starter {simplatform.BINARY_NAME} {start}\n")
    result = run_request(platform, caller, args, env=run_env(platform.binary))
    assert (result.status, result.stdout) == (-signal.SIGKILL, b""), result
    killers = [line.split() for line in (platform.read_file(HOOK_RECORDS) or b"").splitlines()
               if line.split()[2:3] == [b"killed-starter"]]
    assert len(killers) == 1, f"the hook's records: {platform.read_file(HOOK_RECORDS)!r}"
    child = int(killers[0][0])
    deadline = time.monotonic() + budget(platform, 5.0)
    while not _has_ended(child) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _has_ended(child), f"the orphaned child {_describe(child)} still runs"
    assert [call.program for call in platform.calls()] == before
    assert not any(os.path.exists(f"/proc/{pid}") for pid in _pids(platform, PIDS))
    assert not platform.exists(marker_dir_of(ALICE_HOME))


# --- processes that a platform program leaves behind --------------------------------------------------

def _lingering(stream_redirect: str, text: str) -> str:
    """A snippet that starts a process in the background which keeps the fake's standard error
    (or output) open for half a second after the fake itself has ended, then writes the text to
    it."""
    return (f"/bin/sh -c 'echo $$ >>{GRANDCHILDREN}; sleep 0.5; printf \"%s\" \"$0\" {stream_redirect}' "
            f"'{text}' &\n")


LINGERING_CASES = [
    # (case, caller, arguments after --json, program, its request, snippet of the fake)
    ("a cage command killed, its leftover still writing", ROOT, ["--notifyUser", "false"],
     HOST_ENTRY, ["alice", *mkdir_words(ALICE_HOME)],
     "printf 'early\\n' >&2\n" + _lingering(">&2", "late\n") + "kill -s KILL $$\n"),
    ("a configs reader failing, its leftover still writing", ALICE, [], CONFIGS_READER, None,
     "printf out\nprintf 'early\\n' >&2\n" + _lingering(">&2", "late\n") + "exit 3\n"),
    ("a lookup whose leftover finishes the answer", ROOT, [], HELPER, ["user-info-sys", "1001"],
     "printf '{\"users\":['\n" + _lingering("", '{"reseller":"res1"}]}') + "exit 0\n"),
]


def _expect_after_lingering(platform, case: str, caller: Caller, result) -> None:
    if case.startswith("a cage command"):
        # Everything written to standard error until it closed counts, the leftover's line too.
        stderr_text = "early\nlate\n"
        failure = "pendrel command failed: " + stderr_text
        assert_answer(result, error_document("error: " + failure), status=0)
        assert_log(platform.log_bytes(), caller_records(
            caller, 1001, False, creating_marker(1001, "alice"), pendrel_failed(stderr_text),
            failure=failure))
    elif case.startswith("a configs reader"):
        failure = PREFIX + "out \n early\nlate\n"
        assert_answer(result, error_document("error: " + failure), status=0)
        assert_log(platform.log_bytes(), [
            expect.processing_request(1001, 1001), expect.querying(1001),
            reader_failed(failure), reader_query_failed(failure)])
    else:
        # The answer is whole only once the leftover has written its part: res1, its file forbids.
        match = assert_answer(result, QUERY_DOCUMENT, status=0)
        assert match.group(3) == b"false"
        assert_log(platform.log_bytes(), [expect.processing_request(1001, 0), expect.querying(1001),
                                          checked("alice", "res1", OWN, False)])


@pytest.mark.parametrize("case, caller, args, program, asked, snippet", LINGERING_CASES,
                         ids=[case for case, *_ in LINGERING_CASES])
def test_output_held_open_by_a_leftover_is_read_to_its_end(platform, case, caller, args, program,
                                                           asked, snippet):
    platform.set_server_config(CUSTOMER_ONLY)
    platform.set_reseller_config("res1", ON_FAULTS_N)
    watch_programs(platform)
    set_script_answer(platform, program, asked, snippet)
    result = run_request(platform, caller, args)
    # Captured runs wait without a time limit until both streams are closed.
    assert 0.5 <= elapsed(result) < budget(platform, 10.0), f"the command took {elapsed(result):.1f}s"
    _expect_after_lingering(platform, case, caller, result)
    assert_no_program_left(platform)


DETACHED = f"{SCRATCH}/detached"


def _kill_detached(platform) -> None:
    """Ends the sleeps that the fakes left behind, which are ours to clean up."""
    for pid in _pids(platform, DETACHED):
        kill_leftover_sleep(pid)


# A background sleep with its standard streams elsewhere: it holds none of the command's pipes.
DETACH = f"sleep 30 </dev/null >/dev/null 2>&1 &\necho $! >>{DETACHED}\n"

DETACHED_CASES = [
    # (case, caller, arguments after --json, program, its request, snippet of the fake)
    ("a cage command", ROOT, ["--notifyUser", "false"], HOST_ENTRY,
     ["alice", *mkdir_words(ALICE_HOME)], DETACH),  # then the fake makes the directory
    ("the configs reader", ALICE, [], CONFIGS_READER, None,
     DETACH + "printf '{\"notification_allowed\":false}'\nexit 0\n"),
    ("a lookup", ROOT, [], HELPER, ["admins"], DETACH + "printf '[\"root\"]'\nexit 0\n"),
]


@pytest.mark.parametrize("case, caller, args, program, asked, snippet", DETACHED_CASES,
                         ids=[case for case, *_ in DETACHED_CASES])
def test_a_detached_leftover_does_not_hold_up_the_command(platform, case, caller, args, program,
                                                          asked, snippet):
    watch_programs(platform)
    _scratch_file(platform, DETACHED)
    set_script_answer(platform, program, asked, snippet)
    try:
        result = run_request(platform, caller, args)
        assert _pids(platform, DETACHED), "the fake left nothing behind"
    finally:
        _kill_detached(platform)
    assert elapsed(result) < budget(platform, 10.0), f"the command took {elapsed(result):.1f}s"
    if args:
        assert_answer(result, UPDATE_DOCUMENT, status=0)
        assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
    else:
        match = assert_answer(result, QUERY_DOCUMENT, status=0)
        # The configs reader said false; for root, no notifier file allows anything.
        assert match.group(3) == b"false"
    assert_no_program_left(platform)


# --- descriptors the command inherits ------------------------------------------------------------------

FD_LOG = f"{SCRATCH}/descriptors"
FD_RECORDER = "/usr/share/e2e-faults/record-fds"

# Descriptors 7 and 8 are open, without close-on-exec, when the command starts.
INHERITED = "exec 7</etc/passwd 8>>/dev/null"

INHERITED_CASES = [
    # (case, caller, arguments after --json, marker before, programs that run)
    ("root queries", ROOT, [], False, [HELPER, HELPER, HELPER]),
    ("alice queries", ALICE, [], False, [HELPER, CONFIGS_READER]),
    ("root opts out", ROOT, ["--notifyUser", "false"], False, [HELPER, HOST_ENTRY, HOST_ENTRY]),
    ("alice opts in", ALICE, ["--notifyUser", "true"], True, [HELPER, USER_ENTRY]),
]


@pytest.mark.parametrize("case, caller, args, marker, programs", INHERITED_CASES,
                         ids=[case for case, *_ in INHERITED_CASES])
def test_descriptors_the_command_inherits_do_not_reach_its_children(platform, case, caller, args,
                                                                    marker, programs):
    # The set-up really hands the descriptors on to what it starts.
    probe = platform.run_program(["/usr/bin/python3", "-I", "-S", "-c",
                                  "import os; print(' '.join(sorted(os.listdir('/proc/self/fd'))))"],
                                 setup=INHERITED, **caller.options)
    assert {"7", "8"} <= set(probe.stdout.decode().split()), probe
    if marker:
        platform.create_marker("alice")
    watch_programs(platform, record_descriptors(platform, FD_LOG, FD_RECORDER))
    result = run_request(platform, caller, args, setup=INHERITED)
    assert result.status == 0 and result.stderr == b""
    assert json.loads(result.stdout)["result"] == "success"
    seen = [json.loads(line) for line in platform.read_file(FD_LOG).splitlines()]
    assert [entry["program"] for entry in seen] == programs
    for entry in seen:
        assert sorted(entry["fds"], key=int) == ["0", "1", "2"], entry
    assert_no_program_left(platform)


# --- password database entries too large for the lookups ----------------------------------------------

BIG_UID = 2001


@pytest.mark.parametrize("notify", [False, True], ids=["opt out", "opt in"])
@pytest.mark.parametrize("asker", ["root", "the account itself"])
def test_an_update_for_an_entry_beyond_the_largest_lookup_buffer_fails(platform, notify, asker):
    # A gecos field of 1 MiB alone fills the largest buffer (1048576 bytes) of the lookups.
    platform.add_user("big", BIG_UID, gecos="g" * 1_048_576, reseller="root")
    caller = root_for(BIG_UID) if asker == "root" else user_itself("big", BIG_UID)
    if notify:
        platform.create_marker("big")
    watch_programs(platform)
    result = run_request(platform, caller, ["--notifyUser", "true" if notify else "false"])
    failure = f"uid {BIG_UID} not found"
    assert_answer(result, error_document("error: " + failure), status=0)
    assert_log(platform.log_bytes(), caller_records(caller, BIG_UID, notify, failure=failure))
    # The cage was never entered, and the marker is as it was.
    assert all_calls(platform) == gate_then(caller)
    assert platform.has_marker("big") == notify
    assert_no_program_left(platform)


# --- a password database without root ------------------------------------------------------------------

@pytest.mark.parametrize("case, uid, args, root_known, expected, records", DATABASE_CASES, ids=DATABASE_IDS)
def test_a_password_database_without_root_is_an_internal_fault(platform, case, uid, args, root_known, expected,
                                                               records):
    if not root_known:
        drop_root_account(platform)
    result = run_request(platform, root_for(uid), args)
    assert_database_case(result, platform.log_bytes(), expected, records)


# --- memory runs out -------------------------------------------------------------------------------

def _limit_address_space(kibibytes: int) -> str:
    """Set-up: the command, and everything it starts, may map at most this much memory."""
    return f"ulimit -v {kibibytes}"


# A configs reader answering with a JSON array of 50 MB: more than the reader can hold in 1 GiB.
LARGE_ARRAY = ("printf '['\nyes '[],' | tr -d '\\n' | head -c 50000000\nprintf '0]\\n'\nexit 0\n")


def _touch_then_flood(home: str) -> str:
    """The entry program's answer to touch: make the marker as alice, as the fake would, then
    write 64 MiB to standard output before ending: more than the command can hold in 64 MiB."""
    return (f"setpriv --reuid=1001 --regid=1001 --clear-groups -- touch {home}/.rodereru/rodereru_notifications_off "
            "|| exit 1\n"
            "head -c 67108864 /dev/zero\nexit 0\n")


MEMORY_CASES = [
    # (case, caller, arguments after --json, address space in KiB, program, its request, snippet,
    #  the whole log: every record up to where the run got, each whole)
    ("alice queries, the configs reader's answer is too large", ALICE, [], 1024 * 1024, CONFIGS_READER, None,
     LARGE_ARRAY, [expect.processing_request(1001, 1001), expect.querying(1001)]),
    ("root opts alice out, the cage command writes too much after its job", ROOT,
     ["--notifyUser", "false"], 64 * 1024, HOST_ENTRY, ["alice", *touch_words(ALICE_HOME)],
     _touch_then_flood(ALICE_HOME),
     [expect.processing_request(1001, 0), expect.setting_preference(1001, False),
      creating_marker(1001, "alice")]),
]


@pytest.mark.parametrize("case, caller, args, kibibytes, program, asked, snippet, records", MEMORY_CASES,
                         ids=[case for case, *_ in MEMORY_CASES])
def test_running_out_of_memory_is_an_internal_fault(platform, case, caller, args, kibibytes, program,
                                                    asked, snippet, records):
    if expect.instrumented(platform.binary):
        pytest.skip("the address sanitizer's runtime cannot start under a small address-space limit")
    watch_programs(platform)
    set_script_answer(platform, program, asked, snippet)
    result = run_request(platform, caller, args, setup=_limit_address_space(kibibytes))
    # No answer, one line on standard error, the status of an internal fault: not a signal.
    assert (result.status, result.stdout, result.stderr) == (101, b"", OUT_OF_MEMORY), result
    assert_log(platform.log_bytes(), records)
    if args:
        # The change happened before the fault; the log shows the step that made it.
        assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
    assert_no_program_left(platform)


def test_memory_running_out_during_start_up_says_out_of_memory(platform):
    """Just above what the loader needs, the C++ runtime may not get the emergency pool that it
    sets aside for exceptions, and then cannot throw the first std::bad_alloc at all: the command
    must still say that memory ran out, never that an internal error happened."""
    if expect.instrumented(platform.binary):
        pytest.skip("the address sanitizer's runtime cannot start under a small address-space limit")
    outcomes = sweep_start_up(lambda kib: run_request(platform, ROOT, [], setup=_limit_address_space(kib)),
                              QUERY_DOCUMENT)
    print(describe(outcomes))
    assert_start_up_sweep(outcomes, allowed={LOADER, FAULTS[OUT_OF_MEMORY], ANSWERED},
                          required={FAULTS[OUT_OF_MEMORY]})


# --- every allocation of a request fails in turn -------------------------------------------------

ALLOC_FAULT_LIBRARY = "/usr/lib/e2e-faults/alloc_fault.so"
COUNTERS = f"{SCRATCH}/allocations"
SWEEP_OUTPUT = f"{SCRATCH}/sweep"

# (case, caller, arguments after --json); alice has no marker before each run
ALLOCATION_CASES = [
    ("root queries", ROOT, []),
    ("alice queries", ALICE, []),
    ("root opts alice out", ROOT, ["--notifyUser", "false"]),
    ("alice opts out", ALICE, ["--notifyUser", "false"]),
]


@pytest.fixture(scope="module")
def alloc_fault_library(request, platform_ready) -> bytes:
    option = request.config.getoption("--alloc-fault")
    if not option or not os.path.isfile(option):
        pytest.skip("no --alloc-fault given: pass the alloc_fault library of the build")
    with open(option, "rb") as file:
        return file.read()


def _sweep_script(platform, caller: Caller, args: list[str], numbers: list[int], modes: list[str]) -> str:
    """A shell loop that runs the request once for each number and mode, the marker put back as
    it was before each run, and prints one line per run: number, mode, exit status, allocations
    asked for and failed, whether the first failure was inside the first password-database lookup
    (1 or 0), whether the marker is there afterwards, and standard output and error
    in base64 ("-" for nothing)."""
    argv = [platform.binary, "--json", *caller.id_args, *args]
    if not caller.host_root:
        account = platform.user(caller.label)
        argv = ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}", "--clear-groups", "--", *argv]
    marker = platform.marker_path("alice")
    command = " ".join(shlex.quote(word) for word in argv)
    return f"""
marker={shlex.quote(marker)}
for n in {" ".join(map(str, numbers))}; do
  for mode in {" ".join(modes)}; do
    rm -f "$marker"
    head -c 24 /dev/zero >{COUNTERS}
    ALLOC_FAULT="vornel-zeradirerezer $n $mode {COUNTERS}" LD_PRELOAD={ALLOC_FAULT_LIBRARY} \
      {command} >{SWEEP_OUTPUT}.out 2>{SWEEP_OUTPUT}.err </dev/null
    status=$?
    if [ -e "$marker" ]; then made=1; else made=0; fi
    out=$(base64 -w0 {SWEEP_OUTPUT}.out); err=$(base64 -w0 {SWEEP_OUTPUT}.err)
    echo "$n $mode $status $(od -An -tu8 -w24 {COUNTERS} | tr -s ' ' | sed 's/^ //') $made ${{out:--}} ${{err:--}}"
  done
done
"""


@dataclasses.dataclass
class AllocationRun:
    number: int
    mode: str
    status: int
    asked: int  # allocations asked for
    failed: int  # allocations failed
    in_set_up: bool  # the first failure was inside the first password-database lookup
    marker: bool
    stdout: bytes
    stderr: bytes


def _run_sweep(platform, caller: Caller, args: list[str], numbers: list[int], modes: list[str]) -> list[AllocationRun]:
    env = {}
    if expect.instrumented(platform.binary):
        # The sanitizer's runtime wants to be the first library loaded; behind this one it works
        # as well. The leak checker lists the C library's leaks that it knows (thread-local
        # storage of a name-service module whose loading failed) on standard error.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                     "verify_asan_link_order=0", "print_suppressions=0"]))
    result = platform.run_program(["/bin/sh", "-c", _sweep_script(platform, caller, args, numbers, modes)],
                                  env=env, timeout=3600)
    assert result.status == 0 and result.stderr == b"", result
    runs = []
    for line in result.stdout.decode().splitlines():
        number, mode, status, asked, failed, in_set_up, marker, out, err = line.split(" ")
        runs.append(AllocationRun(int(number), mode, int(status), int(asked), int(failed), in_set_up == "1",
                                  marker == "1",
                                  b"" if out == "-" else base64.b64decode(out),
                                  b"" if err == "-" else base64.b64decode(err)))
    return runs


def _without_time(document: bytes) -> bytes:
    return re.sub(rb'"timestamp":\d+', b'"timestamp":T', document)


@pytest.mark.parametrize("case, caller, args", ALLOCATION_CASES, ids=[case for case, *_ in ALLOCATION_CASES])
def test_every_failed_allocation_of_a_request_ends_in_the_answer_or_out_of_memory(
        platform, alloc_fault_library, case, caller, args):
    """The command's Nth allocation fails, once and from there on, for every N that the request
    makes: each run gives the whole right answer (and, for an opt-out, the marker), or no answer
    and "out of memory" with status 101. A failure inside the C library's own set-up of its name
    services leaves it without the files module for the rest of the run; then root cannot be
    found either, and the run ends in the password database fault."""
    platform.set_reseller_config("res1", ON_FAULTS_N)
    platform.write_file(ALLOC_FAULT_LIBRARY, alloc_fault_library, mode=0o755)
    _scratch_file(platform, COUNTERS)
    prepare_log_for(platform, caller)
    [whole] = _run_sweep(platform, caller, args, [0], ["once"])
    assert (whole.status, whole.stderr, whole.failed) == (0, b"", 0), whole
    assert json.loads(whole.stdout)["result"] == "success", whole
    if args:
        assert whole.marker
    runs = _run_sweep(platform, caller, args, list(range(1, whole.asked + 1)), ["once", "from"])
    outcomes: dict[str, list[str]] = {}
    for run in runs:
        if run.failed == 0 or (run.status, run.stderr) == (0, b""):
            right = (_without_time(run.stdout) == _without_time(whole.stdout) and run.status == 0
                     and run.stderr == b"" and (not args or run.marker))
            what = "the answer" if right else (f"status {run.status}, standard output {run.stdout!r}, "
                                               f"standard error {run.stderr!r}, marker {run.marker}")
        elif (run.status, run.stdout, run.stderr) == (101, b"", OUT_OF_MEMORY):
            what = FAULTS[OUT_OF_MEMORY]
        elif run.in_set_up and (run.status, run.stdout, run.stderr) == (101, b"", DATABASE_FAULT):
            # The C library's set-up of its name services failed: it keeps none for the rest of
            # the run, and root is not found either.
            what = f"{FAULTS[DATABASE_FAULT]}, set-up failed"
        elif run.in_set_up and run.stdout == b"":
            # Or it stops the program itself, where it does not check what it allocated.
            what = f"the C library stopped the run in its name-service set-up (status {run.status})"
        else:
            what = f"status {run.status}, standard output {run.stdout!r}, standard error {run.stderr!r}"
        outcomes.setdefault(f"{run.mode}: {what}", []).append(str(run.number))
    shown = "\n".join(f"{what}: {len(numbers)} runs, allocations {' '.join(numbers)}"
                      for what, numbers in outcomes.items())
    print(f"{case}, {whole.asked} allocations:\n{shown}")
    allowed = ("the answer", FAULTS[OUT_OF_MEMORY], FAULTS[DATABASE_FAULT],
               "the C library stopped the run in its name-service set-up")
    assert all(what.split(": ", 1)[1].startswith(allowed) for what in outcomes), shown
    assert f"from: {FAULTS[OUT_OF_MEMORY]}" in outcomes, shown


# --- standard output handed over non-blocking ------------------------------------------------------

ANSWER_TEXT = 20_000  # bytes the configs reader writes, which its failure text quotes in full
ROOM = 4096  # what is left free in the caller's pipe when the command starts


def _unread(fd: int) -> int:
    """Bytes waiting in the pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def test_a_full_non_blocking_standard_output_still_gets_the_whole_answer(platform):
    written = "x" * ANSWER_TEXT
    platform.set_answer(CONFIGS_READER, None, Answer(stdout=written, status=3))
    read_end, write_end = os.pipe()
    try:
        os.set_blocking(write_end, False)
        capacity = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
        filler = b"f" * (capacity - ROOM)
        assert os.write(write_end, filler) == len(filler)
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            def drain() -> bytes:
                # Reads only once the command has filled the pipe (and so met it full), then to
                # the end.
                deadline = time.monotonic() + budget(platform, RUN_LIMIT)
                while _unread(read_end) < capacity and time.monotonic() < deadline:
                    time.sleep(0.01)
                chunks = []
                while chunk := os.read(read_end, 65536):
                    chunks.append(chunk)
                return b"".join(chunks)

            reader = pool.submit(drain)
            try:
                result = run_request(platform, ALICE, [], stdout=write_end)
            finally:
                os.close(write_end)
                write_end = -1
            received = reader.result(timeout=budget(platform, RUN_LIMIT))
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    assert (result.status, result.stderr) == (0, b""), result
    assert received.startswith(filler)
    answer = received[len(filler):]
    failure = PREFIX + written + " \n "
    assert error_document("error: " + failure).fullmatch(answer), answer[-200:]


# --- the log and the standard descriptors ------------------------------------------------------------

REJECTED_LINES = [["--bogus"], ["--json", "--id"], ["--json", "--id", "x"]]


@pytest.mark.parametrize("args", REJECTED_LINES, ids=[" ".join(args) for args in REJECTED_LINES])
def test_the_log_never_takes_a_closed_standard_error(platform, args):
    """Without /dev/null the command cannot park a closed standard error on it; the log opened
    next must still not become descriptor 2, or the parser's message would land in it."""
    result = platform.run(args, setup="mount -t tmpfs tmpfs /dev && exec 2>&-")
    assert (result.status, result.stdout) == (2, b""), result
    # The log was created before the command line was read, and nothing was written to it.
    assert platform.log_bytes() == b""
