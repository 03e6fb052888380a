"""The shipped logrotate snippet and the post-install step that creates the log, end to end.

Rotation happens while runs of the command append to the log: afterwards every record of every
run is found exactly once across the current log and the rotated generations, each on its own
line. The post-install step creates a missing log with the snippet's mode and owner and leaves
anything already at the log's path alone; it changes no file that someone who may write /var/log
puts in the log's place while it runs, and a failed run leaves no log behind."""

from __future__ import annotations

import collections
import gzip
import grp
import json
import os
import stat
from pathlib import Path

import pytest

import expect
from expect import count_records
from simplatform import LOG_PATH

REPO = Path(__file__).resolve().parents[2]
SNIPPET = REPO / "docs" / "logrotate" / "vornel-zeradirerezer"
POSTINST = REPO / "packaging" / "postinst"
INSTALLED_SNIPPET = "/etc/logrotate.d/vornel-zeradirerezer"
LOGROTATE = "/usr/sbin/logrotate"

DRIVER = "/usr/share/e2e-rotation/driver.py"
STATE = "/var/tmp/e2e-rotation/logrotate.status"
WRITERS = 6
RUNS_PER_WRITER = 30
ROTATIONS = 4  # what the snippet keeps: a fifth rotation would drop the oldest records
FIRST_UID = 20000  # uids without accounts: each run asks about its own

# Runs as root inside the simulated platform. WRITERS threads each run the command
# RUNS_PER_WRITER times in a row, asking about a uid of their own each time; meanwhile the
# rotating thread forces a rotation each time another fifth of the runs has finished. Prints the
# uids asked about, the exit statuses, and logrotate's exit statuses and standard error, as JSON.
DRIVER_SOURCE = r'''
import json, subprocess, sys, threading

binary, snippet, state, writers, runs, rotations, first_uid = sys.argv[1:8]
writers, runs, rotations, first_uid = int(writers), int(runs), int(rotations), int(first_uid)
total = writers * runs
done = 0
progress = threading.Condition()
statuses = []

def write(index):
    global done
    for k in range(runs):
        uid = first_uid + index * runs + k
        result = subprocess.run([binary, "--json", "--id", str(uid)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        with progress:
            statuses.append([uid, result.returncode])
            done += 1
            progress.notify_all()

threads = [threading.Thread(target=write, args=(index,)) for index in range(writers)]
for thread in threads:
    thread.start()
rotated = []
for step in range(1, rotations + 1):
    with progress:
        progress.wait_for(lambda: done >= total * step // (rotations + 1))
    result = subprocess.run(["/usr/sbin/logrotate", "-f", "-s", state, snippet],
                            capture_output=True, text=True)
    rotated.append([result.returncode, result.stderr])
for thread in threads:
    thread.join()
json.dump({"runs": statuses, "rotations": rotated}, sys.stdout)
'''


def install_snippet(platform) -> None:
    platform.write_file(INSTALLED_SNIPPET, SNIPPET.read_bytes(), mode=0o644)


def log_generations(platform) -> dict[str, bytes]:
    """The log and its rotated generations in the simulated /var/log, by name, decompressed."""
    directory = platform.upper(os.path.dirname(LOG_PATH))
    found = {}
    for path in directory.iterdir():
        if path.name.startswith(os.path.basename(LOG_PATH)):
            data = path.read_bytes()
            found[path.name] = gzip.decompress(data) if path.name.endswith(".gz") else data
    return found


def owner_and_mode(platform, path: str) -> tuple[int, int, int]:
    info = platform.upper(path).lstat()
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


ADM = grp.getgrnam("adm").gr_gid


