"""The shipped logrotate snippet and the post-install step that creates the log, end to end.

Rotation happens while runs of the command append to the log: afterwards every record of every
run is found exactly once across the current log and the rotated generations, each on its own
line. The post-install step creates a missing log with the snippet's mode and owner and leaves
anything already at the log's path alone; it opens nothing that a link put at the log's path names
and changes nothing that someone who may write /var/log puts in place of the log or of its private
directory while it runs, and a failed run leaves no log behind."""

from __future__ import annotations

import collections
import gzip
import grp
import json
import os
import re
import shutil
import stat
from pathlib import Path

import pytest

import expect
from expect import count_records
from simplatform import LOG_PATH

REPO = Path(__file__).resolve().parents[2]
SNIPPET = REPO / "docs" / "logrotate" / "vornel-zeradirerezer"
POSTINST = REPO / "packaging" / "postinst"
PRIVATE_PREFIX = ".vornel-zeradirerezer."  # how the step's private directory in /var/log is named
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


def private_directories(platform) -> list[str]:
    """What the post-install step left of its private directories in /var/log."""
    return [name for name in os.listdir(platform.upper("/var/log")) if name.startswith(PRIVATE_PREFIX)]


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
    # the log that the first run created (mode 0640, owner and group root), compressed as it was.
    for name in (base, f"{base}.1", f"{base}.2.gz", f"{base}.3.gz"):
        assert owner_and_mode(platform, os.path.join(os.path.dirname(LOG_PATH), name)) == (0, ADM, 0o640), name
    assert owner_and_mode(platform, os.path.join(os.path.dirname(LOG_PATH), f"{base}.4.gz")) == (0, 0, 0o640)


# (logrotate snippet installed, what lies at the log's path before, argument,
#  expected afterwards: None when the path must be untouched, else (uid, gid, mode) of a new empty log)
# What the step says on its first and on its second run, where it says anything: a root log of one
# name with another mode is brought to the rotation's mode once, with a notice; a link is left as
# it is, with a warning each time, since root's runs write no records through it.
MODE_NOTICE = b"/var/log/rod-ereru3.log: mode 0600 changed to 0640, the mode its rotation gives it\n"
LINK_WARNING = (b"warning: /var/log/rod-ereru3.log is a symbolic link, not a regular file: the command run by root "
                b"writes no records to it\n")
POSTINST_CASES = [
    (True, None, "configure", (0, ADM, 0o640), (None, None)),
    (True, None, "1", (0, ADM, 0o640), (None, None)),
    (True, None, "2", (0, ADM, 0o640), (None, None)),
    (True, None, None, (0, ADM, 0o640), (None, None)),
    (False, None, "configure", (0, 0, 0o640), (None, None)),
    (True, None, "abort-upgrade", "absent", (None, None)),
    (True, None, "triggered", "absent", (None, None)),
    (True, "file", "configure", None, (MODE_NOTICE, None)),
    (True, "symlink", "configure", None, (LINK_WARNING, LINK_WARNING)),
    (True, "dangling symlink", "configure", None, (LINK_WARNING, LINK_WARNING)),
]


@pytest.mark.parametrize("snippet, before, argument, after, says", POSTINST_CASES,
                         ids=[f"{'snippet' if s else 'no snippet'}-{b}-{a}" for s, b, a, _, _ in POSTINST_CASES])
def test_post_install_creates_a_missing_log_only(platform, snippet, before, argument, after, says):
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

    for said in says:  # a second run changes nothing
        result = platform.run_program(["/bin/sh", str(POSTINST), *([argument] if argument else [])])
        assert (result.status, result.stdout) == (0, b""), result
        if said is None:
            assert result.stderr == b"", result
        else:
            assert result.stderr == b"vornel-zeradirerezer: " + said, result

    assert private_directories(platform) == []
    if after == "absent":
        assert not platform.exists(LOG_PATH)
    elif after is None:
        info = upper.lstat()
        # Only the mode of a root log of one name may change, and only to the rotation's.
        mode = (before_state.st_mode & ~0o777) | 0o640 if before == "file" else before_state.st_mode
        assert (info.st_ino, info.st_mode, info.st_uid, info.st_size) == (
            before_state.st_ino, mode, before_state.st_uid, before_state.st_size)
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
ROOT_ONLY = f"{RACE_DIR}/root-only"  # root's, 0700 and empty, as the step's private directory is
REPLACEMENT = "/var/log/.race-replacement"  # in /var/log, so that a rename can put it in place
STOLEN = "/var/log/.race-stolen"
TRIES = 5

