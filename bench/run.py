"""Times the command against the floor: a minimal launcher that starts the same compiled fake
platform programs in the same order and does nothing else. The fakes and the floor are C programs
linked only with the C library, so that their own start-up does not dilute the command's overhead.

Four scenarios: root of the host querying a user (feature gate, two helper lookups, notifier
files), a hosting user opting out (feature gate, two cage commands), the same query among 10,000
more processes on the host, and the same query with 100,000 more accounts ahead of the user in the
password file. Prints the mean times, the ratio
command/floor for each (medians over rounds in which both run side by side) and the command's
peak resident set size.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))

from simplatform import Platform  # noqa: E402
from simplatform.platform import unavailable_reason  # noqa: E402

HELPER = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper"
USER_ENTRY = "/usr/bin/zorudiz_iroda"
FLOOR = "/usr/local/bin/bench-floor"
IDLE = "/usr/local/bin/bench-idle"
IDLE_READY = "/var/tmp/bench-idle-ready"
COMMAND = "/usr/local/bin/vornel-zeradirerezer"
RESULTS = "/var/tmp/bench-results-{}.json"

CFLAGS = ["-std=c11", "-D_GNU_SOURCE", "-O2", "-Wall", "-Wextra", "-Werror"]
EXTRA_ACCOUNTS = 100_000
EXTRA_PROCESSES = 10_000


def compile_program(source: Path, output: Path) -> bytes:
    subprocess.run(["gcc", *CFLAGS, "-o", str(output), str(source)], check=True)
    return output.read_bytes()


def add_accounts_ahead_of(platform: Platform, name: str, count: int) -> None:
    """Puts `count` more accounts into the password file ahead of `name`'s entry, so that every
    lookup of that user reads past all of them (files NSS, no cache)."""
    lines = (platform.read_file("/etc/passwd") or b"").splitlines(keepends=True)
    own = [line for line in lines if line.startswith(name.encode() + b":")]
    others = [line for line in lines if not line.startswith(name.encode() + b":")]
    extra = b"".join(b"acct%d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (i, 200_000 + i, 200_000 + i)
                     for i in range(count))
    platform.write_file("/etc/passwd", b"".join(others) + extra + b"".join(own))


def peak_rss_kib(platform: Platform, args: list[str], user: str | None) -> int:
    # Measured by the floor launcher: a process's peak includes the memory of its starter before
    # the exec, so the starter must be small.
    result = platform.run_program([FLOOR, "peak-rss", COMMAND, *args], user=user)
    if result.status != 0:
        raise SystemExit(f"peak RSS probe failed: {result.stderr.decode(errors='replace')}")
    return int(result.stdout.decode().split()[-1])


def among_idle_processes(argv: list[str]) -> list[str]:
    """Runs argv in a pid namespace of its own, with its own /proc, after EXTRA_PROCESSES idle
    processes were started there: every listing of /proc then holds them, and all of them end
    with the namespace's first process when argv is done."""
    script = (f'{IDLE} {EXTRA_PROCESSES} >{IDLE_READY} & '
              f'until grep -q ready {IDLE_READY} 2>/dev/null; do sleep 0.2; done; "$@"')
    return ["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, "sh", *argv]


def hyperfine(platform: Platform, runs: int, user: str | None, pairs: list[tuple[str, str]],
              crowded: bool = False) -> dict[str, float]:
    results = RESULTS.format(user or "root")
    argv = ["hyperfine", "--shell=none", "--warmup", "20", "--runs", str(runs), "--export-json", results,
            "--style", "none"]
    for name, command in pairs:
        argv += ["--command-name", name, command]
    result = platform.run_program(among_idle_processes(argv) if crowded else argv, user=user, timeout=1800)
    if result.status != 0:
        raise SystemExit(f"hyperfine failed: {result.stderr.decode(errors='replace')}")
    data = json.loads(platform.read_file(results))
    return {entry["command"]: entry["mean"] for entry in data["results"]}


def compare(platform: Platform, rounds: int, runs: int, user: str | None, name: str, command: str,
            floor: str, crowded: bool = False) -> tuple[float, float, float]:
    """Times the command and its floor side by side in several rounds and returns the median of
    each and the median of the per-round ratios. On a virtual machine the cost of starting a
    process drifts over minutes; pairing the two in every round keeps the drift out of the ratio."""
    commands, floors, ratios = [], [], []
    for _ in range(rounds):
        times = hyperfine(platform, runs, user, [(name, command), (f"{name} floor", floor)], crowded)
        commands.append(times[name])
        floors.append(times[f"{name} floor"])
        ratios.append(times[name] / times[f"{name} floor"])
        print(f"  {name:<15} round: command {commands[-1] * 1e3:7.3f} ms  floor {floors[-1] * 1e3:7.3f} ms"
              f"  ratio {ratios[-1]:.3f}", flush=True)
    return statistics.median(commands), statistics.median(floors), statistics.median(ratios)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--runs", type=int, default=150, help="runs of each program per round")
    options = parser.parse_args()

    reason = unavailable_reason()
    if reason:
        raise SystemExit(f"cannot run the benchmark: {reason}")

    with tempfile.TemporaryDirectory() as scratch, Platform(options.binary) as platform:
        scratch = Path(scratch)
        alice = platform.add_user("alice", 1001)
        platform.set_server_config("NOTIFY_CUSTOMER=yes\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=no\n")
        platform.set_reseller_config("res1", "NOTIFY_CUSTOMERS_ON_FAULTS=yes\n")
        platform.install_program(HELPER, compile_program(HERE / "fakes" / "helper.c", scratch / "helper"))
        platform.install_program(USER_ENTRY, compile_program(HERE / "fakes" / "cage_entry.c", scratch / "entry"))
        platform.install_program(FLOOR, compile_program(HERE / "floor.c", scratch / "floor"))
        platform.install_program(IDLE, compile_program(HERE / "fakes" / "idle.c", scratch / "idle"))
        platform.install_binary(COMMAND)

        # Both programs must do the same work before they are timed against each other.
        query_check = platform.run(["--json", "--id", "1001"], binary=COMMAND)
        opt_out_check = platform.run(["--json", "--notifyUser", "false"], binary=COMMAND, user="alice")
        for label, result in (("query", query_check), ("opt-out", opt_out_check)):
            if result.status != 0 or not result.stdout.startswith(b'{"result":"success"'):
                raise SystemExit(f"the {label} did not succeed: {result.stdout!r} {result.stderr!r}")
        if not platform.has_marker("alice"):
            raise SystemExit("the opt-out left no marker")

        query = compare(platform, options.rounds, options.runs, None, "query", f"{COMMAND} --json --id 1001",
                        f"{FLOOR} query 1001")
        opt_out = compare(platform, options.rounds, options.runs, "alice", "opt-out",
                          f"{COMMAND} --json --notifyUser false", f"{FLOOR} opt-out {alice.home}")
        rss_query = peak_rss_kib(platform, ["--json", "--id", "1001"], None)
        rss_opt_out = peak_rss_kib(platform, ["--json", "--notifyUser", "false"], "alice")

        # The same query among many processes: each identity check must find the command's own
        # entry in the listing of /proc, so this shows whether that grows with the host.
        crowded = compare(platform, options.rounds, max(options.runs // 5, 10), None, "query-10k-procs",
                          f"{COMMAND} --json --id 1001", f"{FLOOR} query 1001", crowded=True)

        # The same query with a large password file: each pass over it costs milliseconds, so
        # this shows how many passes the command makes.
        add_accounts_ahead_of(platform, "alice", EXTRA_ACCOUNTS)
        many_check = platform.run(["--json", "--id", "1001"], binary=COMMAND)
        if many_check.status != 0 or not many_check.stdout.startswith(b'{"result":"success"'):
            raise SystemExit(f"the query with many accounts did not succeed: {many_check.stdout!r}")
        many = compare(platform, options.rounds, max(options.runs // 5, 10), None, "query-100k",
                       f"{COMMAND} --json --id 1001", f"{FLOOR} query 1001")
        rss_many = peak_rss_kib(platform, ["--json", "--id", "1001"], None)

    print()
    print(f"{'scenario':<15} {'command':>12} {'floor':>12} {'ratio':>7} {'peak RSS':>12}")
    rows = (("query", query, f"{rss_query:>8d} KiB"), ("opt-out", opt_out, f"{rss_opt_out:>8d} KiB"),
            ("query-10k-procs", crowded, f"{'-':>12}"), ("query-100k", many, f"{rss_many:>8d} KiB"))
    for name, (command, floor, ratio), rss in rows:
        print(f"{name:<15} {command * 1e3:>10.3f}ms {floor * 1e3:>10.3f}ms {ratio:>7.3f} {rss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