def test_no_record_is_lost_or_torn_while_the_log_rotates(platform):
    install_snippet(platform)
    platform.make_dir(os.path.dirname(STATE))
    platform.write_file(DRIVER, DRIVER_SOURCE)
    budget = 120.0 * (4 if expect.instrumented(platform.binary) else 1)
    result = platform.run_program(
        ["/usr/bin/python3", "-I", "-S", DRIVER, platform.binary, INSTALLED_SNIPPET, STATE,
         str(WRITERS), str(RUNS_PER_WRITER), str(ROTATIONS), str(FIRST_UID)], timeout=budget)
    assert result.status == 0 and result.stderr == b"", result
    report = json.loads(result.stdout)
    assert report["rotations"] == [[0, ""]] * ROTATIONS
    uids = sorted(uid for uid, _ in report["runs"])
    assert uids == list(range(FIRST_UID, FIRST_UID + WRITERS * RUNS_PER_WRITER))
    assert all(status == 0 for _, status in report["runs"]), report["runs"]

    # Four rotations: the newest generation waits uncompressed, the older ones are compressed.
    base = os.path.basename(LOG_PATH)
    generations = log_generations(platform)
    assert set(generations) == {base, f"{base}.1", f"{base}.2.gz", f"{base}.3.gz", f"{base}.4.gz"}
    assert all(data.endswith(b"\n") for data in generations.values() if data), generations.keys()

    # Every record of every run exactly once, each a whole line.
    wanted = collections.Counter()
    for uid in uids:
        for record in (expect.processing_request(uid, 0), expect.querying(uid),
                       expect.query_failed(uid, f"uid {uid} not found")):
            wanted[record] += 1
    lines = [line for data in generations.values() for line in data.splitlines()]
    assert count_records(lines, set(wanted)) == wanted

    # Every generation but the oldest was created by the snippet's create line; the oldest was
    # the log that the first run created (mode 0666 less the umask).
    for name in (base, f"{base}.1", f"{base}.2.gz", f"{base}.3.gz"):
        assert owner_and_mode(platform, os.path.join(os.path.dirname(LOG_PATH), name)) == (0, ADM, 0o640), name


# (logrotate snippet installed, what lies at the log's path before, argument,
#  expected afterwards: None when the path must be untouched, else (uid, gid, mode) of a new empty log)
POSTINST_CASES = [
    (True, None, "configure", (0, ADM, 0o640)),
    (True, None, "1", (0, ADM, 0o640)),
    (True, None, "2", (0, ADM, 0o640)),
    (True, None, None, (0, ADM, 0o640)),
    (False, None, "configure", (0, 0, 0o640)),
    (True, None, "abort-upgrade", "absent"),
    (True, None, "triggered", "absent"),
    (True, "file", "configure", None),
    (True, "symlink", "configure", None),
    (True, "dangling symlink", "configure", None),
]


@pytest.mark.parametrize("snippet, before, argument, after", POSTINST_CASES,
                         ids=[f"{'snippet' if s else 'no snippet'}-{b}-{a}" for s, b, a, _ in POSTINST_CASES])
def test_post_install_creates_a_missing_log_only(platform, snippet, before, argument, after):
    if snippet:
        install_snippet(platform)
    upper = platform.upper(LOG_PATH)
    if before == "file":
        platform.write_file(LOG_PATH, b"earlier record\n", mode=0o600, owner=(0, 0))
    elif before == "symlink":
        platform.write_file("/var/tmp/elsewhere", b"", mode=0o600)
        os.symlink("/var/tmp/elsewhere", upper)
    elif before == "dangling symlink":
        os.symlink("/var/tmp/nowhere", upper)
    before_state = upper.lstat() if before else None

    for _ in range(2):  # a second run changes nothing
        result = platform.run_program(["/bin/sh", str(POSTINST), *([argument] if argument else [])])
        assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result

    if after == "absent":
        assert not platform.exists(LOG_PATH)
    elif after is None:
        info = upper.lstat()
        assert (info.st_ino, info.st_mode, info.st_uid, info.st_size) == (
            before_state.st_ino, before_state.st_mode, before_state.st_uid, before_state.st_size)
        assert not platform.exists("/var/tmp/nowhere")
        if before == "file":
            assert upper.read_bytes() == b"earlier record\n"
    else:
        assert upper.is_file() and not upper.is_symlink()
        assert owner_and_mode(platform, LOG_PATH) == after
        assert upper.read_bytes() == b""


def test_the_command_appends_to_the_log_that_rotation_created(platform):
    install_snippet(platform)
    platform.run_program(["/bin/sh", str(POSTINST), "configure"])
    assert platform.run(["--json", "--id", "4321"]).status == 0
    rotation = platform.run_program([LOGROTATE, "-f", "-s", "/var/tmp/logrotate.status", INSTALLED_SNIPPET])
    assert (rotation.status, rotation.stderr) == (0, b""), rotation
    assert owner_and_mode(platform, LOG_PATH) == (0, ADM, 0o640)
    assert platform.log_bytes() == b""
    assert platform.run(["--json", "--id", "4322"]).status == 0
    expect.assert_log(platform.log_bytes(), [expect.processing_request(4322, 0), expect.querying(4322),
                                             expect.query_failed(4322, "uid 4322 not found")])
    expect.assert_log(platform.read_file(LOG_PATH + ".1"),
                      [expect.processing_request(4321, 0), expect.querying(4321),
                       expect.query_failed(4321, "uid 4321 not found")])
    # Hosting users cannot write a log kept 0640 root:adm: their runs answer the same, unlogged.
    result = platform.run(["--json"], user="alice")
    expect.assert_answer(result, expect.QUERY_DOCUMENT)
    assert owner_and_mode(platform, LOG_PATH) == (0, ADM, 0o640)
    assert len(platform.log_lines()) == 3


