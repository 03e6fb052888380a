"""Internal faults that the command meets before it can answer, shared by the end-to-end suite (on
the host) and the packaging tests (in Debian userlands):

- a sweep of limits on the command's address space (RLIMIT_AS) across its start-up, from where the
  dynamic loader cannot even map the C library to where the command answers, in steps of 4 KiB;
- a password database that does not know root.

Both end in one line on standard error and exit status 101, never in an answer."""

from __future__ import annotations

import re
from typing import Callable

import expect

OUT_OF_MEMORY = b"vornel-zeradirerezer: out of memory\n"
DATABASE_FAULT = b"vornel-zeradirerezer: the password database does not work\n"

# --- the start-up under a limit on the address space ------------------------------------------------

STEP_KIB = 4
# The C library alone maps 1.9 MB: at 2 MiB the loader gives up before any code of the command
# runs. At 64 MiB the whole request fits.
FLOOR_KIB = 2 * 1024
CEILING_KIB = 64 * 1024
# Limits swept below the first one at which the command's own code runs and above the first one
# at which it answers.
MARGIN_KIB = 16

LOADER = "the dynamic loader gave up"
ANSWERED = "the answer"
FAULTS = {OUT_OF_MEMORY: "out of memory", DATABASE_FAULT: "the password database does not work"}
# The programs that the command starts live under the same limit: near the top of the band, a
# program of the cage that maps more than the command (mkdir of a newer userland) may not start,
# and the update answers with its failure.
CAGE_FAILED = "a cage command could not start"
CAGE_FAILED_DOCUMENT = re.compile(rb'\{"result":"error: pendrel command failed: (?:[^"\\]|\\.)*",'
                                  rb'"timestamp":(\d+)\}\n')


def under_address_limit(kib: int, argv: list[str]) -> list[str]:
    """The program and its arguments, run by a shell that first limits the address space to `kib`
    KiB (for itself and everything it starts)."""
    return ["/bin/sh", "-c", f'ulimit -v {kib} && exec "$0" "$@"', *argv]


def outcome(result, answer: re.Pattern[bytes]) -> str:
    """What one run came to: the answer, a cage command's failure, one of the fault lines, the
    loader's own failure (status 127 and its message, before the command ran), or anything else,
    spelt out."""
    if result.status == 0 and result.stderr == b"" and answer.fullmatch(result.stdout):
        return ANSWERED
    if result.status == 0 and result.stderr == b"" and CAGE_FAILED_DOCUMENT.fullmatch(result.stdout):
        return CAGE_FAILED
    if (result.status, result.stdout) == (101, b"") and result.stderr in FAULTS:
        return FAULTS[result.stderr]
    if (result.status == 127 and result.stdout == b""
            and (b": error while loading shared libraries: " in result.stderr
                 or result.stderr == b"cannot allocate TLS data structures for initial thread\n")):
        return LOADER
    # Without its time stamp, so that equal answers at neighbouring limits read as one.
    stdout = re.sub(rb'"timestamp":\d+', b'"timestamp":T', result.stdout)
    return f"status {result.status}, standard output {stdout!r}, standard error {result.stderr!r}"


def _lowest(low: int, high: int, holds: Callable[[int], bool]) -> int:
    """The lowest limit in (low, high], in steps, at which `holds` is true, given that it is false
    at `low` and true at `high`."""
    while high - low > STEP_KIB:
        middle = low + (high - low) // (2 * STEP_KIB) * STEP_KIB
        if holds(middle):
            high = middle
        else:
            low = middle
    return high


def sweep_start_up(run: Callable[[int], object], answer: re.Pattern[bytes]) -> dict[int, str]:
    """Runs the command at limits found by bisection (the first at which its own code runs, the
    first at which it answers) and at every step between them and a margin either side. Gives the
    outcome of every limit tried, in increasing order."""
    seen: dict[int, str] = {}

    def at(kib: int) -> str:
        if kib not in seen:
            seen[kib] = outcome(run(kib), answer)
        return seen[kib]

    assert at(CEILING_KIB) == ANSWERED, f"at {CEILING_KIB} KiB: {seen[CEILING_KIB]}"
    assert at(FLOOR_KIB) == LOADER, f"at {FLOOR_KIB} KiB: {seen[FLOOR_KIB]}"
    runs = _lowest(FLOOR_KIB, CEILING_KIB, lambda kib: at(kib) != LOADER)
    answers = _lowest(runs - STEP_KIB, CEILING_KIB, lambda kib: at(kib) == ANSWERED)
    for kib in range(runs - MARGIN_KIB, answers + MARGIN_KIB + 1, STEP_KIB):
        at(kib)
    return dict(sorted(seen.items()))