# Runs as alice, whose group may write /var/log (as Ubuntu's syslog group may). Prepares a
# replacement: a symbolic link to the given target, or (no target) a directory of her own. Says
# it is ready, waits for the log ("log") or the step's private directory ("private") to appear
# in /var/log and at once puts the replacement in its place: over the log, or in the place of
# the directory, which it renames away first. Prints the name it swapped, or nothing.
RACER_SOURCE = r"""
import ctypes, os, struct, sys
what, target, log, prefix, replacement, stolen, ready = sys.argv[1:8]
IN_CREATE, IN_MOVED_TO = 0x100, 0x80
directory = os.path.dirname(log)
if target:
    os.symlink(target, replacement)
else:
    os.mkdir(replacement, 0o700)
libc = ctypes.CDLL(None, use_errno=True)
inotify = libc.inotify_init1(os.O_CLOEXEC)
if inotify < 0 or libc.inotify_add_watch(inotify, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit(os.strerror(ctypes.get_errno()))
open(ready, "w").close()
while True:
    data = os.read(inotify, 65536)
    offset, found = 0, None
    while offset < len(data) and found is None:
        size = struct.unpack_from("iIII", data, offset)[3]
        name = data[offset + 16:offset + 16 + size].rstrip(b"\0").decode()
        offset += 16 + size
        if name == os.path.basename(log) if what == "log" else name.startswith(prefix):
            found = name
    if found is None:
        continue
    path = os.path.join(directory, found)
    if what == "private":
        os.rename(path, stolen)
    os.rename(replacement, path)
    print(found)
    break
"""

# Root's side: /var/log made group-writable for alice's group, the racer started as alice, and the
# post-install step run once the racer watches. The step's status and standard error go to files.
RACE_DRIVER = f"""
chgrp 1001 /var/log && chmod 0775 /var/log || exit 9
setpriv --reuid=1001 --regid=1001 --clear-groups -- /usr/bin/python3 -I -S {RACER} "$1" "$2" \\
    {LOG_PATH} {PRIVATE_PREFIX} {REPLACEMENT} {STOLEN} {RACE_DIR}/ready >{RACE_DIR}/racer.out &
n=0; while [ ! -e {RACE_DIR}/ready ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done
timeout 10 /bin/sh "$0" configure 2>{RACE_DIR}/postinst.err
echo $? >{RACE_DIR}/postinst.status
sleep 0.2; kill $! 2>/dev/null; wait
"""

# What the step says where the racer took its private directory (named by %s) before it was done
# with it: moved away, or replaced.
RACED_WARNING = (b"vornel-zeradirerezer: warning: " + re.escape(LOG_PATH.encode()) + b" not created: %s "
                 rb"(was moved away|was replaced by something else, left alone); "
                 rb"the command creates it when it first runs as root\n")

# (what the racer replaces, the target of its link: "" for a directory of its own)
RACE_CASES = [
    ("log", DECOY),
    ("private", ""),
    ("private", ROOT_ONLY),
]


def clear_race_leftovers(platform) -> None:
    log_dir = platform.upper(os.path.dirname(LOG_PATH))
    for name in os.listdir(log_dir):
        path = log_dir / name
        if not name.startswith((PRIVATE_PREFIX, os.path.basename(LOG_PATH), ".race-")):
            continue
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()
    if os.path.lexists(platform.upper(f"{RACE_DIR}/ready")):
        platform.upper(f"{RACE_DIR}/ready").unlink()


def assert_untouched_replacement(platform, path: str, target: str) -> None:
    """What the racer swapped in is still at the swapped name, as the racer made it."""
    upper = platform.upper(path)
    if target:
        assert os.readlink(upper) == target, path
    else:
        info = upper.lstat()
        assert stat.S_ISDIR(info.st_mode) and (info.st_uid, stat.S_IMODE(info.st_mode)) == (1001, 0o700)
        assert os.listdir(upper) == [], path


