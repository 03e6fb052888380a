"""Who the caller is: root of the host told from root elsewhere through procfs, and accounts
resolved from the password database, however large their entries."""

from __future__ import annotations

import dataclasses
import os
import shutil
from pathlib import Path

import pytest

import expect
import old_kernel_support
import policy_support
from expect import (QUERY_DOCUMENT, UPDATE_DOCUMENT, assert_answer, assert_log, assert_no_records, error_document,
                    without_procfs)
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY

IDENTITY_MAP = b"         0          0 4294967295\n"


def _bind_fake_uid_map(platform) -> str:
    fake = platform.root / "fake-uid_map"
    fake.write_bytes(IDENTITY_MAP)
    # $$ is the shell that turns into the command by exec, so this is the command's own uid map.
    return f"mount --bind {fake} /proc/$$/uid_map"


def _bind_fake_pid_dir(platform) -> str:
    fake = platform.root / "fake-pid-dir"
    fake.mkdir()
    (fake / "uid_map").write_bytes(IDENTITY_MAP)
    return f"mount --bind {fake} /proc/$$"


IDENTITY_CASES = [
    # (case, run options or a function of the platform giving them, served as root of the host)
    ("root of the host", {}, True),
    ("root of the host with a fresh procfs on /proc", {"setup": "mount -t proc proc /proc"}, True),
    ("root in a user namespace", {"userns": True}, False),
    ("root with a tmpfs over /proc", without_procfs("mount -t tmpfs tmpfs /proc"), False),
    ("root without procfs on /proc", without_procfs("umount -l /proc"), False),
    ("root with an identity uid map from another file system",
     lambda platform: {"setup": _bind_fake_uid_map(platform)}, False),
    ("root with its procfs directory replaced by another file system",
     lambda platform: without_procfs(_bind_fake_pid_dir(platform)), False),
    ("root in a user namespace with an identity uid map from another file system",
     lambda platform: {"userns": True, "setup": _bind_fake_uid_map(platform)}, False),
]


@pytest.mark.parametrize("case, options, host_root", IDENTITY_CASES,
                         ids=[case for case, _, _ in IDENTITY_CASES])
def test_only_root_of_the_host_is_served_as_root(platform, case, options, host_root):
    if callable(options):
        options = options(platform)
    result = expect.run_with(platform, ["--json", "--id", "1002"], options)
    _assert_served_as_root_or_refused(platform, result, 1002, host_root)


def _assert_served_as_root_or_refused(platform, result, uid: int, served: bool) -> None:
    if served:
        assert_answer(result, QUERY_DOCUMENT, status=0)
        expect.assert_log_starts_with(platform.log_bytes(),
                                      [expect.processing_request(uid, 0), expect.querying(uid)])
    else:
        assert_answer(result, error_document("error: permission denied"), status=0)
        assert_no_records(platform.log_bytes())
        assert expect.only_the_gate_ran(platform)


LAUNCHER_SOURCE = Path(__file__).with_name("namespace_launcher.py")
# Inside the simulated platform, where every user may read it: the source tree may not be (a
# checkout in root's home).
LAUNCHER = "/usr/local/lib/rodereru-tests/namespace_launcher.py"
SETUP_FAILED = 125

# Who maps to root × /proc/self as procfs made it or a link naming process 1 mounted over it
# (pid 1's uid map is the host's identity map). Only root of the host with /proc/self intact is
# served as root of the host.
SELF_CASES = [
    # (caller, uid map of a new user namespace or "host" for none, /proc/self, served)
    ("root", "host", "intact", True),
    ("root", "host", "swapped", False),
    ("root", "0 0 1", "intact", False),
    ("root", "0 0 1", "swapped", False),
    ("root", "0 0 65536", "intact", False),
    ("root", "0 0 65536", "swapped", False),
    ("alice", "own", "intact", False),
    ("alice", "own", "swapped", False),
]


@pytest.mark.parametrize("caller, mapping, self_link, served", SELF_CASES,
                         ids=[f"{caller}-{mapping.replace(' ', '_')}-{self_link}"
                              for caller, mapping, self_link, _ in SELF_CASES])
def test_proc_self_must_be_procfs_own_link(platform, caller, mapping, self_link, served):
    if self_link == "swapped" and expect.instrumented(platform.binary):
        pytest.skip("an instrumented build reads its own memory map through /proc/self")
    platform.write_file(LAUNCHER, LAUNCHER_SOURCE.read_bytes())
    result = platform.run_program(["/usr/bin/python3", LAUNCHER, mapping, self_link, platform.binary,
                                   "--json", "--id", "1001"], user=caller)
    if result.status == SETUP_FAILED:
        pytest.skip(f"the namespaces cannot be made here: {result.stderr!r}")
    _assert_served_as_root_or_refused(platform, result, 1001, served)


