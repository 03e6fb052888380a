"""Load, end to end: 200 runs of the command started at the same moment inside one simulated
platform, queries and updates mixed, all appending to one log. Every record must come out whole
and on its own line, the records must be exactly those that the mix of requests produces, and
every answer must be right."""

from __future__ import annotations

import collections
import dataclasses
import json
import random

import expect
import simplatform
from cage_support import (assert_marker_made_by, creating_marker, marker_dir_of, marker_of,
                          mkdir_words, removing_marker, rm_words, touch_words)
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, count_records
from policy_support import ADMIN, FALLBACK, OWN, checked, reader_checked
from simplatform import CONFIGS_READER, HELPER, HOST_ENTRY, USER_ENTRY

DRIVER = "/usr/share/e2e-load/driver.py"
PLAN = "/usr/share/e2e-load/plan.json"
OUTPUT_DIR = "/var/tmp/e2e-load"

# Runs as root inside the simulated platform. Forks one process per planned run; each sets up
# its standard streams and identity, then waits on a shared pipe, so that all of them start the
# command at the same moment once the driver closes its end. Prints each run's answer, standard
# error and exit status (minus the signal number for a signal) as JSON, in plan order.
DRIVER_SOURCE = r'''
import json, os, sys, traceback

with open(sys.argv[1]) as file:
    plan = json.load(file)
binary, out_dir, runs = plan["binary"], plan["out_dir"], plan["runs"]
os.makedirs(out_dir, exist_ok=True)
hold, release = os.pipe()
children = []
for index, run in enumerate(runs):
    pid = os.fork()
    if pid == 0:
        try:
            os.close(release)
            for fd, suffix in ((1, "out"), (2, "err")):
                flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                opened = os.open(f"{out_dir}/{index}.{suffix}", flags, 0o644)
                os.dup2(opened, fd)
                os.close(opened)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            if run["uid"] != 0:
                os.setgroups([])
                os.setgid(run["gid"])
                os.setuid(run["uid"])
            os.read(hold, 1)  # end of file once the driver lets go
            env = dict(os.environ, HOME=run["home"], USER=run["name"], LOGNAME=run["name"])
            os.execve(binary, [binary, *run["args"]], env)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(127)
    children.append(pid)
os.close(hold)
os.close(release)
results = []
for index, pid in enumerate(children):
    _, wait_status = os.waitpid(pid, 0)
    outputs = {}
    for suffix in ("out", "err"):
        with open(f"{out_dir}/{index}.{suffix}", "rb") as file:
            outputs[suffix] = file.read().decode("latin-1")
    results.append({"stdout": outputs["out"], "stderr": outputs["err"],
                    "status": os.waitstatus_to_exitcode(wait_status)})
json.dump(results, sys.stdout)
'''

RUNS = 200
# The time the whole load may take; a sanitizer-instrumented build, several times slower to start
# and to run, gets four times as long.
TIME_BUDGET = 60.0
INSTRUMENTED_SLOWDOWN = 4

SERVER_FILE = "NOTIFY_CUSTOMER=yes\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=no\n"
RESELLER_FILES = {"res1": "NOTIFY_CUSTOMERS_ON_FAULTS=Y\n", "res3": "NOTIFY_CUSTOMERS_ON_FAULTS=N\n"}
# How root of the host decides for a customer of each reseller, with the files above.
DECISIONS = {"root": (ADMIN, True), "res1": (OWN, True), "res2": (FALLBACK, False),
             "res3": (OWN, False)}
RESELLER_CYCLE = ["root", "res1", "res2", "res3"]


def reader_allows(uid: int) -> bool:
    """What the configs reader answers to each hosting user (a different answer per uid)."""
    return uid % 3 != 0


@dataclasses.dataclass(frozen=True)
class Account:
    name: str
    uid: int
    home: str
    reseller: str
    marker: bool  # opted out before the runs


@dataclasses.dataclass(frozen=True)
class Run:
    account: Account
    by_root: bool  # root of the host names the account; otherwise the account runs for itself
    notify: bool | None  # None: a query

    @property
    def caller_uid(self) -> int:
        return 0 if self.by_root else self.account.uid

    def args(self) -> list[str]:
        words = ["--json"]
        if self.by_root:
            words += ["--id", str(self.account.uid)]
        if self.notify is not None:
            words += ["--notifyUser", "true" if self.notify else "false"]
        return words