@pytest.mark.parametrize("what, target", RACE_CASES,
                         ids=[f"{w}-{'link to ' + os.path.basename(t) if t else 'own directory'}"
                              for w, t in RACE_CASES])
def test_post_install_changes_nothing_that_a_racer_puts_in_place_of_its_files(platform, what, target):
    install_snippet(platform)
    platform.write_file(DECOY, b"decoy\n", mode=0o600, owner=(0, 0))
    platform.make_dir(RACE_DIR, mode=0o777)
    platform.make_dir(ROOT_ONLY, mode=0o700)
    platform.write_file(RACER, RACER_SOURCE, mode=0o644)
    swaps = stopped = 0
    for attempt in range(TRIES):
        clear_race_leftovers(platform)
        result = platform.run_program(["/bin/sh", "-c", RACE_DRIVER, str(POSTINST), what, target], timeout=30)
        assert result.status == 0, result
        swapped = platform.read_file(f"{RACE_DIR}/racer.out").decode().strip()
        status = int(platform.read_file(f"{RACE_DIR}/postinst.status"))
        message = platform.read_file(f"{RACE_DIR}/postinst.err")
        state = (attempt, swapped, status, message)
        # Whoever won, the decoy and the root-only directory are as they were, and so is
        # whatever the racer swapped in.
        assert owner_and_mode(platform, DECOY) == (0, 0, 0o600), state
        assert platform.read_file(DECOY) == b"decoy\n"
        assert os.listdir(platform.upper(ROOT_ONLY)) == [], state
        if swapped:
            swaps += 1
            assert_untouched_replacement(platform, f"/var/log/{swapped}", target)
        if what == "log":
            assert private_directories(platform) == [], state
        # Whoever won, the package's configuration goes on: a racer in the group that may write
        # /var/log must not be able to hold it in an error state.
        assert status == 0, state
        if message == b"":
            # The log was in place before any swap of it: the step is done, and says nothing.
            if not (what == "log" and swapped):
                assert owner_and_mode(platform, LOG_PATH) == (0, ADM, 0o640), state
        else:
            # Only the private directory's replacement keeps the step from making the log, before
            # it makes anything: it warns and leaves the log to the command's first run as root.
            # The racer renames twice (the directory away, then its own in its place), and the
            # step may look between the two renames or after them: it finds the directory gone or
            # something else at its name, and stops either way.
            assert what == "private" and swapped, state
            assert re.fullmatch(RACED_WARNING % re.escape(f"/var/log/{swapped}".encode()), message), state
            assert not os.path.lexists(platform.upper(LOG_PATH)), state
            stopped += 1
    assert swaps > 0, "the racer never swapped anything while the post-install step ran"
    if what == "private":
        assert stopped > 0, "the racer never replaced the private directory before the step used it"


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
    assert private_directories(platform) == []

    platform.write_file("/etc/group", group_file)
    retried = platform.run_program(["/bin/sh", str(POSTINST), "configure"])
    assert (retried.status, retried.stderr) == (0, b""), retried
    assert owner_and_mode(platform, LOG_PATH) == (0, ADM, 0o640)
    assert private_directories(platform) == []


# --- the post-install step against a link to a FIFO or a file put at the log's path ------------

WATCHER = f"{RACE_DIR}/watcher.py"
FIFO = f"{RACE_DIR}/fifo"