def test_a_hosting_user_in_their_own_user_namespace_is_refused(platform):
    result = platform.run(["--json"], user="alice", userns=True)
    if result.status != 0 and b"unshare" in result.stderr:
        pytest.skip(f"unprivileged user namespaces are not available: {result.stderr!r}")
    assert_answer(result, error_document("error: permission denied"), status=0)
    assert_no_records(platform.log_bytes())


# A new pid namespace leaves the caller in the host's user namespace, whether /proc stays the
# host's procfs (its "self" names the caller by its pid there, as under `unshare --pid --fork`,
# `nsenter --pid` or a container tool that leaves /proc alone) or is the namespace's own
# (--mount-proc). Root of the host is served as root of the host, a hosting user as themself; on
# this kernel and on the simulated Linux 3.10 alike.
PID_NAMESPACE_CASES = [
    # (caller, the namespace's own procfs on /proc)
    ("root", False),
    ("root", True),
    ("alice", False),
    ("alice", True),
]


@pytest.mark.parametrize("kernel", ["this kernel", "old kernel"])
@pytest.mark.parametrize("caller, own_proc", PID_NAMESPACE_CASES,
                         ids=[f"{caller}-{'own' if own_proc else 'host'}-proc"
                              for caller, own_proc in PID_NAMESPACE_CASES])
def test_a_new_pid_namespace_changes_nothing(platform, request, kernel, caller, own_proc):
    launcher = [] if kernel == "this kernel" else [
        old_kernel_support.launcher_path(request.config.getoption("--old-kernel"))]
    # The caller changes after the pid namespace is made, which takes root.
    become, env = [], {}
    if caller != "root":
        account = platform.user(caller)
        become = ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}", "--clear-groups", "--"]
        env = {"HOME": account.home, "USER": account.name, "LOGNAME": account.name}
        expect.open_log_to_everyone(platform)
    # The shell that turns into the command reports its pid and the one that /proc/self names it
    # by (the first field of its stat, read by the shell itself).
    report = 'read -r named rest </proc/self/stat && echo "$$ $named" >&2 && exec "$@"'
    result = platform.run_program([*launcher, "unshare", "--pid", "--fork", *(["--mount-proc"] if own_proc else []),
                                   *become, "/bin/sh", "-c", report, "sh", platform.binary, "--json", "--id", "1002"],
                                  env=env)
    pids, _, stderr = result.stderr.partition(b"\n")
    own_pid, named = pids.split()
    assert own_pid == b"1", pids  # the first process of the new namespace
    assert (named == own_pid) == own_proc, pids  # or by its pid in the host's namespace
    assert_answer(dataclasses.replace(result, stderr=stderr), QUERY_DOCUMENT, status=0)
    target, caller_uid = (1002, 0) if caller == "root" else (1001, 1001)
    expect.assert_log_starts_with(platform.log_bytes(),
                                  [expect.processing_request(target, caller_uid), expect.querying(target)])


# The decisions that need root of the host ask again when they decide. A caller that is root of the
# host at the request's first checks but no longer when a later step decides is, for that step,
# root elsewhere: its uid map stops being the host's identity map between the two.
OTHER_MAP = b"         0     100000      65536\n"
MARKER_DIR = "/home/alice/.rodereru"
MARKER = MARKER_DIR + "/rodereru_notifications_off"

# The cage: root opts alice out, in two steps through an entry program each. Where the first
# step's program mounts another map over the command's uid map, the second step goes through the
# user entry program.
CAGE_CASES = [
    # (case, another map mounted during the first step, the entry program of the second step)
    ("root of the host throughout", False, [HOST_ENTRY, "alice", "touch", MARKER]),
    ("another uid map after the first step", True, [USER_ENTRY, "touch", MARKER]),
]


@pytest.mark.parametrize("case, remap, second_step", CAGE_CASES, ids=[case[0] for case in CAGE_CASES])
def test_the_cage_step_asks_again_whether_the_caller_is_root_of_the_host(platform, case, remap, second_step):
    other_map = platform.root / "other-uid_map"
    other_map.write_bytes(OTHER_MAP)
    first_step = [HOST_ENTRY, "alice", "mkdir", "-p", MARKER_DIR]
    if remap:
        # The command started the program: $PPID is the command.
        platform.wrap_programs(f'[ "$0 $*" != "{" ".join(first_step)}" ] || '
                               f"mount --bind {other_map} /proc/$PPID/uid_map")
    result = platform.run(["--json", "--id", "1001", "--notifyUser", "false"])
    assert_answer(result, UPDATE_DOCUMENT, status=0)
    entry_calls = [[call.program, *call.args()] for call in platform.calls()
                   if call.program in (HOST_ENTRY, USER_ENTRY)]
    assert entry_calls == [first_step, second_step]