# --- the post-install step against a member of /var/log's group ---------------------------------

RACE_DIR = "/var/tmp/e2e-race"
RACER = f"{RACE_DIR}/racer.py"
DECOY = "/etc/decoy"
RACE_LINK = "/var/log/.race-link"  # beside the log, so that a rename can put it in the log's place
TRIES = 5

# Runs as alice, whose group may write /var/log (as Ubuntu's syslog group may): makes a symbolic
# link to the decoy, says it is ready, waits for the log to appear and at once renames the link
# over it. Prints whether it swapped them.
RACER_SOURCE = r'''
import os, sys, time
log, link, target, ready = sys.argv[1:5]
os.symlink(target, link)
open(ready, "w").close()
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        os.lstat(log)
    except FileNotFoundError:
        continue
    os.rename(link, log)
    print("swapped")
    break
else:
    print("missed")
'''

# Root's side: /var/log made group-writable for alice's group, the racer started as alice, and the
# post-install step run once the racer watches. Prints the step's status.
RACE_DRIVER = f"""
chgrp 1001 /var/log && chmod 0775 /var/log || exit 9
setpriv --reuid=1001 --regid=1001 --clear-groups -- /usr/bin/python3 -I -S {RACER} \\
    {LOG_PATH} {RACE_LINK} {DECOY} {RACE_DIR}/ready >{RACE_DIR}/racer.out &
n=0; while [ ! -e {RACE_DIR}/ready ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done
/bin/sh "$0" configure 2>{RACE_DIR}/postinst.err
echo $? >{RACE_DIR}/postinst.status
wait
"""


def test_post_install_changes_no_file_that_a_racer_puts_in_the_log_s_place(platform):
    install_snippet(platform)
    platform.write_file(DECOY, b"decoy\n", mode=0o600, owner=(0, 0))
    platform.make_dir(RACE_DIR, mode=0o777)
    platform.write_file(RACER, RACER_SOURCE, mode=0o644)
    noticed = 0
    for attempt in range(TRIES):
        for leftover in (LOG_PATH, RACE_LINK, f"{RACE_DIR}/ready"):
            if os.path.lexists(platform.upper(leftover)):
                platform.upper(leftover).unlink()
        result = platform.run_program(["/bin/sh", "-c", RACE_DRIVER, str(POSTINST)], timeout=30)
        assert result.status == 0, result
        swapped = platform.read_file(f"{RACE_DIR}/racer.out") == b"swapped\n"
        status = int(platform.read_file(f"{RACE_DIR}/postinst.status"))
        message = platform.read_file(f"{RACE_DIR}/postinst.err")
        # Whoever won, the decoy keeps its owner and mode.
        assert owner_and_mode(platform, DECOY) == (0, 0, 0o600), (attempt, swapped, status, message)
        assert platform.read_file(DECOY) == b"decoy\n"
        if status != 0:
            # The step saw the link in the log's place, said so, and left it there.
            assert swapped and b"replaced" in message and LOG_PATH.encode() in message, message
            assert os.readlink(platform.upper(LOG_PATH)) == DECOY
            noticed += 1
        else:
            assert message == b"", message
    # The racer really came between the step's creation of the log and its end.
    assert noticed > 0, "the racer never swapped the log while the post-install step ran"


def test_a_failed_post_install_leaves_no_log_and_a_retry_does_the_whole_job(platform):
    install_snippet(platform)
    group_file = platform.read_file("/etc/group")
    without_adm = b"".join(line for line in group_file.splitlines(keepends=True)
                           if not line.startswith(b"adm:"))
    assert without_adm != group_file
    platform.write_file("/etc/group", without_adm)
    failed = platform.run_program(["/bin/sh", str(POSTINST), "configure"])
    assert failed.status != 0 and b"adm" in failed.stderr, failed
    assert not platform.exists(LOG_PATH) and not os.path.lexists(platform.upper(LOG_PATH))

    platform.write_file("/etc/group", group_file)
    retried = platform.run_program(["/bin/sh", str(POSTINST), "configure"])
    assert (retried.status, retried.stderr) == (0, b""), retried
    assert owner_and_mode(platform, LOG_PATH) == (0, ADM, 0o640)
