"""A simulated hosting platform for running the real command at its real paths.

The command reads and writes fixed absolute paths (/etc/passwd through the C library,
/etc/sysconfig/..., /usr/share/..., /sbin/..., /usr/bin/..., /var/log/..., the users' homes).
A `Platform` owns one temporary directory holding an overlayfs upper and work directory for each
of /etc, /usr, /var, /home and /root. It prepares the simulated system by writing straight into
the upper directories from outside; every run of the command then happens in a private mount
namespace where the overlays are mounted over the real directories, so the command sees the
prepared files at their real paths while the host stays untouched. Every home a run may write
to lies in them: the hosting users' under /home, root's in /root (the password database starts
as the host's). The namespace, and with it every mount, ends with the run.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shlex
import shutil
import stat
import subprocess
import tempfile
import time
from pathlib import Path

from . import fakes
from .fakes import Answer, Call

LAYERS = ("etc", "usr", "var", "home", "root")
LOG_PATH = "/var/log/rod-ereru3.log"
BINARY_NAME = "vornel-zeradirerezer"
INSTALLED_BINARY = f"/usr/local/bin/{BINARY_NAME}"
SERVER_CONFIG = "/etc/sysconfig/rodereru.config/ZeradIrerezer.cfg"
RESELLER_CONFIG_DIR = "/etc/sysconfig/rodereru.config/resellers.d"
MARKER_DIR_NAME = ".rodereru"
MARKER_NAME = "rodereru_notifications_off"
# Where wrap_programs keeps the fakes it puts a wrapper in front of.
ORIGINALS_ROOT = "/usr/share/simplatform/originals"

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Sanitizer settings of an instrumented build are handed through to the command.
PASSED_THROUGH_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# Exit status and stderr prefix of the namespace set-up when it fails before the command ran.
_SETUP_FAILED = 125
_SETUP_TAG = b"simplatform:"


class PlatformError(RuntimeError):
    pass


@dataclasses.dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int
    home: str


@dataclasses.dataclass
class RunResult:
    argv: list[str]  # what ran inside the namespace: runner words, the command and its arguments
    who: str  # who ran it, for people reading a report
    stdout: bytes | None  # None when standard output was not captured
    stderr: bytes
    status: int  # exit status, or minus the signal number that ended the process
    started: float = 0.0  # wall-clock time (time.time()) before the run
    ended: float = 0.0  # and after it

    def command_line(self) -> str:
        return shlex.join(self.argv)


def install_binary(source: str | os.PathLike, directory: str | os.PathLike) -> Path:
    """Copies the command into a directory that every user may enter, with mode 0755, so that a
    hosting user can run it too. Returns the path of the copy."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    os.chmod(directory, 0o755)
    target = directory / BINARY_NAME
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)
    return target


def unavailable_reason() -> str | None:
    """Why a simulated platform cannot run on this machine, or None when it can."""
    if os.geteuid() != 0:
        return "needs root: it mounts overlayfs in a private mount namespace"
    for tool in ("unshare", "setpriv", "mount", "getent"):
        if shutil.which(tool) is None:
            return f"needs the program {tool}"
    for layer in LAYERS:
        if not os.path.isdir(f"/{layer}"):
            return f"needs a /{layer} directory to lay the simulated one over"
    try:
        with Platform() as platform:
            result = platform.run_program(["/bin/true"])
    except (OSError, PlatformError, subprocess.SubprocessError) as error:
        return f"cannot set up a private mount namespace with overlays: {error}"
    if result.status != 0:
        return f"cannot set up a private mount namespace with overlays: {result.stderr!r}"
    return None


