#!/usr/bin/python3
"""Runs vornel-zeradirerezer on a simulated hosting platform and shows what it does.

The platform lives in a temporary directory laid over /etc, /usr, /var, /home and /root in a
private mount namespace, so the real command runs at its real paths while the host stays untouched:
a few hosting accounts and two resellers, the notifier files, and small fakes of the platform's
programs (control-panel helper, configs reader, cage entry programs) that record every call.

    demo.py [--binary PATH]           play the scenes: each command line, who runs it, the answer,
                                      the exit status, the platform programs it ran and the new
                                      log records
    demo.py [--binary PATH] --shell   an interactive shell inside the simulated platform

Needs root (mount namespaces and overlayfs).
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))

import simplatform  # noqa: E402
from simplatform import BINARY_NAME, Platform  # noqa: E402

DEFAULT_BINARY = REPO / "build" / "release" / "rodereru-cli" / BINARY_NAME

AS_USER_SCRIPT = """#!/bin/sh
# as-user NAME COMMAND [ARG]...: runs a command as a hosting account of the simulated platform.
if [ $# -lt 2 ]; then
    echo "usage: as-user NAME COMMAND [ARG]..." >&2
    exit 64
fi
entry=$(getent passwd "$1") || { echo "as-user: no account $1" >&2; exit 67; }
IFS=: read -r name pw uid gid gecos home shell <<EOF
$entry
EOF
shift
exec setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \\
    env HOME="$home" USER="$name" LOGNAME="$name" "$@"
"""

IN_CONTAINER_SCRIPT = """#!/bin/sh
# in-container COMMAND [ARG]...: runs a command as root inside a new user namespace, the way a
# container's root would run it.
exec unshare --user --map-root-user -- "$@"
"""

SHELL_BANNER = """\
You are root in a shell inside the simulated hosting platform. Changes to /etc, /usr, /var, /home
and /root stay in a temporary directory and vanish when you leave (exit or Ctrl-D).

  accounts       res1 (1100, a reseller), alice (1001) and bob (1002) of res1,
                 res2 (1200, a reseller without a notifier file), dave (1004) of res2,
                 carol (1003) of the administrator
  the command    vornel-zeradirerezer (on PATH)
  notifier files /etc/sysconfig/rodereru.config/ZeradIrerezer.cfg and resellers.d/
  fake programs  /usr/share/rod-ereru3/scripts/rodereru-zidav-helper,
                 /usr/share/rod-ereru/rod_ereru_configs_reader, /sbin/vozadev_ozavu_vova,
                 /usr/bin/zorudiz_iroda; every call is recorded in /var/log/simplatform-calls
  the log        /var/log/rod-ereru3.log (writable for everyone here)

Try:
  vornel-zeradirerezer --json --id 1001
  as-user alice vornel-zeradirerezer --json --notifyUser false
  ls -la /home/alice/.rodereru
  in-container vornel-zeradirerezer --json --id 1001
  RODERERU_LOG=error vornel-zeradirerezer --json --id 4321
  cat /var/log/rod-ereru3.log
"""


# A second reseller without a notifier file of its own, so that all three rows of the decision
# show: a customer of the administrator, of a reseller with its own file, of one without.
OTHER_RESELLER = "res2"


def build_platform(binary: Path) -> Platform:
    platform = Platform(binary)
    simplatform.add_example_accounts(platform)
    platform.add_user(OTHER_RESELLER, 1200, reseller="root")
    platform.add_user("dave", 1004, reseller=OTHER_RESELLER)
    simplatform.add_example_notifier_files(platform)
    platform.install_binary()
    # Hosting users may not create files under /var/log; an existing log open to everyone lets
    # their runs leave records too.
    platform.write_file(simplatform.LOG_PATH, b"", mode=0o666)
    return platform


SUCCESS = {"result": "success"}


def query(notify_user: bool, allowed: bool) -> dict:
    return {"result": "success", "notifyUser": notify_user, "notificationsAllowed": allowed}


class Stage:
    """Plays scenes, reports what changed after each, and keeps the scenes whose exit status or
    answer (its time stamp aside) was not the one the scene expects."""

    def __init__(self, platform: Platform):
        self.platform = platform
        self.number = 0
        self.seen_log = 0
        self.seen_calls = 0
        self.unexpected: list[str] = []

    def scene(self, title: str, args: list[str], expect: tuple[int, str | dict], **options) -> simplatform.RunResult:
        self.number += 1
        print(f"\n=== {self.number}. {title} ".ljust(100, "="))
        result = self.platform.run(args, binary=BINARY_NAME, **options)
        assignments = [f"{name}={value}" for name, value in options.get("env", {}).items()]
        print(f"$ {shlex.join(assignments + result.argv)}")
        print(f"  run by {result.who}")
        print(_indent(result.stdout, "  stdout: "), end="")
        if result.stderr:
            print(_indent(result.stderr, "  stderr: "), end="")
        print(f"  exit status: {_status(result.status)}")
        calls = self.platform.calls()
        print("  platform programs run:" if calls[self.seen_calls:] else "  platform programs run: none")
        for call in calls[self.seen_calls:]:
            print(f"    [uid {call.uid}] {shlex.join(os.fsdecode(arg) for arg in call.argv)}")
        self.seen_calls = len(calls)
        log = self.platform.log_bytes() or b""
        new = log[self.seen_log:]
        self.seen_log = len(log)
        print("  new log records:" if new else "  new log records: none")
        for line in new.decode(errors="replace").splitlines():
            print(f"    {line}")
        self._check(result, *expect)
        return result

    def _check(self, result: simplatform.RunResult, status: int, answer: str | dict) -> None:
        text = (result.stdout or b"").decode(errors="replace").rstrip("\n")
        if isinstance(answer, dict):
            try:
                got = json.loads(text)
            except ValueError:
                got = text
            if isinstance(got, dict) and isinstance(got.pop("timestamp", None), int):
                text = json.dumps(got, separators=(",", ":"))
            answer = json.dumps(answer, separators=(",", ":"))
        if (result.status, text) != (status, answer):
            print(f"  !! expected exit status {status} and {answer}")
            self.unexpected.append(f"{self.number}. exit status {_status(result.status)}, {text}")

    def note(self, text: str) -> None:
        print(f"  -> {text}")


def play(platform: Platform) -> list[str]:
    print("A simulated hosting platform: reseller res1 (uid 1100) with customers alice (1001) "
          "and bob (1002),\nreseller res2 (1200) with customer dave (1004), and carol (1003) a "
          "customer of the administrator.\nNotifier files: NOTIFY_CUSTOMER=yes and "
          "NOTIFY_INCLUDE_RESELLER_CUSTOMER=no server-wide,\nNOTIFY_CUSTOMERS_ON_FAULTS=Y for "
          "res1, none for res2. The control-panel helper says the QEV\nfeature is available and "
          "root is the only administrator; the configs reader answers\n"
          "{\"notification_allowed\":true}.")
    stage = Stage(platform)
    stage.scene("The version", ["--version"], (0, f"{BINARY_NAME} 3.0.0"))

    stage.scene("Root of the host asks about carol, a customer of the administrator",
                ["--json", "--id", "1003"], (0, query(True, True)))
    stage.note("root is an administrator: the server-wide NOTIFY_CUSTOMER=yes decides")
    stage.scene("Root of the host asks about alice, a customer of res1", ["--json", "--id", "1001"],
                (0, query(True, True)))
    stage.note("res1 has its own notifier file: its NOTIFY_CUSTOMERS_ON_FAULTS=Y decides")
    stage.scene("Root of the host asks about dave, a customer of res2", ["--json", "--id", "1004"],
                (0, query(True, False)))
    stage.note("res2 has no notifier file: the server-wide NOTIFY_INCLUDE_RESELLER_CUSTOMER=no "
               "decides")

    stage.scene("A query without --json", ["--id", "1001"], (255, "Only JSON mode supported for now"))
    stage.scene("Root of the host without --id", ["--json"], (255, "Please, specify user id via --id option"))
    stage.scene("Alice asks about herself (the configs reader decides)", ["--json"], (0, query(True, True)),
                user="alice")
    stage.scene("Alice passes bob's uid: she still gets her own settings", ["--json", "--id", "1002"],
                (0, query(True, True)), user="alice")

    stage.scene("Root of the host opts bob out", ["--json", "--id", "1002", "--notifyUser", "false"],
                (0, SUCCESS))
    stage.note(f"marker {platform.marker_path('bob')} present: {platform.has_marker('bob')}")
    stage.scene("Root of the host asks about bob again", ["--json", "--id", "1002"], (0, query(False, True)))
    stage.scene("Bob opts in again himself", ["--json", "--notifyUser", "true"], (0, SUCCESS), user="bob")
    stage.note(f"marker {platform.marker_path('bob')} present: {platform.has_marker('bob')}")
    stage.scene("Alice opts herself out", ["--json", "--notifyUser", "false"], (0, SUCCESS), user="alice")
    stage.note(f"marker {platform.marker_path('alice')} present: {platform.has_marker('alice')}")
    stage.scene("Root of the host asks about alice again", ["--json", "--id", "1001"], (0, query(False, True)))
    stage.scene("Root of the host opts alice in again",
                ["--json", "--id", "1001", "--notifyUser", "true"], (0, SUCCESS))
    stage.note(f"marker {platform.marker_path('alice')} present: {platform.has_marker('alice')}")

    stage.scene("A uid without an account", ["--json", "--id", "4321"],
                (0, {"result": "error: uid 4321 not found"}))
    stage.scene("Root inside a user namespace (as in a container)", ["--json", "--id", "1001"],
                (0, {"result": "error: permission denied"}), userns=True)
    stage.scene("Only errors logged (RODERERU_LOG=error), a query that succeeds",
                ["--json", "--id", "1001"], (0, query(True, True)), env={"RODERERU_LOG": "error"})
    return stage.unexpected


def shell(platform: Platform) -> int:
    platform.install_program("/usr/local/bin/as-user", AS_USER_SCRIPT)
    platform.install_program("/usr/local/bin/in-container", IN_CONTAINER_SCRIPT)
    print(SHELL_BANNER)
    return platform.interactive(["/bin/bash", "--norc", "--noprofile", "-i"],
                                env={"PS1": r"[simplatform] \u:\w\$ "})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", type=Path, default=DEFAULT_BINARY,
                        help=f"the command to run (default: {DEFAULT_BINARY.relative_to(REPO)})")
    parser.add_argument("--shell", action="store_true",
                        help="open an interactive shell inside the simulated platform")
    options = parser.parse_args()
    if not options.binary.is_file():
        print(f"demo: {options.binary} not found; build it first (cmake --preset release && "
              f"cmake --build --preset release)", file=sys.stderr)
        return 1
    reason = simplatform.unavailable_reason()
    if reason is not None:
        print(f"demo: the simulated platform cannot run here: {reason}", file=sys.stderr)
        return 1
    with build_platform(options.binary) as platform:
        if options.shell:
            return shell(platform)
        unexpected = play(platform)
    if unexpected:
        print(f"demo: {len(unexpected)} scene(s) did not end as expected:", *unexpected, sep="\n  ", file=sys.stderr)
        return 1
    return 0


def _indent(data: bytes | None, first: str) -> str:
    if not data:
        return f"{first}(nothing)\n"
    text = data.decode(errors="replace")
    lines = text.splitlines() or [""]
    rest = " " * len(first)
    out = [first + lines[0]] + [rest + line for line in lines[1:]]
    return "\n".join(out) + "\n"


def _status(status: int) -> str:
    return f"killed by signal {-status}" if status < 0 else str(status)


if __name__ == "__main__":
    sys.exit(main())
