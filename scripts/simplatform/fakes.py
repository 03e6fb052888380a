"""Small stand-ins for the hosting platform's programs, as /bin/sh scripts.

Every fake appends its argument vector (argv[0] included) and its real uid to a world-writable
call log, so that a test can assert exactly which programs ran, as whom, with which words.

Answers are kept as small files inside the simulated system, so that they can be changed between
runs without rewriting the scripts. An answer file is a shell snippet that the fake sources: it
writes the configured bytes with the shell's own printf (every byte that is not plain printable
ASCII as an octal escape, so any bytes are possible, invalid UTF-8 included) and ends with the
configured status, or kills the fake with a signal. Recording the call and giving an answer
take shell built-ins only (apart from a requested sleep), so that a call costs a single program
start.

    {ANSWERS_ROOT}/{program key}/{request key}

The request key is "uid{uid}:{args joined by blanks}" for an answer meant for one calling uid,
"{args joined by blanks}" for one request, and ".default" for every other request, with "%"
written as "%25" and "/" as "%2F". The first that exists wins. The entry programs have no
".default" unless a case sets one: without an answer they do their real job (run the command as
the user or as the caller).
"""

from __future__ import annotations

import dataclasses
import re

CALL_LOG = "/var/log/simplatform-calls"
ANSWERS_ROOT = "/usr/share/simplatform/answers"

HELPER = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper"
CONFIGS_READER = "/usr/share/rod-ereru/rod_ereru_configs_reader"
HOST_ENTRY = "/sbin/vozadev_ozavu_vova"
USER_ENTRY = "/usr/bin/zorudiz_iroda"

# Program path -> directory name of its answers.
ANSWER_KEYS = {
    HELPER: "helper",
    CONFIGS_READER: "configs-reader",
    HOST_ENTRY: "vozadev-ozavu-vova",
    USER_ENTRY: "zorudiz-iroda",
}

_PRELUDE = r"""#!/bin/sh
# {title} (a fake of the simulated hosting platform).

# The caller's real uid, read with built-ins; id(1) only where /proc is not usable.
simplatform_uid=
if [ -r /proc/self/status ]; then
    while read -r simplatform_field simplatform_value simplatform_rest; do
        case $simplatform_field in
            Uid:) simplatform_uid=$simplatform_value; break ;;
        esac
    done </proc/self/status
fi
[ -n "$simplatform_uid" ] || simplatform_uid=$(id -u)

# One record per call: a header line, then each argument as "<byte length>:<bytes>\n", so that
# arguments holding blanks, line feeds or any other byte read back unambiguously.
simplatform_record="call $simplatform_uid $(($# + 1))
${{#0}}:$0
"
for simplatform_arg in "$@"; do
    simplatform_record="$simplatform_record${{#simplatform_arg}}:$simplatform_arg
"
done
printf '%s' "$simplatform_record" >>{call_log}

# The configured answer for this call, if any: per uid, per request, then the default. In a
# key "%" reads "%25" and "/" reads "%2F", so that any request names one file.
simplatform_replace() {{
    simplatform_rest=$1
    simplatform_out=
    while :; do
        case $simplatform_rest in
            *"$2"*)
                simplatform_out="$simplatform_out${{simplatform_rest%%"$2"*}}$3"
                simplatform_rest=${{simplatform_rest#*"$2"}} ;;
            *)
                simplatform_out="$simplatform_out$simplatform_rest"
                break ;;
        esac
    done
}}
simplatform_replace "$*" % %25
simplatform_replace "$simplatform_out" / %2F
simplatform_request=$simplatform_out
simplatform_answer=
for simplatform_key in "uid$simplatform_uid:$simplatform_request" "$simplatform_request" .default; do
    case $simplatform_key in
        ''|.|..) continue ;;
    esac
    if [ -f "{answers}/$simplatform_key" ]; then
        simplatform_answer="{answers}/$simplatform_key"
        break
    fi
done
"""

_ANSWERING_BODY = r"""
if [ -n "$simplatform_answer" ]; then
    . "$simplatform_answer"
fi
echo "$0: no answer configured for: $*" >&2
exit 64
"""

