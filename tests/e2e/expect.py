"""Expected answers and log records of the command, as byte patterns, plus assertions on them."""

from __future__ import annotations

import collections
import datetime
import functools
import re

import pytest

TIMESTAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
_LEVEL_COLUMNS = {"INFO": b"  INFO ", "ERROR": b" ERROR "}

ONLY_JSON = b"Only JSON mode supported for now\n"
SPECIFY_ID = b"Please, specify user id via --id option\n"
VERSION = b"vornel-zeradirerezer 3.0.0\n"

QUERY_DOCUMENT = re.compile(
    rb'\{"result":"success","timestamp":(\d+),"notifyUser":(true|false),'
    rb'"notificationsAllowed":(true|false)\}\n')
UPDATE_DOCUMENT = re.compile(rb'\{"result":"success","timestamp":(\d+)\}\n')


def json_string_body(text: str | bytes) -> bytes:
    """A text as the command writes it inside a JSON string: quotation mark, backslash and the
    control characters escaped, everything else (non-ASCII included, solidus too) as is."""
    data = text.encode() if isinstance(text, str) else text
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f",
             0x0D: b"\\r"}
    out = bytearray()
    for byte in data:
        if byte in short:
            out += short[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out)


_LOG_SHORT_ESCAPES = {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
# Characters that a log record always escapes besides the control characters: line and paragraph
# separators, and the bidirectional embeddings, overrides and isolates that would reorder what a
# terminal shows.
BREAKS_DISPLAY = ("\u2028\u2029" + "".join(map(chr, range(0x202A, 0x202F)))
                  + "".join(map(chr, range(0x2066, 0x206A))))


def log_value(value: str, *, quotes: bool) -> str:
    """A field value as a log record writes it (for the characters the cases use), without the
    surrounding quotation marks: text values (quotes=True) escape quotation marks and backslashes
    too, display values only control characters."""
    out = []
    for char in value:
        if quotes and char in '"\\':
            out.append("\\" + char)
        elif char in _LOG_SHORT_ESCAPES:
            out.append(_LOG_SHORT_ESCAPES[char])
        elif ord(char) < 0x20 or 0x7F <= ord(char) < 0xA0 or char in BREAKS_DISPLAY:
            out.append(f"\\u{{{ord(char):x}}}")
        else:
            out.append(char)
    return "".join(out)


def error_document(result: str | bytes) -> re.Pattern[bytes]:
    """The error document whose result is exactly this text (e.g. "error: permission denied")."""
    return re.compile(rb'\{"result":"' + re.escape(json_string_body(result)) +
                      rb'","timestamp":(\d+)\}\n')


def record(level: str, body: str | bytes, *, regex: bool = False) -> bytes:
    """The pattern of one log record: timestamp, the level in its 5-wide column, the message and
    fields (escaped unless regex is set), and the line feed."""
    data = body.encode() if isinstance(body, str) else body
    return TIMESTAMP + _LEVEL_COLUMNS[level] + (data if regex else re.escape(data)) + b"\n"


# The events the front end raises itself.
def processing_request(uid: int, caller_uid: int) -> bytes:
    return record("INFO", f"processing request uid={uid} caller_uid={caller_uid}")


def querying(uid: int) -> bytes:
    return record("INFO", f"querying notification settings uid={uid}")


def query_failed(uid: int, error: str | bytes) -> bytes:
    error = error.encode() if isinstance(error, str) else error
    return record("ERROR", b"failed to query notification settings uid=%d error=%s" % (uid, error))


def setting_preference(uid: int, notify: bool) -> bytes:
    return record("INFO", f"setting notification preference uid={uid} notify={str(notify).lower()}")


def preference_updated(uid: int, notify: bool) -> bytes:
    return record("INFO", f"notification preference updated uid={uid} notify={str(notify).lower()}")


def update_failed(uid: int, error: str | bytes) -> bytes:
    error = error.encode() if isinstance(error, str) else error
    return record("ERROR", b"failed to update notification preference uid=%d error=%s" % (uid, error))


def assert_log(log: bytes | None, patterns: list[bytes]) -> None:
    """The whole log consists of exactly these records, in this order."""
    text = log or b""
    assert re.fullmatch(b"".join(patterns), text), (
        "log records differ\n--- log ---\n" + text.decode(errors="replace") +
        "--- expected patterns ---\n" + b"".join(patterns).decode(errors="replace"))


def assert_log_starts_with(log: bytes | None, patterns: list[bytes]) -> None:
    text = log or b""
    assert re.match(b"".join(patterns), text), (
        "log records differ\n--- log ---\n" + text.decode(errors="replace") +
        "--- expected first patterns ---\n" + b"".join(patterns).decode(errors="replace"))


def assert_no_records(log: bytes | None) -> None:
    assert not log, f"expected no log records, found:\n{log.decode(errors='replace')}"


def assert_answer(result, pattern: re.Pattern[bytes] | bytes, status: int = 0) -> re.Match | None:
    """Standard output matches exactly (a pattern, or literal bytes), standard error is empty,
    and the exit status is as given. Timestamps must lie within the run."""
    assert result.stderr == b"", f"unexpected standard error: {result.stderr!r}"
    if isinstance(pattern, bytes):
        assert result.stdout == pattern
        match = None
    else:
        match = pattern.fullmatch(result.stdout)
        assert match, f"answer {result.stdout!r} does not match {pattern.pattern!r}"
        timestamp = int(match.group(1))
        assert int(result.started) <= timestamp <= int(result.ended), (
            f"timestamp {timestamp} outside the run [{result.started}, {result.ended}]")
    assert result.status == status, f"exit status {result.status}, expected {status}"
    return match


def record_times(log: bytes) -> list[float]:
    """The wall-clock times of the records, as seconds since the epoch."""
    times = []
    for stamp in re.findall(rb"^(" + TIMESTAMP + rb") ", log, flags=re.M):
        moment = datetime.datetime.strptime(stamp.decode(), "%Y-%m-%dT%H:%M:%S.%fZ")
        times.append(moment.replace(tzinfo=datetime.timezone.utc).timestamp())
    return times


def without_procfs(setup: str, **options) -> dict:
    """Run options for a set-up that takes procfs away from the command."""
    return {"setup": setup, "hides_procfs": True, **options}


@functools.lru_cache(maxsize=None)
def instrumented(binary: str) -> bool:
    """Whether the binary carries the address sanitizer's runtime."""
    with open(binary, "rb") as file:
        return b"__asan_init" in file.read()


def run_with(platform, args: list, options: dict, **more):
    """Runs the command with run options from a test table (see CALLERS and without_procfs)."""
    options = {**options, **more}
    if options.pop("hides_procfs", False) and instrumented(platform.binary):
        pytest.skip("an instrumented build needs procfs itself: its runtime reads its options "
                    "from /proc/self/environ and its leak check stops threads through /proc")
    return platform.run(args, **options)


# Who runs the command, by a short name usable in test tables.
CALLERS = {
    "root": {},
    "alice": {"user": "alice"},
    "root in a user namespace": {"userns": True},
    "root with a tmpfs over /proc": without_procfs("mount -t tmpfs tmpfs /proc"),
    "alice with a tmpfs over /proc": without_procfs("mount -t tmpfs tmpfs /proc", user="alice"),
}


def run_as(platform, caller: str, args: list, **options):
    return run_with(platform, args, CALLERS[caller], **options)


def only_the_gate_ran(platform) -> bool:
    """The only platform program that ran is the control-panel helper's feature question."""
    import simplatform
    return [call.argv for call in platform.calls()] == [
        [simplatform.HELPER.encode(), b"panel-feature", b"QEV"]]


def open_log_to_everyone(platform) -> None:
    """Creates an empty log that hosting users may append to, so that their runs leave records."""
    import simplatform
    platform.write_file(simplatform.LOG_PATH, b"", mode=0o666)


def count_records(lines: list[bytes], patterns: set[bytes]) -> collections.Counter:
    """Which expected record each log line is; a line that is none of them fails."""
    compiled = {pattern: re.compile(pattern) for pattern in patterns}
    counts = collections.Counter()
    for line in lines:
        matching = [pattern for pattern, regex in compiled.items() if regex.fullmatch(line + b"\n")]
        assert len(matching) == 1, f"log line is no whole record of the mix: {line!r}"
        counts[matching[0]] += 1
    return counts
