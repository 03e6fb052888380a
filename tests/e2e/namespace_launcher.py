"""Runs a program as a container manager or a hostile caller would leave it: in a new user
namespace with a given uid map (or none), in a mount namespace of its own, and optionally with
a symbolic link naming process 1 mounted over /proc/self.

usage: namespace_launcher.py MAP SELF PROGRAM [ARG...]
  MAP   "host" (no new user namespace), "0 0 1", "0 0 65536" (written by this process from the
        parent namespace, as root of the host may), or "own" (the caller's own uid and gid as 0,
        as an unprivileged user may)
  SELF  "intact", or "swapped": a link naming "1" put over /proc/self with open_tree and
        move_mount (Linux 5.2), which mount --bind cannot do since it follows links

Exit status: the program's; 125 when the set-up failed (with a line on standard error).
"""

import ctypes
import os
import sys
import tempfile

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
AT_FDCWD = -100
AT_SYMLINK_NOFOLLOW = 0x100
O_CLOEXEC = 0o2000000
OPEN_TREE_CLONE = 1
MOVE_MOUNT_F_EMPTY_PATH = 0x4
SYS_OPEN_TREE = 428
SYS_MOVE_MOUNT = 429
SETUP_FAILED = 125

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long


def check(result: int, what: str) -> int:
    if result < 0:
        errno = ctypes.get_errno()
        sys.stderr.write(f"namespace_launcher: {what}: {os.strerror(errno)}\n")
        os._exit(SETUP_FAILED)
    return result


def swap_self() -> None:
    scratch = tempfile.mkdtemp(prefix="swap-self-")
    link = os.path.join(scratch, "self")
    os.symlink("1", link)
    tree = check(libc.syscall(SYS_OPEN_TREE, AT_FDCWD, link.encode(),
                              OPEN_TREE_CLONE | AT_SYMLINK_NOFOLLOW | O_CLOEXEC), "open_tree")
    check(libc.syscall(SYS_MOVE_MOUNT, tree, b"", AT_FDCWD, b"/proc/self",
                       MOVE_MOUNT_F_EMPTY_PATH), "move_mount over /proc/self")
    os.close(tree)


def exec_program(self_mode: str, argv: list[str]) -> None:
    check(libc.unshare(CLONE_NEWNS), "unshare mount namespace")
    check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "private mounts")
    if self_mode == "swapped":
        swap_self()
    os.execv(argv[0], argv)


def write_maps(pid: int, mapping: str) -> None:
    uid, gid = os.getuid(), os.getgid()
    if mapping == "own":
        with open(f"/proc/{pid}/setgroups", "w") as setgroups:
            setgroups.write("deny")
        uid_line, gid_line = f"0 {uid} 1\n", f"0 {gid} 1\n"
    else:
        uid_line = gid_line = mapping + "\n"
    for name, line in (("uid_map", uid_line), ("gid_map", gid_line)):
        with open(f"/proc/{pid}/{name}", "w") as map_file:
            map_file.write(line)


def main() -> None:
    mapping, self_mode, *argv = sys.argv[1:]
    if mapping == "host":
        exec_program(self_mode, argv)
    # The child makes the user namespace; this process writes its maps from the parent one.
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_read)
        os.close(mapped_write)
        check(libc.unshare(CLONE_NEWUSER), "unshare user namespace")
        os.write(ready_write, b"u")
        if os.read(mapped_read, 1) != b"m":
            os._exit(SETUP_FAILED)
        check(libc.setresgid(0, 0, 0), "setresgid")
        check(libc.setresuid(0, 0, 0), "setresuid")
        exec_program(self_mode, argv)
    os.close(ready_write)
    os.close(mapped_read)
    if os.read(ready_read, 1) != b"u":
        os.waitpid(child, 0)
        sys.exit(SETUP_FAILED)
    try:
        write_maps(child, mapping)
    except OSError as error:
        sys.stderr.write(f"namespace_launcher: writing the maps: {error}\n")
        os.kill(child, 9)
        os.waitpid(child, 0)
        sys.exit(SETUP_FAILED)
    os.write(mapped_write, b"m")
    _, status = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