_HOST_ENTRY_BODY = r"""
if [ -n "$simplatform_answer" ]; then
    . "$simplatform_answer"
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 USER COMMAND [ARG]..." >&2
    exit 64
fi
simplatform_user=$1
shift
if ! simplatform_entry=$(getent passwd "$simplatform_user"); then
    echo "$0: unknown user: $simplatform_user" >&2
    exit 67
fi
IFS=: read -r simplatform_name simplatform_pw simplatform_target_uid simplatform_target_gid simplatform_gecos simplatform_home simplatform_shell <<EOF
$simplatform_entry
EOF
cd "$simplatform_home" || exit 1
exec setpriv --reuid="$simplatform_target_uid" --regid="$simplatform_target_gid" --init-groups -- \
    env HOME="$simplatform_home" USER="$simplatform_name" LOGNAME="$simplatform_name" "$@"
"""

_USER_ENTRY_BODY = r"""
if [ -n "$simplatform_answer" ]; then
    . "$simplatform_answer"
fi
if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARG]..." >&2
    exit 64
fi
exec "$@"
"""

_BODIES = {
    HELPER: ("control-panel helper", _ANSWERING_BODY),
    CONFIGS_READER: ("configs reader of the statistics service", _ANSWERING_BODY),
    HOST_ENTRY: ("entry program: runs a command as a user inside the user's cage", _HOST_ENTRY_BODY),
    USER_ENTRY: ("entry program: runs a command as the caller inside the caller's cage", _USER_ENTRY_BODY),
}


def fake_script(program: str) -> str:
    """The text of the fake for one of the four platform programs."""
    title, body = _BODIES[program]
    prelude = _PRELUDE.format(title=title, call_log=CALL_LOG,
                              answers=f"{ANSWERS_ROOT}/{ANSWER_KEYS[program]}")
    return prelude + body


@dataclasses.dataclass(frozen=True)
class Answer:
    """What a fake writes and how it ends for one request."""
    stdout: bytes | str = b""
    stderr: bytes | str = b""
    status: int = 0
    signal: str | None = None  # e.g. "KILL": the fake kills itself after writing
    sleep: float | None = None

    def script(self) -> str:
        """The answer as a shell snippet for the fake to source."""
        lines = []
        if self.sleep is not None:
            lines.append(f"sleep {float(self.sleep)}")
        if self.stdout:
            lines.append(f"printf '{_printf_escape(_as_bytes(self.stdout))}'")
        if self.stderr:
            lines.append(f"printf '{_printf_escape(_as_bytes(self.stderr))}' >&2")
        if self.signal is not None:
            if not str(self.signal).isalnum():
                raise ValueError(f"unusable signal name: {self.signal!r}")
            lines.append(f"kill -s {self.signal} $$")
        lines.append(f"exit {int(self.status)}")
        return "\n".join(lines) + "\n"


def request_key(request: list[str] | None, uid: int | None = None) -> str:
    if request is None:
        if uid is not None:
            raise ValueError("a per-uid answer needs a request")
        return ".default"
    key = " ".join(request).replace("%", "%25").replace("/", "%2F")
    if key in ("", ".", "..", ".default"):
        raise ValueError(f"unusable request for an answer: {request!r}")
    return key if uid is None else f"uid{uid}:{key}"


@dataclasses.dataclass(frozen=True)
class Call:
    """One run of a fake: the caller's real uid and the whole argument vector."""
    uid: int
    argv: list[bytes]

    @property
    def program(self) -> str:
        return self.argv[0].decode(errors="replace")

    def args(self) -> list[str]:
        """The arguments after the program name, decoded leniently for display and comparison."""
        return [arg.decode(errors="surrogateescape") for arg in self.argv[1:]]


_HEADER = re.compile(rb"call (\d+) (\d+)\n")
_LENGTH = re.compile(rb"(\d+):")


def parse_call_log(data: bytes) -> list[Call]:
    """Reads back the records that the fakes appended."""
    calls = []
    pos = 0
    while pos < len(data):
        header = _HEADER.match(data, pos)
        if header is None:
            raise ValueError(f"malformed call log at byte {pos}: {data[pos:pos + 40]!r}")
        pos = header.end()
        argv = []
        for _ in range(int(header.group(2))):
            length = _LENGTH.match(data, pos)
            if length is None:
                raise ValueError(f"malformed call log argument at byte {pos}")
            start = length.end()
            end = start + int(length.group(1))
            if data[end:end + 1] != b"\n":
                raise ValueError(f"call log argument at byte {start} is not followed by a line feed")
            argv.append(data[start:end])
            pos = end + 1
        calls.append(Call(uid=int(header.group(1)), argv=argv))
    return calls


def _as_bytes(value: bytes | str) -> bytes:
    return value.encode() if isinstance(value, str) else value


def _printf_escape(data: bytes) -> str:
    """A printf format, inside single quotes, that writes exactly these bytes."""
    out = []
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in b"\\%'":
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return "".join(out)