def _answer_reader_for(platform, uid: int) -> None:
    platform.set_answer(CONFIGS_READER, ["notification_allowed"], uid=uid,
                        stdout=json.dumps({"notification_allowed": reader_allows(uid)}) + "\n")


def _add_account(platform, name: str, uid: int, reseller: str, marker: bool) -> Account:
    user = platform.add_user(name, uid, reseller=reseller)
    if marker:
        platform.create_marker(name)
    _answer_reader_for(platform, uid)
    return Account(name, uid, user.home, reseller, marker)


@dataclasses.dataclass
class Mix:
    runs: list[Run]
    root_out: list[Account]  # each opted out once by root
    root_in: list[Account]  # each opted in once by root, marker present before
    self_out: list[Account]  # each opts out once itself
    self_in: list[Account]  # each opts in once itself, marker present before
    busy: Account  # updated many times at once, by root and by itself, both ways; also queried
    stable: list[Account]  # only queried


def build_mix(platform) -> Mix:
    accounts = [_add_account(platform, f"load{i:02d}", 3000 + i, RESELLER_CYCLE[i % 4],
                             marker=(10 <= i < 20) or (25 <= i < 30) or (i >= 30 and i % 2 == 0))
                for i in range(40)]
    # The cast's customers too: alice and bob of res1 (bob opted out), carol of root.
    platform.create_marker("bob")
    cast = [Account(name, platform.user(name).uid, platform.user(name).home, reseller, name == "bob")
            for name, reseller in (("alice", simplatform.RESELLER), ("bob", simplatform.RESELLER),
                                   ("carol", "root"))]
    for account in cast:
        _answer_reader_for(platform, account.uid)
    busy = _add_account(platform, "busy", 3100, "res3", marker=False)
    mix = Mix(runs=[], root_out=accounts[0:10], root_in=accounts[10:20], self_out=accounts[20:25],
              self_in=accounts[25:30], busy=busy, stable=accounts[30:40] + cast)
    mix.runs += [Run(account, True, False) for account in mix.root_out]
    mix.runs += [Run(account, True, True) for account in mix.root_in]
    mix.runs += [Run(account, False, False) for account in mix.self_out]
    mix.runs += [Run(account, False, True) for account in mix.self_in]
    mix.runs += [Run(busy, k % 2 == 0, k % 4 < 2) for k in range(24)]
    mix.runs += [Run(busy, k % 2 == 0, None) for k in range(6)]
    queries = RUNS - len(mix.runs)
    mix.runs += [Run(mix.stable[k % len(mix.stable)], (k // len(mix.stable)) % 2 == 0, None)
                 for k in range(queries)]
    random.Random(2024).shuffle(mix.runs)
    assert len(mix.runs) == RUNS
    return mix


def query_records(run: Run) -> list[bytes]:
    account = run.account
    if run.by_root:
        source, allowed = DECISIONS[account.reseller]
        decision = checked(account.name, account.reseller, source, allowed)
    else:
        decision = reader_checked(reader_allows(account.uid))
    return [expect.processing_request(account.uid, run.caller_uid), expect.querying(account.uid),
            decision]


def update_records(run: Run) -> list[bytes]:
    """The records of an update, without event 255: whether an opt-in finds a marker to remove is
    counted separately."""
    account = run.account
    step = [] if run.notify else [creating_marker(account.uid, account.name)]
    return [expect.processing_request(account.uid, run.caller_uid),
            expect.setting_preference(account.uid, run.notify), *step,
            expect.preference_updated(account.uid, run.notify)]


def entry_call(run: Run, words: list[str]) -> tuple:
    """How the cage's entry program is called for an update: (calling uid, argument vector)."""
    if run.by_root:
        return (0, (HOST_ENTRY, run.account.name, *words))
    return (run.account.uid, (USER_ENTRY, *words))


def expected_calls(mix: Mix) -> collections.Counter:
    """Every run of a platform program that the mix makes, except the busy account's removals."""
    calls = collections.Counter()
    for run in mix.runs:
        calls[(run.caller_uid, (HELPER, "panel-feature", "QEV"))] += 1
        account = run.account
        if run.notify is None:
            if run.by_root:
                calls[(0, (HELPER, "user-info-sys", str(account.uid)))] += 1
                calls[(0, (HELPER, "admins"))] += 1
            else:
                calls[(account.uid, (CONFIGS_READER, "notification_allowed"))] += 1
        elif not run.notify:
            calls[entry_call(run, mkdir_words(account.home))] += 1
            calls[entry_call(run, touch_words(account.home))] += 1
        elif account is not mix.busy:
            calls[entry_call(run, rm_words(account.home))] += 1
    return calls


def _is_removal_for(call: tuple, account: Account) -> bool:
    words = rm_words(account.home)
    return call[1] in ((HOST_ENTRY, account.name, *words), (USER_ENTRY, *words))


def test_two_hundred_runs_at_once_share_one_log(platform):
    platform.set_server_config(SERVER_FILE)
    for reseller, text in RESELLER_FILES.items():
        platform.set_reseller_config(reseller, text)
    mix = build_mix(platform)
    # Hosting users append to the same log as root.
    expect.open_log_to_everyone(platform)
    plan = {"binary": platform.binary, "out_dir": OUTPUT_DIR,
            "runs": [{"uid": run.caller_uid, "gid": run.caller_uid,
                      "name": "root" if run.by_root else run.account.name,
                      "home": "/root" if run.by_root else run.account.home,
                      "args": run.args()} for run in mix.runs]}
    platform.write_file(PLAN, json.dumps(plan))
    platform.write_file(DRIVER, DRIVER_SOURCE)

    budget = TIME_BUDGET * (INSTRUMENTED_SLOWDOWN if expect.instrumented(platform.binary) else 1)
    result = platform.run_program(["/usr/bin/python3", "-I", "-S", DRIVER, PLAN], timeout=2 * budget)
    assert result.status == 0 and result.stderr == b"", result
    took = result.ended - result.started
    assert took < budget, f"{RUNS} runs took {took:.1f}s"
    answers = json.loads(result.stdout)
    assert len(answers) == RUNS

    # Every answer: status 0, nothing on standard error, the right document.
    for run, answer in zip(mix.runs, answers):
        where = f"{' '.join(run.args())} by uid {run.caller_uid}: {answer}"
        assert answer["status"] == 0 and answer["stderr"] == "", where
        stdout = answer["stdout"].encode("latin-1")
        if run.notify is not None:
            match = UPDATE_DOCUMENT.fullmatch(stdout)
            assert match, where
        else:
            match = QUERY_DOCUMENT.fullmatch(stdout)
            assert match, where
            if run.account is not mix.busy:  # the busy account's marker changes meanwhile
                assert match.group(2) == (b"false" if run.account.marker else b"true"), where
            if run.by_root:
                allowed = DECISIONS[run.account.reseller][1]
            else:
                allowed = reader_allows(run.account.uid)
            assert match.group(3) == (b"true" if allowed else b"false"), where
        assert int(result.started) <= int(match.group(1)) <= int(result.ended), where

    # Exactly the platform programs the mix calls for, as the right users.
    calls = collections.Counter((call.uid, (call.program, *call.args())) for call in platform.calls())
    busy_removals = sum(count for call, count in calls.items() if _is_removal_for(call, mix.busy))
    others = collections.Counter({call: count for call, count in calls.items()
                                  if not _is_removal_for(call, mix.busy)})
    assert others == expected_calls(mix)
    busy_opt_ins = sum(1 for run in mix.runs if run.account is mix.busy and run.notify)
    assert busy_removals <= busy_opt_ins

    # The log: every line one whole record, and the records exactly those of the mix. Each
    # removal of the busy account's marker was announced by its own event 255.
    log = platform.log_bytes()
    assert log.endswith(b"\n")
    wanted = collections.Counter()
    for run in mix.runs:
        for record in (query_records(run) if run.notify is None else update_records(run)):
            wanted[record] += 1
    for account in mix.root_in + mix.self_in:
        wanted[removing_marker(account.uid, account.name)] += 1
    if busy_removals:
        wanted[removing_marker(mix.busy.uid, mix.busy.name)] += busy_removals
    lines = log[:-1].split(b"\n")
    assert len(lines) == sum(wanted.values())
    assert count_records(lines, set(wanted)) == wanted

    # The markers: made by each account that opted out, gone for each that opted in, untouched
    # for the accounts only asked about.
    for account in mix.root_out + mix.self_out:
        assert_marker_made_by(platform, account.home, account.uid, account.uid)
    for account in mix.root_in + mix.self_in:
        assert not platform.exists(marker_of(account.home))
        assert platform.exists(marker_dir_of(account.home))
    for account in mix.stable:
        assert platform.has_marker(account.name) == account.marker
