"""What the post-install step finds at the log's path when it runs again (an upgrade or a
reinstall), what it says of it and what it leaves there: the same table for the .deb in Debian
userlands and for the .rpm. The command run by root writes only to a regular file of root's with
one name; the step warns of anything else and leaves it as it is, and gives a log of root's the
mode that its next rotation would give it."""

import dataclasses

import simplatform

LOG = simplatform.LOG_PATH
SNIPPET = f"/etc/logrotate.d/{simplatform.BINARY_NAME}"
# The owner that an administrator's create line names: the system logger's account on Debian.
OTHER_OWNER = "syslog"
OTHER_OWNER_ID = 4104
# What a link at the log's path points at, and what must stay as it is there.
OUTSIDE = "/var/tmp/outside"
MISSING = "/var/tmp/missing"
SECOND_NAME = "/var/log/second-name"
PREFIX = f"{simplatform.BINARY_NAME}: "
UNWRITTEN = "the command run by root writes no records to it"
CREATE_LINE_OWNER = (f"warning: the create line of {SNIPPET} names the owner {OTHER_OWNER}: the command run by "
                     "root writes no records to the logs that rotation makes; the line must keep the owner root")


@dataclasses.dataclass(frozen=True)
class LogState:
    name: str
    make: str  # root's shell lines that make the state from the log as the first install made it
    says: list[str]  # the step's lines on standard error, without the package's name before them
    log_after: str | None  # the log's entry (see entries) after the step; None: all stays as `make` left it


def other_owners_create_line(group: str) -> str:
    """Shell lines that give the installed snippet a create line naming another owner, as an
    administrator might."""
    return f"sed -i 's/^\\([[:space:]]*create 0640\\) root [a-z]*$/\\1 {OTHER_OWNER} {group}/' {SNIPPET}\n" \
           f"grep -q 'create 0640 {OTHER_OWNER} {group}$' {SNIPPET}\n"


def log_states(group: str) -> list[LogState]:
    """The states, for a package whose create line names the group `group`."""
    return [
        LogState("as-made", "", [], None),
        LogState("root-0666-with-records", f"chmod 0666 {LOG}\necho record >>{LOG}",
                 [f"{LOG}: mode 0666 changed to 0640, the mode its rotation gives it"], f"f root:{group} 640 1 7"),
        LogState("root-0644", f"chmod 0644 {LOG}",
                 [f"{LOG}: mode 0644 changed to 0640, the mode its rotation gives it"], f"f root:{group} 640 1 0"),
        LogState("root-0600-group-root", f"chmod 0600 {LOG}\nchgrp root {LOG}",
                 [f"{LOG}: mode 0600 changed to 0640, the mode its rotation gives it"], "f root:root 640 1 0"),
        LogState("empty-with-a-second-name", f"ln {LOG} {SECOND_NAME}",
                 [f"warning: {LOG} has 2 names (hard links), not one, and rotation passes over it while it is "
                  f"empty: {UNWRITTEN}"], None),
        LogState("records-with-a-second-name", f"echo record >>{LOG}\nchmod 0666 {LOG}\nln {LOG} {SECOND_NAME}",
                 [f"warning: {LOG} has 2 names (hard links), not one: {UNWRITTEN}"], None),
        LogState("owned-as-another-owners-create-line-makes-it",
                 other_owners_create_line("adm") + f"chown {OTHER_OWNER}:adm {LOG}\nchmod 0666 {LOG}",
                 [CREATE_LINE_OWNER,
                  f"warning: {LOG} is owned by {OTHER_OWNER} (uid {OTHER_OWNER_ID}), not root: {UNWRITTEN}"], None),
        LogState("missing-under-another-owners-create-line", other_owners_create_line("adm") + f"rm {LOG}",
                 [CREATE_LINE_OWNER], "f root:adm 640 1 0"),
        LogState("link-to-a-file", f"rm {LOG}\nln -s {OUTSIDE} {LOG}",
                 [f"warning: {LOG} is a symbolic link, not a regular file: {UNWRITTEN}"], None),
        LogState("link-to-nothing", f"rm {LOG}\nln -s {MISSING} {LOG}",
                 [f"warning: {LOG} is a symbolic link, not a regular file: {UNWRITTEN}"], None),
        LogState("fifo", f"rm {LOG}\nmkfifo -m 0600 {LOG}",
                 [f"warning: {LOG} is a FIFO, not a regular file: {UNWRITTEN}"], None),
        LogState("directory", f"rm {LOG}\nmkdir -m 0750 {LOG}\necho record >{LOG}/kept",
                 [f"warning: {LOG} is a directory, not a regular file: {UNWRITTEN}"], None),
    ]


def prepare(platform) -> None:
    """The other owner's account and a file of root's for the links to point at."""
    platform.add_user(OTHER_OWNER, OTHER_OWNER_ID, home="/nonexistent", shell="/usr/sbin/nologin",
                      create_home=False, reseller=None)
    platform.write_file(OUTSIDE, b"root's own file\n", mode=0o600)


def make_state(platform, state: LogState) -> None:
    made = platform.run_program(["/bin/sh", "-euc", state.make])
    assert made.status == 0, (state.name, made.stderr.decode(errors="replace"))


def entries(platform) -> dict[str, str]:
    """Each entry of /var/log and /var/tmp with its type, owner, group, mode, number of names, and
    its size (a file) or target (a link); dpkg's own log, which each dpkg run appends to, is left
    out."""
    found = platform.run_program([
        "find", "/var/log", "/var/tmp", "-path", "/var/log/dpkg.log", "-prune",
        "-o", "-type", "f", "-printf", r"%p\t%y %u:%g %m %n %s\n",
        "-o", "-printf", r"%p\t%y %u:%g %m %n %l\n"])
    assert found.status == 0, found.stderr.decode(errors="replace")
    return dict(line.split("\t") for line in found.stdout.decode().splitlines())


def said(result) -> list[str]:
    """The post-install step's lines among what the package manager wrote on standard error."""
    return [line.removeprefix(PREFIX) for line in result.stderr.decode(errors="replace").splitlines()
            if line.startswith(PREFIX)]


def assert_step_outcome(state: LogState, before: dict[str, str], result, after: dict[str, str]) -> None:
    """The step succeeded, said what the state calls for and nothing else, and changed nothing but
    the log's entry where the state says so."""
    assert result.status == 0, (state.name, result.stderr.decode(errors="replace"))
    assert said(result) == state.says, (state.name, result.stderr.decode(errors="replace"))
    expected = dict(before)
    if state.log_after is not None:
        expected[LOG] = state.log_after
    assert after == expected, state.name


def first_install_is_silent(result) -> None:
    assert result.status == 0, result.stderr.decode(errors="replace")
    assert said(result) == [], result.stderr.decode(errors="replace")

