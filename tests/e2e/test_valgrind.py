"""A representative part of the end-to-end cases again, with the command run under valgrind's
memcheck: no memory error, no definitely lost block, and no descriptor left open at exit beyond
the three standard ones it was started with. Each case also checks the answer, so that the
command did its whole job under the tool.

Needs valgrind and a build without sanitizers (memcheck and the sanitizers' runtimes do not mix);
otherwise the cases skip. RODERERU_E2E_VALGRIND=0 in the environment skips them too."""

from __future__ import annotations

import dataclasses
import functools
import os
import re
import shutil

import pytest

from cage_support import ALICE_HOME, assert_marker_made_by, marker_of, mkdir_words
from expect import QUERY_DOCUMENT, SPECIFY_ID, UPDATE_DOCUMENT, assert_answer, error_document
from gate_support import GATE_REQUEST, NOTICE
from simplatform import HELPER, HOST_ENTRY

MEMCHECK = ["valgrind", "--tool=memcheck", "--track-fds=yes", "--error-exitcode=99",
            "--errors-for-leak-kinds=definite", "--leak-check=full"]

# Sanitizer runtimes that memcheck cannot run alongside.
INSTRUMENTATION = (b"__asan_init", b"__ubsan_handle_", b"__tsan_init", b"__msan_init")

# valgrind's own lines on standard error: "==pid== ..." and "--pid-- ...".
TOOL_LINE = re.compile(rb"^(==|--)\d+(==|--)")


@functools.lru_cache(maxsize=None)
def _why_not(binary: str) -> str | None:
    if os.environ.get("RODERERU_E2E_VALGRIND") == "0":
        return "RODERERU_E2E_VALGRIND=0 in the environment"
    if shutil.which("valgrind") is None:
        return "valgrind is not installed"
    with open(binary, "rb") as file:
        data = file.read()
    for symbol in INSTRUMENTATION:
        if symbol in data:
            return (f"the binary is instrumented ({symbol.decode()}): memcheck needs the release "
                    "build without sanitizers")
    return None


@pytest.fixture
def memcheck_platform(platform):
    reason = _why_not(platform.binary)
    if reason is not None:
        pytest.skip(reason)
    return platform


def _fail_mkdir(platform):
    platform.set_answer(HOST_ENTRY, ["alice", *mkdir_words(ALICE_HOME)], stderr="mkdir: failed\n", status=1)


CASES = [
    # (case, run options, arguments, preparation, answer, exit status)
    ("a query as root", {}, ["--json", "--id", "1001"], None, QUERY_DOCUMENT, 0),
    ("a query as a hosting user", {"user": "alice"}, ["--json"], None, QUERY_DOCUMENT, 0),
    ("an opt-out", {}, ["--json", "--id", "1001", "--notifyUser", "false"], None, UPDATE_DOCUMENT, 0),
    ("an opt-in", {"user": "alice"}, ["--json", "--notifyUser", "true"],
     lambda platform: platform.create_marker("alice"), UPDATE_DOCUMENT, 0),
    ("a refusal", {}, ["--json"], None, SPECIFY_ID, 255),
    ("a failing cage command", {}, ["--json", "--id", "1001", "--notifyUser", "false"], _fail_mkdir,
     error_document("error: pendrel command failed: mkdir: failed\n"), 0),
    ("the gate's notice", {}, ["--json", "--id", "1001"],
     lambda platform: platform.set_answer(HELPER, GATE_REQUEST, stdout="false\n"), NOTICE, 0),
]


def split_tool_output(stderr: bytes) -> tuple[bytes, bytes]:
    """valgrind's report and the command's own standard error, apart."""
    tool, own = [], []
    for line in stderr.splitlines(keepends=True):
        (tool if TOOL_LINE.match(line) else own).append(line)
    return b"".join(tool), b"".join(own)


def assert_clean_report(report: bytes) -> None:
    summary = re.search(rb"ERROR SUMMARY: (\d+) errors", report)
    assert summary, f"no error summary in valgrind's report:\n{report.decode(errors='replace')}"
    assert summary.group(1) == b"0", report.decode(errors="replace")
    descriptors = re.search(rb"FILE DESCRIPTORS: (\d+) open \((\d+) std\) at exit", report)
    assert descriptors, f"no descriptor count in valgrind's report:\n{report.decode(errors='replace')}"
    # Only the standard descriptors the command was started with are still open at its end.
    assert descriptors.groups() == (b"3", b"3"), report.decode(errors="replace")
    left_open = re.findall(rb"Open (?:file descriptor|\S+ socket) (\d+)", report)
    assert not left_open, report.decode(errors="replace")


@pytest.mark.parametrize("case, options, args, prepare, answer, status", CASES,
                         ids=[case for case, *_ in CASES])
def test_under_memcheck(memcheck_platform, case, options, args, prepare, answer, status):
    platform = memcheck_platform
    if options.get("user"):
        # A log the hosting user may append to, so that their run writes records too.
        platform.write_file("/var/log/rod-ereru3.log", b"", mode=0o666)
    if prepare is not None:
        prepare(platform)
    result = platform.run_program([*MEMCHECK, platform.binary, *args], timeout=60, **options)
    report, own = split_tool_output(result.stderr)
    assert_clean_report(report)
    assert_answer(dataclasses.replace(result, stderr=own), answer, status=status)
    if case == "an opt-out":
        assert_marker_made_by(platform, ALICE_HOME, 1001, 1001)
    elif case == "an opt-in":
        assert not platform.exists(marker_of(ALICE_HOME))
    if answer is not NOTICE and answer is not SPECIFY_ID:
        assert platform.log_bytes(), "the run left no log records"
