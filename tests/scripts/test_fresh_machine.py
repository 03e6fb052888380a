"""scripts/fresh-machine.sh with a debootstrap of our own on PATH, which makes a small machine
out of the host's bash, git and coreutils (or fails, or is interrupted, as the real one can): a
machine is kept as made only when every step of making it succeeded, and a stopped run ends the
machine's processes before it removes the machine's scratch directory."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
FRESH_MACHINE = REPO / "scripts" / "fresh-machine.sh"
# What the machine's first steps and the commands of these tests run there.
PROGRAMS = ("bash", "sh", "env", "git", "sleep", "umount", "rmdir", "cat")

FAKE_DEBOOTSTRAP = """#!/bin/sh
# Called as debootstrap OPTION... SUITE TARGET MIRROR SCRIPT; FAKE_DEBOOTSTRAP says how it ends.
eval "target=\\${$(($# - 2))}"
echo "bootstrap $target" >>"$FAKE_DEBOOTSTRAP_LOG"
mkdir -p "$target/etc"
case $FAKE_DEBOOTSTRAP in
fails) echo "E: Couldn't download packages" >&2; exit 1 ;;
# As the real one does on Ctrl-C: the terminal's SIGINT goes to the whole process group, and
# debootstrap ends with a status of its own.
interrupted) trap 'exit 130' INT; kill -INT 0; sleep 5; exit 0 ;;
esac
cp -a "$FAKE_DEBOOTSTRAP_TREE/." "$target"
"""


def _copy_with_libraries(program: str, tree: Path) -> None:
    """The host's PROGRAM and the shared libraries it loads, at their own paths in TREE."""
    path = Path(shutil.which(program)).resolve()
    files = [path]
    for line in subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout.splitlines():
        words = line.split()
        library = next((word for word in words if word.startswith("/")), None)
        if library:
            files.append(Path(library))
    for file in files:
        destination = tree / str(file).lstrip("/")
        destination.parent.mkdir(parents=True, exist_ok=True)
        if not destination.exists():
            shutil.copy2(file.resolve(), destination)


@pytest.fixture(scope="module")
def small_tree(tmp_path_factory) -> Path:
    """A root file system with a merged /usr, the programs above and what the script writes to."""
    missing = [program for program in PROGRAMS if shutil.which(program) is None]
    if os.geteuid() != 0 or missing:
        pytest.skip(f"needs root and {', '.join(missing) or 'nothing more'}")
    tree = tmp_path_factory.mktemp("tree")
    for directory in ("usr/bin", "usr/lib", "usr/lib64", "usr/sbin"):
        (tree / directory).mkdir(parents=True)
        (tree / directory.split("/")[1]).symlink_to(directory)
    for directory in ("etc/apt/sources.list.d", "proc", "sys", "dev", "tmp", "root", "var/cache/apt/archives"):
        (tree / directory).mkdir(parents=True)
    (tree / "etc/debian_version").write_text("0.0\n")
    for program in PROGRAMS:
        _copy_with_libraries(program, tree)
        link = tree / "usr/bin" / program  # sh is dash by another name
        if not link.exists():
            link.symlink_to(Path(shutil.which(program)).resolve())
    # git clone runs the other side of the transfer as git-upload-pack, git by another name.
    exec_path = subprocess.run(["git", "--exec-path"], capture_output=True, text=True, check=True).stdout.strip()
    (tree / exec_path.lstrip("/")).mkdir(parents=True, exist_ok=True)
    (tree / exec_path.lstrip("/") / "git-upload-pack").symlink_to(Path(shutil.which("git")).resolve())
    return tree


@pytest.fixture
def machine_env(small_tree, tmp_path) -> dict[str, str]:
    """The environment of a run: a cache and scratch directory of the test's own, and the fake
    debootstrap first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "debootstrap"
    fake.write_text(FAKE_DEBOOTSTRAP)
    fake.chmod(0o755)
    (tmp_path / "scratch").mkdir()
    return dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", RODERERU_SYSROOT_CACHE=str(tmp_path / "cache"),
                RODERERU_MACHINE_SCRATCH=str(tmp_path / "scratch"), FAKE_DEBOOTSTRAP_TREE=str(small_tree),
                FAKE_DEBOOTSTRAP_LOG=str(tmp_path / "debootstrap.log"), FAKE_DEBOOTSTRAP="succeeds")


def _run(env: dict[str, str], command: str, how: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(FRESH_MACHINE), "fakesuite", command], env=dict(env, FAKE_DEBOOTSTRAP=how),
                          capture_output=True, text=True, timeout=300, start_new_session=True)


def _made(env: dict[str, str]) -> list[Path]:
    return sorted(Path(env["RODERERU_SYSROOT_CACHE"]).glob("machine-fakesuite-*/.complete"))


@pytest.mark.parametrize("how", ["fails", "interrupted"])
def test_a_bootstrap_that_does_not_succeed_is_not_kept_and_the_next_run_makes_it_afresh(machine_env, how):
    failed = _run(machine_env, "echo inside the machine", how)
    assert failed.returncode != 0, failed.stderr
    assert _made(machine_env) == [], failed.stderr
    assert "inside the machine" not in failed.stdout

    again = _run(machine_env, "echo inside the machine", "succeeds")
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == ["inside the machine"]
    assert len(_made(machine_env)) == 1
    assert len(Path(machine_env["FAKE_DEBOOTSTRAP_LOG"]).read_text().splitlines()) == 2


def _processes_running(token: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and token.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def test_a_stopped_run_ends_the_machine_before_removing_its_scratch_directory(machine_env):
    # A duration no other process on the host sleeps for.
    token = f"{4000 + uuid.uuid4().int % 1000}.{uuid.uuid4().int % 1000:03d}"
    scratch = Path(machine_env["RODERERU_MACHINE_SCRATCH"])
    run = subprocess.Popen([str(FRESH_MACHINE), "fakesuite", f'echo started >"$1/started"; sleep {token}; true'],
                           env=machine_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not list(scratch.glob("fresh-machine.*/origin/started")) or not _processes_running(f"sleep\0{token}"):
            assert run.poll() is None and time.monotonic() < deadline, run.communicate()
            time.sleep(0.2)
        run.send_signal(signal.SIGTERM)
        try:
            _, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the script did not end within 60 s of SIGTERM")
        left = _processes_running(f"sleep\0{token}")
        assert left == [], stderr
        assert run.returncode != 0
        assert list(scratch.iterdir()) == [], stderr
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        for pid in _processes_running(f"sleep\0{token}"):
            os.kill(pid, signal.SIGKILL)