class Platform:
    """One simulated hosting platform. Use it as a context manager, or call close().

    system_root: the system that the overlays cover, "/" for the host's own. Another root file
    system (an older distribution's userland) is covered the same way, and every run changes its
    root directory into it, with the host's /proc and /dev.
    launcher: a program of the host that runs the rest of its command line (such as the tests'
    old_kernel, which runs it on a simulated older kernel). Every run starts through it, after
    the set-up and before the change of root, the change of user and the program.
    """

    def __init__(self, binary: str | os.PathLike | None = None, *, tmp_parent: str | None = None,
                 system_root: str | os.PathLike = "/", launcher: str | os.PathLike | None = None):
        self.binary = str(binary) if binary is not None else None
        self.system_root = Path(system_root)
        self.launcher = shlex.quote(str(launcher)) + " " if launcher is not None else ""
        self.root = Path(tempfile.mkdtemp(prefix="simplatform-", dir=tmp_parent))
        self.users: dict[str, User] = {}
        try:
            self._set_up()
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Platform":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def close(self) -> None:
        # Nothing is mounted outside a run, so removing the directory is the whole clean-up.
        shutil.rmtree(self.root, ignore_errors=True)

    # --- layout -----------------------------------------------------------------------------

    def _set_up(self) -> None:
        os.chmod(self.root, 0o711)
        for layer in LAYERS:
            for part in ("upper", "work"):
                (self.root / "layers" / layer / part).mkdir(parents=True)
            if ":" in str(self.root) or "," in str(self.root):
                raise PlatformError(f"unusable directory for overlay options: {self.root}")
            self._copy_attributes(self.real(f"/{layer}"), self.root / "layers" / layer / "upper")
        self._write_fstab()
        # The password and group databases start as copies of the real ones.
        for name in ("passwd", "group"):
            self._copy_real_file(f"/etc/{name}")
        self.write_file(fakes.CALL_LOG, b"", mode=0o666)
        # The command's own log starts absent, even if the host has one.
        self.remove(LOG_PATH)
        for program in fakes.ANSWER_KEYS:
            self.install_program(program, fakes.fake_script(program))
        self.set_answer(fakes.HELPER, ["panel-feature", "QEV"], stdout="true\n")
        self.set_admins(["root"])
        self.set_answer(fakes.CONFIGS_READER, None, stdout='{"notification_allowed":true}\n')

    def real(self, path: str) -> Path:
        """Where an absolute path of the simulated system lies in the system under the overlays."""
        return self.system_root / path.lstrip("/")

    def upper(self, path: str) -> Path:
        """Where an absolute path of the simulated system lives in the overlay upper directories.
        A first component that is a symbolic link in the system (/sbin -> usr/sbin) is followed."""
        if not path.startswith("/"):
            raise ValueError(f"not an absolute path: {path!r}")
        parts = [part for part in path.split("/") if part]
        if parts and self.real(parts[0]).is_symlink():
            target = os.readlink(self.real(parts[0]))
            if target.startswith("/"):
                target = target[1:]
            parts = [part for part in target.split("/") if part] + parts[1:]
        if not parts or parts[0] not in LAYERS:
            raise ValueError(f"{path!r} is outside the overlaid directories {LAYERS}")
        return self.root / "layers" / parts[0] / "upper" / Path(*parts[1:])

    @staticmethod
    def _copy_attributes(source: Path, target: Path) -> None:
        info = source.stat()
        os.chown(target, info.st_uid, info.st_gid)
        os.chmod(target, stat.S_IMODE(info.st_mode))

    def _ensure_dir(self, path: str, *, mode: int = 0o755, owner: tuple[int, int] = (0, 0)) -> Path:
        """Creates the directory and its parents in the upper layer. A directory that also
        exists in the system takes its owner and mode, since the upper one hides them."""
        target = self.upper(path)
        parts = [part for part in path.split("/") if part]
        for depth in range(1, len(parts) + 1):
            simulated = "/" + "/".join(parts[:depth])
            upper = self.upper(simulated)
            if upper.is_dir() and not upper.is_symlink():
                continue
            if upper.is_symlink() or upper.exists():
                upper.unlink()  # a whiteout or a file in the way
            upper.mkdir()
            if self.real(simulated).is_dir():
                self._copy_attributes(self.real(simulated), upper)
            elif depth == len(parts):
                os.chown(upper, *owner)
                os.chmod(upper, mode)
            else:
                os.chown(upper, 0, 0)
                os.chmod(upper, 0o755)
        return target

    def _copy_real_file(self, path: str) -> None:
        self._ensure_dir(os.path.dirname(path))
        shutil.copy2(self.real(path), self.upper(path))
        self._copy_attributes(self.real(path), self.upper(path))

    # --- files ------------------------------------------------------------------------------

    def write_file(self, path: str, data: bytes | str, *, mode: int = 0o644,
                   owner: tuple[int, int] = (0, 0)) -> None:
        parent = os.path.dirname(path)
        self._ensure_dir(parent)
        target = self.upper(path)
        if target.is_symlink() or (target.exists() and not target.is_dir()):
            target.unlink()
        target.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chown(target, *owner)
        os.chmod(target, mode)

    def append_file(self, path: str, data: bytes | str) -> None:
        target = self.upper(path)
        if not target.exists():
            raise PlatformError(f"{path} is not in the simulated system's upper layer")
        with open(target, "ab") as file:
            file.write(data.encode() if isinstance(data, str) else data)

    def make_dir(self, path: str, *, mode: int = 0o755, owner: tuple[int, int] = (0, 0)) -> None:
        self._ensure_dir(path, mode=mode, owner=owner)
        os.chown(self.upper(path), *owner)
        os.chmod(self.upper(path), mode)

    def remove(self, path: str) -> None:
        """Makes the path absent in the simulated system: removed from the upper layer, and hidden
        by a whiteout where the system has it."""
        target = self.upper(path)
        if target.is_dir() and not target.is_symlink():
            shutil.rmtree(target)
        elif target.exists() or target.is_symlink():
            target.unlink()
        if os.path.lexists(self.real(path)):
            self._ensure_dir(os.path.dirname(path))
            os.mknod(target, 0o600 | stat.S_IFCHR, os.makedev(0, 0))

    def read_file(self, path: str) -> bytes | None:
        """The content of a file as the simulated system shows it, or None when absent."""
        target = self.upper(path)
        if target.is_symlink() or target.exists():
            if _is_whiteout(target):
                return None
            return target.read_bytes() if target.is_file() else None
        real = self.real(path)
        return real.read_bytes() if real.is_file() else None

    def exists(self, path: str) -> bool:
        target = self.upper(path)
        if target.is_symlink() or target.exists():
            return not _is_whiteout(target)
        return os.path.lexists(self.real(path))

    # --- accounts ---------------------------------------------------------------------------

    def passwd_entries(self) -> list[list[bytes]]:
        data = self.read_file("/etc/passwd") or b""
        return [line.split(b":") for line in data.split(b"\n") if line]

    def add_passwd_line(self, line: bytes | str) -> None:
        """Appends one raw line (without its line feed) to the simulated password database."""
        line = line.encode() if isinstance(line, str) else line
        if b"\n" in line:
            raise ValueError("a password database entry is one line")
        self.append_file("/etc/passwd", line + b"\n")

    def add_group(self, name: str, gid: int) -> None:
        self.append_file("/etc/group", f"{name}:x:{gid}:\n")

    def add_user(self, name: str, uid: int, *, gid: int | None = None, gecos: str = "",
                 home: str | None = None, shell: str = "/bin/sh", reseller: str | None = "root",
                 create_home: bool = True, home_mode: int = 0o755) -> User:
        """Adds a hosting account: its own group, a password database entry, a home directory
        owned by it, and the control-panel helper's answer naming its reseller (None: no answer,
        so the helper fails for it)."""
        gid = uid if gid is None else gid
        home = f"/home/{name}" if home is None else home
        for field in (name, gecos, home, shell):
            if ":" in field or "\n" in field:
                raise ValueError(f"field {field!r} cannot be written to a password database entry")
        for entry in self.passwd_entries():
            if entry[0] == name.encode() or (len(entry) > 2 and entry[2] == str(uid).encode()):
                raise PlatformError(f"an account named {name} or with uid {uid} already exists")
        groups = self.read_file("/etc/group") or b""
        if not any(line.split(b":")[2:3] == [str(gid).encode()] for line in groups.split(b"\n")):
            self.add_group(name, gid)
        self.add_passwd_line(f"{name}:x:{uid}:{gid}:{gecos}:{home}:{shell}")
        if create_home:
            self.make_dir(home, mode=home_mode, owner=(uid, gid))
        if reseller is not None:
            self.set_reseller(uid, reseller, login=name)
        user = User(name=name, uid=uid, gid=gid, home=home)
        self.users[name] = user
        return user

    def user(self, who: str | int) -> User:
        """A user added to this platform, by name or uid."""
        for user in self.users.values():
            if who in (user.name, user.uid):
                return user
        raise KeyError(f"no user {who!r} was added to this platform")

    # --- the platform's programs and files ----------------------------------------------------

    def install_program(self, path: str, script: str | bytes, *, mode: int = 0o755) -> None:
        """Puts a program (for instance a replacement fake) at a path of the simulated system."""
        self.write_file(path, script, mode=mode)

    def wrap_programs(self, *steps: str) -> None:
        """Puts a wrapper in front of each platform program: it runs the shell lines `steps`, then
        goes on as the fake (same argv[0] and arguments, so its call is recorded as before).
        Wrapping again replaces the steps."""
        for program, key in fakes.ANSWER_KEYS.items():
            original = f"{ORIGINALS_ROOT}/{key}"
            if not self.exists(original):
                self.write_file(original, self.read_file(program), mode=0o644)
            self.install_program(program, "#!/bin/sh\n" + "".join(step + "\n" for step in steps)
                                 + f". {original}\n")

    def remove_program(self, path: str) -> None:
        self.remove(path)

    def install_binary(self, path: str = INSTALLED_BINARY) -> str:
        """Copies the command under test into the simulated system, so that it is found on PATH."""
        if self.binary is None:
            raise PlatformError("no binary given")
        self.write_file(path, Path(self.binary).read_bytes(), mode=0o755)
        return path

    def set_answer(self, program: str, request: list[str] | None, answer: Answer | None = None, *,
                   uid: int | None = None, **fields) -> None:
        """Configures what a fake answers to one request (None: to every other request),
        optionally only for one calling uid. Fields as for Answer: stdout, stderr, status,
        signal, sleep."""
        if answer is None:
            answer = Answer(**fields)
        elif fields:
            raise TypeError("give either an Answer or its fields")
        self.write_file(self._answer_path(program, request, uid), answer.script())

    def clear_answer(self, program: str, request: list[str] | None, *, uid: int | None = None) -> None:
        self.remove(self._answer_path(program, request, uid))

    @staticmethod
    def _answer_path(program: str, request: list[str] | None, uid: int | None) -> str:
        return f"{fakes.ANSWERS_ROOT}/{fakes.ANSWER_KEYS[program]}/{fakes.request_key(request, uid)}"

    def set_reseller(self, uid: int, reseller: str, *, login: str | None = None) -> None:
        entry = {"reseller": reseller}
        if login is not None:
            entry["login"] = login
        self.set_answer(fakes.HELPER, ["user-info-sys", str(uid)],
                        stdout=json.dumps({"users": [entry]}, ensure_ascii=False) + "\n")

    def set_admins(self, names: list[str]) -> None:
        self.set_answer(fakes.HELPER, ["admins"], stdout=json.dumps(names, ensure_ascii=False) + "\n")

    def set_server_config(self, text: str | bytes) -> None:
        self.write_file(SERVER_CONFIG, text)

    def set_reseller_config(self, reseller: str, text: str | bytes) -> None:
        self.write_file(f"{RESELLER_CONFIG_DIR}/{reseller}_ZeradIrerezer.cfg", text)

    # --- reading state back -------------------------------------------------------------------

    def calls(self) -> list[Call]:
        """Every run of a fake program so far, in order."""
        return fakes.parse_call_log(self.read_file(fakes.CALL_LOG) or b"")

    def calls_of(self, program: str) -> list[Call]:
        return [call for call in self.calls() if call.program == program]

    def clear_calls(self) -> None:
        self.write_file(fakes.CALL_LOG, b"", mode=0o666)

    def log_bytes(self) -> bytes | None:
        """The command's log file, or None when it does not exist."""
        return self.read_file(LOG_PATH)

    def log_lines(self) -> list[bytes]:
        """The log's records, each without its final line feed."""
        return (self.log_bytes() or b"").splitlines()

    def marker_path(self, name: str) -> str:
        return f"{self.user(name).home}/{MARKER_DIR_NAME}/{MARKER_NAME}"

    def has_marker(self, name: str) -> bool:
        target = self.upper(self.marker_path(name))
        return target.is_file() and not target.is_symlink()

    def create_marker(self, name: str) -> None:
        user = self.user(name)
        owner = (user.uid, user.gid)
        self.make_dir(f"{user.home}/{MARKER_DIR_NAME}", owner=owner)
        self.write_file(self.marker_path(name), b"", owner=owner)

    # --- running --------------------------------------------------------------------------------

    def _write_fstab(self) -> None:
        # One mount(8) run mounts every overlay: starting programs is the main cost of a run.
        lines = []
        for layer in LAYERS:
            base = self.root / "layers" / layer
            system = self.real(f"/{layer}")
            lines.append(f"simplatform-{layer} {system} overlay "
                         f"lowerdir={system},upperdir={base}/upper,workdir={base}/work,index=off 0 0\n")
        (self.root / "fstab").write_text("".join(lines))

    def _boot_script(self, setup: str, *, chroot_in_runner: bool = False, on_host: bool = False) -> str:
        lines = [f"mount --all --fstab {shlex.quote(str(self.root / 'fstab'))} "
                 f"|| {{ echo 'simplatform: cannot mount the overlays' >&2; exit {_SETUP_FAILED}; }}"]
        if setup:
            # Not a subshell: settings such as the umask must reach the program.
            lines.append(f"{{ {setup}\n}} || {{ echo 'simplatform: the extra set-up failed' >&2; "
                         f"exit {_SETUP_FAILED}; }}")
        if self.system_root == Path("/"):
            lines.append(f'exec {self.launcher}"$@"')
        else:
            root = shlex.quote(str(self.system_root))
            lines.append(f"mount --rbind /proc {root}/proc && mount --rbind /dev {root}/dev "
                         f"|| {{ echo 'simplatform: cannot mount /proc and /dev' >&2; exit {_SETUP_FAILED}; }}")
            chroot = "" if chroot_in_runner or on_host else f"chroot {root} "
            lines.append(f'exec {self.launcher}{chroot}"$@"')
        return "\n".join(lines)

    def _runner(self, user: str | int | None, userns: bool) -> tuple[list[str], str, dict[str, str]]:
        words: list[str] = []
        env = {"HOME": "/root", "USER": "root", "LOGNAME": "root"}
        who = "root"
        if isinstance(user, int) and user != 0 and user not in {u.uid for u in self.users.values()}:
            # A uid without an account here: its own gid, no home.
            words += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"]
            env = {"HOME": "/", "USER": str(user), "LOGNAME": str(user)}
            who = f"uid {user} (no account)"
        elif user is not None and user != "root" and user != 0:
            account = self.user(user)
            words += ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}",
                      "--clear-groups", "--"]
            env = {"HOME": account.home, "USER": account.name, "LOGNAME": account.name}
            who = f"{account.name} (uid {account.uid})"
        if userns:
            words += ["unshare", "--user", "--map-root-user", "--"]
            who = f"{who}, as root inside a user namespace" if words[0] == "setpriv" else \
                "root inside a user namespace"
        return words, who, env

    def run_program(self, argv: list[str | bytes], *, user: str | int | None = None,
                    userns: bool = False, env: dict | None = None, setup: str = "",
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, restore_signals: bool = True,
                    close_stdout: bool = False, on_host: bool = False, timeout: float = 60) -> RunResult:
        """Runs any program inside the simulated platform and collects its output.

        user: None or "root" for root of the host; a name or uid added with add_user for that
        hosting user (setpriv with the user's uid and gid, no supplementary groups).
        userns: run inside a new user namespace that maps the runner to root.
        env: added to the base environment (PATH, HOME, USER, LOGNAME); a None value removes a
        variable; keys and values may be bytes.
        setup: shell commands run as root inside the namespace after the overlays are mounted and
        before the program starts (for instance "mount -t tmpfs tmpfs /proc").
        stdout: subprocess.PIPE to capture, or a file object or descriptor.
        restore_signals: False lets the program inherit this process's ignored SIGPIPE.
        close_stdout: start the program with descriptor 1 closed.
        on_host: run a program of the host, not of the system root, which it sees with the overlays
        mounted at its own path (for a tool that is given the root, such as rpm --root).
        """
        runner, who, account_env = self._runner(user, userns)
        # The kernel refuses a new user namespace to a process whose root is not that of its mount
        # namespace: in another system's userland, the host's setpriv and unshare come first and
        # the change of root follows inside a mount namespace of the new user namespace.
        chroot_in_runner = userns and self.system_root != Path("/") and not on_host
        if chroot_in_runner:
            runner = runner[:-1] + ["--mount", "--", "chroot", str(self.system_root)]
        environment: dict = {"PATH": DEFAULT_PATH, **account_env}
        for name in PASSED_THROUGH_ENV:
            if name in os.environ:
                environment[name] = os.environ[name]
        for key, value in (env or {}).items():
            key = os.fsdecode(key)
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        command = ["unshare", "--mount", "--propagation", "private", "--",
                   "/bin/sh", "-c",
                   self._boot_script(setup, chroot_in_runner=chroot_in_runner, on_host=on_host), "sh",
                   *runner, *argv]
        if close_stdout:
            stdout = subprocess.DEVNULL
        started = time.time()
        completed = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                   env=environment, cwd="/", timeout=timeout,
                                   restore_signals=restore_signals, check=False,
                                   preexec_fn=_close_stdout if close_stdout else None)
        ended = time.time()
        if completed.returncode == _SETUP_FAILED and completed.stderr.startswith(_SETUP_TAG):
            raise PlatformError(completed.stderr.decode(errors="replace").strip())
        shown = [os.fsdecode(word) if isinstance(word, bytes) else word for word in runner + list(argv)]
        return RunResult(argv=shown, who=who,
                         stdout=completed.stdout if stdout == subprocess.PIPE else None,
                         stderr=completed.stderr, status=completed.returncode,
                         started=started, ended=ended)

    def run(self, args: list[str | bytes], **options) -> RunResult:
        """Runs the command under test with the given arguments; options as for run_program."""
        binary = options.pop("binary", None) or self.binary
        if binary is None:
            raise PlatformError("no binary given")
        return self.run_program([binary, *args], **options)

    def interactive(self, argv: list[str], *, env: dict | None = None, setup: str = "") -> int:
        """Runs a program inside the simulated platform on this terminal; returns its status."""
        environment = {"PATH": DEFAULT_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root",
                       "TERM": os.environ.get("TERM", "dumb"), **(env or {})}
        command = ["unshare", "--mount", "--propagation", "private", "--",
                   "/bin/sh", "-c", self._boot_script(setup), "sh", *argv]
        return subprocess.call(command, env=environment, cwd="/")


def _close_stdout() -> None:
    os.close(1)


def _is_whiteout(path: Path) -> bool:
    try:
        info = path.lstat()
    except FileNotFoundError:
        return False
    return stat.S_ISCHR(info.st_mode) and info.st_rdev == os.makedev(0, 0)