def describe(outcomes: dict[int, str]) -> str:
    """The outcomes as runs of equal ones: "3232-3344 KiB: out of memory", one a line."""
    spans: list[list] = []
    for kib, what in outcomes.items():
        if spans and spans[-1][2] == what:
            spans[-1][1] = kib
        else:
            spans.append([kib, kib, what])
    return "\n".join(f"{first}-{last} KiB: {what}" for first, last, what in spans)


def assert_start_up_sweep(outcomes: dict[int, str], allowed: set[str], required: set[str]) -> None:
    """Every limit came to an allowed outcome, and each required one was met."""
    shown = describe(outcomes)
    assert set(outcomes.values()) <= allowed, shown
    assert required <= set(outcomes.values()), shown


# --- a password database without root ---------------------------------------------------------------

def drop_root_account(platform) -> None:
    """Takes root's entry out of the password database, and every name service but files out of
    nsswitch.conf (systemd's makes up root when files has none)."""
    kept = [b":".join(entry) for entry in platform.passwd_entries() if entry[2:3] != [b"0"]]
    platform.write_file("/etc/passwd", b"".join(line + b"\n" for line in kept))
    nsswitch = (platform.read_file("/etc/nsswitch.conf") or b"").decode()
    platform.write_file("/etc/nsswitch.conf",
                        re.sub(r"(?m)^passwd:.*$", "passwd: files", nsswitch) if "passwd:" in nsswitch
                        else nsswitch + "passwd: files\n")


UNKNOWN_UID = 4321

# (case, uid asked for, arguments after the uid, root in the database, the answer or fault line,
#  the log's records)
DATABASE_CASES = [
    ("root queries a uid without an account", UNKNOWN_UID, [], True,
     expect.error_document(f"error: uid {UNKNOWN_UID} not found"),
     [expect.processing_request(UNKNOWN_UID, 0), expect.querying(UNKNOWN_UID),
      expect.query_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found")]),
    ("root opts a uid without an account out", UNKNOWN_UID, ["--notifyUser", "false"], True,
     expect.error_document(f"error: uid {UNKNOWN_UID} not found"),
     [expect.processing_request(UNKNOWN_UID, 0), expect.setting_preference(UNKNOWN_UID, False),
      expect.update_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found")]),
    ("root queries a uid without an account, root unknown", UNKNOWN_UID, [], False, DATABASE_FAULT,
     [expect.processing_request(UNKNOWN_UID, 0), expect.querying(UNKNOWN_UID)]),
    ("root opts a uid without an account out, root unknown", UNKNOWN_UID, ["--notifyUser", "false"], False,
     DATABASE_FAULT, [expect.processing_request(UNKNOWN_UID, 0), expect.setting_preference(UNKNOWN_UID, False)]),
    # Only a lookup that finds nothing asks for root.
    ("root queries alice, root unknown", 1001, [], False, expect.QUERY_DOCUMENT, None),
    ("root opts alice out, root unknown", 1001, ["--notifyUser", "false"], False, expect.UPDATE_DOCUMENT,
     None),
]
DATABASE_IDS = [case for case, *_ in DATABASE_CASES]


def assert_database_case(result, log: bytes | None, expected, records: list[bytes] | None) -> None:
    if expected == DATABASE_FAULT:
        # No answer, one line on standard error, the status of an internal fault.
        assert (result.status, result.stdout, result.stderr) == (101, b"", DATABASE_FAULT), result
    else:
        expect.assert_answer(result, expected)
    if records is not None:
        expect.assert_log(log, records)