# The notification decision: root queries alice, for whom the notifier files (none here) say no
# and the configs reader says yes. No program runs between the request's checks and the decision,
# so a preloaded library serves the command's third read of its uid map (the decision's; the
# request's first checks make two) and every later one from another file.
POLICY_CASES = [
    # (case, the first read of the uid map served another map (0: none), notificationsAllowed,
    #  the decision's record)
    ("root of the host throughout", 0, False, policy_support.checked("alice", "res1", policy_support.FALLBACK, False)),
    ("another uid map at the decision", 3, True, policy_support.reader_checked(True)),
]


@pytest.fixture(scope="module")
def uid_map_hook(request) -> str:
    option = request.config.getoption("--uid-map-hook")
    if not option or not Path(option).is_file():
        pytest.skip("no --uid-map-hook given: pass the uid_map_hook library of the build")
    return option


@pytest.mark.parametrize("case, served_from, allowed, decision", POLICY_CASES,
                         ids=[case[0] for case in POLICY_CASES])
def test_the_notification_decision_asks_again_whether_the_caller_is_root_of_the_host(
        platform, uid_map_hook, case, served_from, allowed, decision):
    other_map = platform.root / "other-uid_map"
    other_map.write_bytes(OTHER_MAP)
    env = {"LD_PRELOAD": uid_map_hook, "UID_MAP_HOOK": f"{served_from} {other_map}"}
    if expect.instrumented(platform.binary):
        # The instrumented runtime stops a command whose first library is not its own.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    result = platform.run(["--json", "--id", "1001"], env=env)
    match = assert_answer(result, QUERY_DOCUMENT, status=0)
    assert match.group(3) == (b"true" if allowed else b"false")
    assert_log(platform.log_bytes(), [expect.processing_request(1001, 0), expect.querying(1001), decision])
    assert bool(platform.calls_of(CONFIGS_READER)) == allowed


# Password database entries around the lookup buffer sizes: 4096 bytes first, doubled after
# each "too small" up to 1 MiB.
LARGE_ENTRIES = [
    # (length of the gecos field, whether the account is found)
    (4000, True),
    (5000, True),
    (70_000, True),
    (1_000_000, True),
    (1_048_576, False),
    (2_000_000, False),
]


@pytest.mark.parametrize("caller", ["root", "the account itself"])
@pytest.mark.parametrize("gecos_length, found", LARGE_ENTRIES,
                         ids=[f"gecos {length}" for length, _ in LARGE_ENTRIES])
def test_large_password_database_entries(platform, caller, gecos_length, found):
    uid = 2001
    platform.add_user("big", uid, gecos="g" * gecos_length, reseller="root")
    options = {} if caller == "root" else {"user": uid}
    expect.open_log_to_everyone(platform)
    result = platform.run(["--json", "--id", str(uid)], **options)
    caller_uid = 0 if caller == "root" else uid
    if found:
        assert_answer(result, QUERY_DOCUMENT, status=0)
        expect.assert_log_starts_with(platform.log_bytes(), [
            expect.processing_request(uid, caller_uid), expect.querying(uid)])
        assert b"not found" not in platform.log_bytes()
    else:
        assert_answer(result, error_document(f"error: uid {uid} not found"), status=0)
        assert_log(platform.log_bytes(), [
            expect.processing_request(uid, caller_uid),
            expect.querying(uid),
            expect.query_failed(uid, f"uid {uid} not found"),
        ])


# Two accounts with one login name: the lookup by name finds the first entry, the lookup by uid
# the entry with that uid. A query goes from the uid to the name, then takes the home and the uid
# for the helper from the entry found by that name; an update takes the name and the home from the
# entry found by the uid.
TWIN_CASES = [
    # (case, target uid, notify choice, expected notifyUser or None for an update, the uid asked of
    #  the helper or None, the entry program's calls)
    ("query of the first entry", 3001, None, False, 3001, []),
    ("query of the second entry goes through the first", 3002, None, False, 3001, []),
    ("update of the second entry uses its own home", 3002, "false", None, None,
     [["twin", "mkdir", "-p", "/home/twin2/.rodereru"],
      ["twin", "touch", "/home/twin2/.rodereru/rodereru_notifications_off"]]),
]