# Runs as alice, whose group may write /var/log. Makes a FIFO of her own and keeps it open for
# reading, so that a writer's open of it does not block but is seen; watches it and the decoy for
# opens and changes (inotify); then puts a symbolic link to the target at the log's path: before
# the step starts ("before"), or as soon as the step has read the group database ("while"), that is
# after it looked at the log's path and before it makes anything. Once told that the step is done,
# prints whether the link was placed and every event on the FIFO and the decoy, as JSON.
WATCHER_SOURCE = r'''
import ctypes, json, os, select, struct, sys, time
log, target, fifo, decoy, when, ready, done = sys.argv[1:8]
IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_OPEN = 0x2, 0x4, 0x8, 0x20
libc = ctypes.CDLL(None, use_errno=True)
inotify = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
def watch(path, mask):
    wd = libc.inotify_add_watch(inotify, path.encode(), mask)
    if wd < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), path)
    return wd
def events():
    found = []
    while True:
        try:
            data = os.read(inotify, 65536)
        except BlockingIOError:
            return found
        offset = 0
        while offset < len(data):
            wd, mask, _, size = struct.unpack_from("iIII", data, offset)
            found.append((wd, mask))
            offset += 16 + size
os.mkfifo(fifo, 0o600)
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
watched = {watch(fifo, IN_OPEN | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE): "fifo",
           watch(decoy, IN_OPEN | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE): "decoy"}
group = watch("/etc/group", IN_OPEN)
placed = False
if when == "before":
    os.symlink(target, log)
    placed = True
open(ready, "w").close()
touched = []
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not os.path.exists(done):
    select.select([inotify], [], [], 0.01)
    for wd, mask in events():
        if wd == group and not placed:
            os.symlink(target, log)
            placed = True
        elif wd in watched:
            touched.append([watched[wd], mask])
touched += [[watched[wd], mask] for wd, mask in events() if wd in watched]
json.dump({"placed": placed, "touched": touched}, sys.stdout)
'''

# Root's side: /var/log made group-writable for alice's group, the watcher started as alice, and
# the post-install step run (at most 10 seconds: a step that opens the FIFO might block) once the
# watcher is ready. Prints nothing; the step's status and standard error go to files.
WATCH_DRIVER = f"""
chgrp 1001 /var/log && chmod 0775 /var/log || exit 9
setpriv --reuid=1001 --regid=1001 --clear-groups -- /usr/bin/python3 -I -S {WATCHER} \\
    {LOG_PATH} "$1" {FIFO} {DECOY} "$2" {RACE_DIR}/ready {RACE_DIR}/done >{RACE_DIR}/watcher.out &
n=0; while [ ! -e {RACE_DIR}/ready ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done
timeout 10 /bin/sh "$0" configure 2>{RACE_DIR}/postinst.err
echo $? >{RACE_DIR}/postinst.status
touch {RACE_DIR}/done
wait
"""

# (what the link at the log's path points to, when it is put there,
#  the step's status, a word its message must hold: None for no message)
LINK_CASES = [
    # A link in place before the step is left alone, with the warning that root's runs write no
    # records through it.
    (FIFO, "before", 0, b"symbolic link"),
    (DECOY, "before", 0, b"symbolic link"),
    # A link that appears while the step runs is left alone, with a warning; the package's
    # configuration goes on.
    (FIFO, "while", 0, b"left alone"),
    (DECOY, "while", 0, b"left alone"),
]


@pytest.mark.parametrize("target, when, status, word", LINK_CASES,
                         ids=[f"{os.path.basename(t)}-{w}" for t, w, _, _ in LINK_CASES])
def test_post_install_opens_nothing_that_a_link_at_the_log_s_path_names(platform, target, when, status, word):
    install_snippet(platform)
    platform.write_file(DECOY, b"decoy\n", mode=0o644, owner=(0, 0))
    platform.make_dir(RACE_DIR, mode=0o777)
    platform.write_file(WATCHER, WATCHER_SOURCE, mode=0o644)
    log_dir = platform.upper(os.path.dirname(LOG_PATH))
    before = set(os.listdir(log_dir))

    result = platform.run_program(["/bin/sh", "-c", WATCH_DRIVER, str(POSTINST), target, when], timeout=60)
    assert result.status == 0, result
    report = json.loads(platform.read_file(f"{RACE_DIR}/watcher.out"))
    message = platform.read_file(f"{RACE_DIR}/postinst.err")
    step = int(platform.read_file(f"{RACE_DIR}/postinst.status"))

    # Neither the FIFO nor the decoy was opened or changed, and the step did not block.
    assert report == {"placed": True, "touched": []}, (report, step, message)
    assert (step, bool(message)) == (status, word is not None), (step, message)
    if word is not None:
        assert word in message and LOG_PATH.encode() in message, message
    # The link is still there, and the step left nothing else in /var/log.
    assert os.readlink(platform.upper(LOG_PATH)) == target
    assert set(os.listdir(log_dir)) - before == {os.path.basename(LOG_PATH)}
    assert private_directories(platform) == []
    assert platform.read_file(DECOY) == b"decoy\n"
    assert owner_and_mode(platform, DECOY) == (0, 0, 0o644)