@pytest.mark.parametrize("case, uid, notify, notify_user, asked_uid, entry_calls", TWIN_CASES,
                         ids=[case[0] for case in TWIN_CASES])
def test_two_accounts_with_one_name(platform, case, uid, notify, notify_user, asked_uid, entry_calls):
    platform.add_user("twin", 3001, reseller="res1")
    platform.create_marker("twin")  # in /home/twin, the first entry's home
    platform.add_passwd_line("twin:x:3002:3002::/home/twin2:/bin/sh")
    # The cage runs commands as the account its entry program finds by name, the first one.
    platform.make_dir("/home/twin2", owner=(3001, 3001))
    platform.set_reseller(3002, "res2", login="twin")
    args = ["--json", "--id", str(uid)] + (["--notifyUser", notify] if notify else [])
    result = platform.run(args)
    if notify_user is None:
        assert_answer(result, expect.UPDATE_DOCUMENT, status=0)
    else:
        match = assert_answer(result, QUERY_DOCUMENT, status=0)
        assert match.group(2) == (b"true" if notify_user else b"false")
    helper_requests = [call.args() for call in platform.calls_of(HELPER)]
    assert (["user-info-sys", str(asked_uid)] in helper_requests) == (asked_uid is not None)
    assert not any(request[:1] == ["user-info-sys"] and request != ["user-info-sys", str(asked_uid)]
                   for request in helper_requests)
    assert [call.args() for call in platform.calls_of(HOST_ENTRY)] == entry_calls


# strace and its options for the traced runs below. LeakSanitizer cannot work under ptrace, so an
# instrumented build is traced without its leak check (the other runs of the suite keep it).
STRACE = "strace -qq -E ASAN_OPTIONS=detect_leaks=0"


# Passes over the password database made by the command itself (its children untraced): a query
# looks the uid up, then the login name it gave; an update looks the uid up once.
PASSWORD_PASS_CASES = [
    # (case, caller, arguments, opens of /etc/passwd)
    ("root query", "root", ["--json", "--id", "1001"], 2),
    ("root update", "root", ["--json", "--id", "1001", "--notifyUser", "false"], 1),
    ("hosting user's query", "alice", ["--json"], 2),
    ("hosting user's update", "alice", ["--json", "--notifyUser", "true"], 1),
]


@pytest.mark.parametrize("case, caller, args, opens", PASSWORD_PASS_CASES,
                         ids=[case[0] for case in PASSWORD_PASS_CASES])
def test_passes_over_the_password_database(platform, case, caller, args, opens):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (scripts/install-deps.sh installs it)")
    result = platform.run_program([*STRACE.split(), "-e", "trace=open,openat", platform.binary, *args],
                                  user=caller)
    assert result.status == 0, result.stderr.decode(errors="replace")
    assert result.stdout.startswith(b'{"result":"success"'), result.stdout
    trace = result.stderr.decode(errors="replace").splitlines()
    passes = [line for line in trace if '"/etc/passwd"' in line and "= -1 " not in line]
    assert len(passes) == opens, "\n".join(trace)


# Each identity check reads the command's own entry of /proc at its position rather than listing
# every process ahead of it: a root query makes as many getdents64 calls with thousands of idle
# processes on the host (all started before the command, so all listed ahead of it) as with none.
IDLE_PROCESSES = 2000
# The shell stays the namespace's first process (strace would wait for the idle ones as its own
# children), and its end takes them with it.
CROWDED_RUN = ('count=$1; shift; i=0; while [ "$i" -lt "$count" ]; do '
               'sleep 1000 </dev/null >/dev/null 2>&1 & i=$((i + 1)); done; '
               f'{STRACE} -e signal=none -e trace=getdents64 "$@"')


def test_identity_checks_cost_the_same_whatever_the_number_of_processes(platform):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (scripts/install-deps.sh installs it)")
    calls = {}
    for idle in (0, IDLE_PROCESSES):
        # A pid namespace of its own with its own /proc: the idle processes end with it.
        result = platform.run_program(["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", CROWDED_RUN,
                                       "sh", str(idle), platform.binary, "--json", "--id", "1001"], timeout=120)
        assert result.status == 0, result.stderr.decode(errors="replace")
        assert result.stdout.startswith(b'{"result":"success"'), result.stdout
        trace = result.stderr.decode(errors="replace").splitlines()
        calls[idle] = [line for line in trace if line.startswith("getdents64(")]
    assert calls[0], "no getdents64 call traced"
    assert len(calls[IDLE_PROCESSES]) == len(calls[0]), "\n".join(calls[IDLE_PROCESSES])
