"""The packaged command on older and newer systems: it asks for nothing newer than glibc 2.17 and
loads only the C library and the loader; both packages say what it needs in terms that the oldest
supported systems understand and stay small; and the .deb installs, answers, keeps its log and
goes again in Debian 11, 13 and unstable userlands, on their kernel and on a simulated Linux 3.10;
there it stops with one line, never an answer, when memory runs out at start-up or the password
database does not know root. In Debian 12 and 13, its post-install step says what it finds at the
log's path that root's runs will not write (log_states)."""

import dataclasses
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import expect  # noqa: E402
import fault_support  # noqa: E402
import log_states  # noqa: E402
import old_kernel_support  # noqa: E402
import simplatform  # noqa: E402
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, assert_answer, assert_log, error_document  # noqa: E402

COMMAND = "/usr/bin/vornel-zeradirerezer"
LOG = simplatform.LOG_PATH
# Enterprise Linux 7's C library; Debian 10 has 2.28, Ubuntu 18.04 2.27.
GLIBC_FLOOR = (2, 17)
# libpthread (a library of its own before glibc 2.34), libm, libdl and libgcc_s would each cost
# every run a mapping.
NEEDED = {"libc.so.6", "ld-linux-x86-64.so.2"}
# The rpmlib() features that rpm 4.11 (Enterprise Linux 7) knows. Newer ones, such as
# PayloadIsZstd, RichDependencies or LargeFiles, would make it refuse the package.
RPM_4_11_FEATURES = {
    "BuiltinLuaScripts", "CompressedFileNames", "ConcurrentAccess", "ExplicitPackageProvide",
    "FileCaps", "FileDigests", "HeaderLoadSortsTags", "PartialHardlinkSets", "PayloadFilesHavePrefix",
    "PayloadIsBzip2", "PayloadIsLzma", "PayloadIsXz", "ScriptletExpansion", "ScriptletInterpreterArgs",
    "TildeInVersions", "VersionedDependencies",
}
MAX_PACKAGE_BYTES = 2 * 1024 * 1024
MAX_COMMAND_BYTES = 4 * 1024 * 1024
UNKNOWN_UID = 4321


def version(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


@pytest.fixture(scope="session")
def commands(unpacked) -> dict[str, Path]:
    """The command as each package installs it."""
    return {suffix: tree / COMMAND.lstrip("/") for suffix, tree in unpacked.items()}


def glibc_versions(binary: Path) -> set[tuple[int, ...]]:
    """The glibc symbol versions that the binary's dynamic symbols ask for."""
    table = subprocess.run(["objdump", "-T", str(binary)], check=True, capture_output=True, text=True).stdout
    return {version(found) for found in re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)\b", table)}


def needed_libraries(binary: Path) -> set[str]:
    """The DT_NEEDED entries of the binary's dynamic section."""
    section = subprocess.run(["readelf", "--dynamic", str(binary)], check=True, capture_output=True,
                             text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", section))


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_packaged_command_needs_glibc_2_17_and_only_the_libraries_it_calls(commands, suffix):
    versions = glibc_versions(commands[suffix])
    assert versions, "no glibc symbol versions found: is the command linked dynamically?"
    assert max(versions) == GLIBC_FLOOR, f"the command asks for glibc {sorted(versions)}"
    assert needed_libraries(commands[suffix]) == NEEDED


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_packages_and_their_command_stay_small(packages, commands, suffix):
    assert packages[suffix].stat().st_size <= MAX_PACKAGE_BYTES
    assert commands[suffix].stat().st_size <= MAX_COMMAND_BYTES


def test_package_requirements_follow_the_command(packages, commands):
    """dpkg-shlibdeps and rpm's automatic requirements derive the C library floor from the binary;
    each package then installs on the oldest supported systems of its kind."""
    highest = max(glibc_versions(commands[".deb"]))
    depends = subprocess.run(["dpkg-deb", "--field", str(packages[".deb"]), "Depends"], check=True,
                             capture_output=True, text=True).stdout.strip()
    # Only the C library: Debian 10 and Ubuntu 18.04 have no package named libgcc-s1, and the
    # unwinder is linked in.
    libc = re.fullmatch(r"libc6 \(>= ([\d.]+)\)", depends)
    assert libc, depends
    assert version(libc.group(1)) == highest

    requires = subprocess.run(["rpm", "-qp", "--requires", str(packages[".rpm"])], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    rpm_versions = {version(found) for line in requires for found in re.findall(r"\(GLIBC_([\d.]+)\)", line)}
    assert max(rpm_versions) == highest
    features = {match.group(1) for line in requires if (match := re.fullmatch(r"rpmlib\((\w+)\).*", line))}
    assert features, requires
    assert features <= RPM_4_11_FEATURES, f"rpm 4.11 does not know {sorted(features - RPM_4_11_FEATURES)}"
    libraries = {line.split("(")[0] for line in requires if ".so" in line}
    assert libraries <= NEEDED, requires


# --- Debian userlands: 11 (the build's tree), 13 and unstable ---------------------------------

USERLAND_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "trees" / "userland.sh"
# The first bootstrap of a suite downloads and unpacks about a hundred packages.
BOOTSTRAP_SECONDS = 1200


@dataclasses.dataclass(frozen=True)
class Userland:
    name: str  # the test id
    suite: str  # debootstrap's name of it
    debian_version: str  # what /etc/debian_version says, a regular expression
    version_id: str | None  # VERSION_ID of /etc/os-release; unstable has none
    glibc: tuple[int, int] | None  # the C library's release; None: the newest, none older than Debian 13's
    changes_daily: bool = False  # a failed bootstrap may be the archive's doing, not ours


USERLANDS = [
    Userland("debian11", "bullseye", r"11\.\d+", "11", (2, 31)),
    Userland("debian13", "trixie", r"13\.\d+", "13", (2, 41)),
    Userland("unstable", "sid", r"(trixie|forky)/sid", None, None, changes_daily=True),
]
NEWEST_RELEASED_GLIBC = (2, 41)
# Where the post-install step meets what rotation and administrators leave at the log's path: the
# Debian releases that servers run today.
DEBIAN_12 = Userland("debian12", "bookworm", r"12\.\d+", "12", (2, 36))
SERVER_USERLANDS = [DEBIAN_12, USERLANDS[1]]


@dataclasses.dataclass(frozen=True)
class Tree:
    userland: Userland
    root: Path


@pytest.fixture(scope="session", params=USERLANDS, ids=[userland.name for userland in USERLANDS])
def tree(request) -> Tree:
    """The root file system of one Debian userland: Debian 11 is the tree that the release build
    was made against; the others are bootstrapped once per machine by scripts/trees/userland.sh."""
    userland = request.param
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")
    if userland.suite == "bullseye":
        return Tree(userland, request.getfixturevalue("userland"))
    made = subprocess.run(["bash", str(USERLAND_SCRIPT), userland.suite], capture_output=True, text=True,
                          timeout=BOOTSTRAP_SECONDS, check=False)
    if made.returncode != 0:
        why = " / ".join(made.stderr.strip().splitlines()[-3:])
        if userland.changes_daily:
            pytest.skip(f"Debian {userland.suite} cannot be bootstrapped today: {why}")
        pytest.fail(f"Debian {userland.suite} cannot be bootstrapped: {why}")
    return Tree(userland, Path(made.stdout.strip()))


@pytest.fixture
def fresh(tree, packages):
    """A simulated platform over the userland, with the .deb ready to install."""
    with simplatform.Platform(system_root=tree.root) as platform:
        platform.write_file("/var/tmp/command.deb", packages[".deb"].read_bytes())
        yield platform


def dpkg(platform, *args: str):
    return platform.run_program(["dpkg", *args])


def glibc_release(platform) -> tuple[int, ...]:
    """The release of the userland's C library, as it prints it when run."""
    printed = platform.run_program(["/lib/x86_64-linux-gnu/libc.so.6"]).stdout.decode(errors="replace")
    found = re.search(r"release version (\d+\.\d+)", printed)
    assert found, printed
    return version(found.group(1))


def os_release(platform) -> dict[str, str]:
    text = (platform.read_file("/etc/os-release") or platform.read_file("/usr/lib/os-release")).decode()
    return {key: value.strip('"') for key, _, value in
            (line.partition("=") for line in text.splitlines() if "=" in line)}


@pytest.mark.parametrize("tree", [*USERLANDS, DEBIAN_12], ids=[userland.name for userland in [*USERLANDS, DEBIAN_12]],
                         indirect=True)
def test_each_userland_is_the_release_it_stands_for(tree, fresh):
    userland = tree.userland
    debian_version = fresh.read_file("/etc/debian_version").decode().strip()
    assert re.fullmatch(userland.debian_version, debian_version), debian_version
    fields = os_release(fresh)
    assert fields["ID"] == "debian", fields
    assert fields.get("VERSION_ID") == userland.version_id, fields
    glibc = glibc_release(fresh)
    print(f"{userland.name}: Debian {debian_version}, glibc {'.'.join(map(str, glibc))}")
    if userland.glibc is None:
        assert glibc >= NEWEST_RELEASED_GLIBC, glibc
    else:
        assert glibc == userland.glibc


def owner_and_mode(platform, path: str) -> tuple[int, int, int]:
    info = platform.upper(path).lstat()
    return info.st_uid, info.st_gid, info.st_mode & 0o7777


def group_id(platform, name: str) -> int:
    return next(int(line.split(b":")[2]) for line in platform.read_file("/etc/group").splitlines()
                if line.split(b":")[0] == name.encode())


@pytest.fixture
def installed(fresh):
    """The .deb installed by dpkg, its log as the post-install step made it (owner root, group
    adm, mode 0640), then the example accounts and notifier files, and a log that hosting users
    may write."""
    result = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert result.status == 0, result.stderr.decode(errors="replace")
    assert owner_and_mode(fresh, LOG) == (0, group_id(fresh, "adm"), 0o640)
    assert fresh.log_bytes() == b""
    simplatform.add_example_accounts(fresh)
    simplatform.add_example_notifier_files(fresh)
    expect.open_log_to_everyone(fresh)
    return fresh


def test_the_packaged_command_answers_in_each_userland(installed):
    assert_answer(installed.run_program([COMMAND, "--version"]), expect.VERSION)

    # Root of the host asks about alice, whose reseller notifies its customers.
    query = installed.run_program([COMMAND, "--json", "--id", "1001"])
    match = assert_answer(query, QUERY_DOCUMENT)
    assert match.group(2, 3) == (b"true", b"true")

    # alice opts out herself, through the user's cage entry program.
    update = installed.run_program([COMMAND, "--json", "--notifyUser", "false"], user="alice")
    assert_answer(update, UPDATE_DOCUMENT)
    assert installed.has_marker("alice")

    # A uid without an account.
    unknown = installed.run_program([COMMAND, "--json", "--id", str(UNKNOWN_UID)])
    assert_answer(unknown, error_document(f"error: uid {UNKNOWN_UID} not found"))

    assert_log(installed.log_bytes(), [
        expect.processing_request(1001, 0), expect.querying(1001),
        expect.record("INFO", 'checked notifications_allowed username="alice" reseller="res1" '
                              'source="reseller NOTIFY_CUSTOMERS_ON_FAULTS" allowed=true'),
        expect.processing_request(1001, 1001), expect.setting_preference(1001, False),
        expect.record("INFO", 'creating opt-out marker uid=1001 username="alice"'),
        expect.preference_updated(1001, False),
        expect.processing_request(UNKNOWN_UID, 0), expect.querying(UNKNOWN_UID),
        expect.query_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found"),
    ])
    entry_calls = [call.argv[1:] for call in installed.calls_of(simplatform.USER_ENTRY)]
    assert len(entry_calls) == 2, entry_calls


def test_an_unknown_uid_falls_through_every_name_service(installed):
    """With more than files in nsswitch.conf, the C library loads the other services' modules (the
    userland's own): a uid that none of them knows is still just not found."""
    nsswitch = installed.read_file("/etc/nsswitch.conf").decode()
    installed.write_file("/etc/nsswitch.conf",
                         re.sub(r"(?m)^passwd:.*$", "passwd: files systemd", nsswitch))
    for caller in ("root", UNKNOWN_UID):
        result = installed.run_program([COMMAND, "--json", "--id", str(UNKNOWN_UID)], user=caller)
        assert_answer(result, error_document(f"error: uid {UNKNOWN_UID} not found"))
    assert_log(installed.log_bytes(), [
        record
        for caller_uid in (0, UNKNOWN_UID)
        for record in (expect.processing_request(UNKNOWN_UID, caller_uid), expect.querying(UNKNOWN_UID),
                       expect.query_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found"))
    ])


def test_inherited_descriptors_do_not_reach_the_platform_programs(installed):
    """The command marks what it inherited close-on-exec at start-up, before the feature gate."""
    listing = "/var/tmp/helper-descriptors"
    # A helper that lists its descriptors and says the feature is available.
    installed.install_program(simplatform.HELPER, f"#!/bin/sh\nls /proc/$$/fd >{listing}\necho true\n")
    result = installed.run_program([COMMAND, "--json", "--id", "1001"], setup="exec 7</dev/null")
    assert result.status == 0, result.stderr
    descriptors = set(installed.read_file(listing).decode().split())
    assert {"0", "1", "2"} <= descriptors and "7" not in descriptors, descriptors


# --- faults before an answer: memory running out at start-up, a password database without root ---

# glibc before 2.34 loads the files service's module on the first lookup: where it cannot be
# mapped, the lookup answers as for a missing account.
FILES_SERVICE_BUILT_IN = (2, 34)
SWEPT_REQUESTS = [
    # (case, arguments after --json --id 1001, the answer, other outcomes allowed)
    ("root queries alice", [], QUERY_DOCUMENT, set()),
    ("root opts alice out", ["--notifyUser", "false"], UPDATE_DOCUMENT, {fault_support.CAGE_FAILED}),
]


@pytest.mark.parametrize("case, args, answer, also", SWEPT_REQUESTS, ids=[case for case, *_ in SWEPT_REQUESTS])
def test_a_tight_address_space_never_makes_an_account_unknown(tree, installed, case, args, answer, also):
    """Across the limits at which the command starts but cannot finish, it stops with one line
    and status 101, out of memory or for a password database that does not work; never does it
    answer that alice's uid has no account."""
    outcomes = fault_support.sweep_start_up(
        lambda kib: installed.run_program(
            fault_support.under_address_limit(kib, [COMMAND, "--json", "--id", "1001", *args])),
        answer)
    print(fault_support.describe(outcomes))
    required = {fault_support.FAULTS[fault_support.OUT_OF_MEMORY]}
    if tree.userland.glibc is not None and tree.userland.glibc < FILES_SERVICE_BUILT_IN:
        required.add(fault_support.FAULTS[fault_support.DATABASE_FAULT])
    fault_support.assert_start_up_sweep(
        outcomes, allowed={fault_support.LOADER, fault_support.ANSWERED, *fault_support.FAULTS.values(), *also},
        required=required)


@pytest.mark.parametrize("case, uid, args, root_known, expected, records", fault_support.DATABASE_CASES,
                         ids=fault_support.DATABASE_IDS)
def test_a_password_database_without_root_is_an_internal_fault(installed, case, uid, args, root_known, expected,
                                                               records):
    if not root_known:
        fault_support.drop_root_account(installed)
    result = installed.run_program([COMMAND, "--json", "--id", str(uid), *args])
    fault_support.assert_database_case(result, installed.log_bytes(), expected, records)


# --- a simulated Linux 3.10 -------------------------------------------------------------------

@pytest.fixture(scope="session")
def old_kernel(request) -> str:
    return old_kernel_support.launcher_path(request.config.getoption("--old-kernel"))


@pytest.fixture
def make_installed_platform(tree, packages):
    """Makes platforms over the userland with the .deb installed, as `installed`."""
    def make(launcher):
        platform = old_kernel_support.example_platform(launcher, system_root=tree.root)
        try:
            platform.write_file("/var/tmp/command.deb", packages[".deb"].read_bytes())
            installed = platform.run_program(["dpkg", "--install", "/var/tmp/command.deb"])
            assert installed.status == 0, installed.stderr.decode(errors="replace")
        except BaseException:
            platform.close()
            raise
        return platform, COMMAND
    return make


SCENARIOS = old_kernel_support.SCENARIOS + [old_kernel_support.HANG]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_the_packaged_command_on_a_simulated_linux_3_10(make_installed_platform, old_kernel, scenario):
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make_installed_platform, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# --- Enterprise Linux 7's C library on a simulated Linux 3.10 ---------------------------------

@pytest.fixture(scope="session")
def glibc_2_17(request) -> str:
    return old_kernel_support.glibc_2_17_runtime(request.config)


# In the Debian 11 userland only: the command brings its C library along, and the platform's
# programs around it are checked in every userland above.
@pytest.mark.parametrize("tree", USERLANDS[:1], ids=[USERLANDS[0].name], indirect=True)
@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_the_packaged_command_on_glibc_2_17(make_installed_platform, old_kernel, glibc_2_17, scenario):
    """The installed command run through a real glibc 2.17's loader, against the userland's own C
    library and kernel."""
    make = old_kernel_support.on_glibc_2_17(make_installed_platform, glibc_2_17)
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# --- the log across the package's life: install, a failed configuration, removal and purge -------

# The log and its generations as logrotate names them: numbered (its default) or dated (dateext,
# whose format is -%Y%m%d, or -%Y%m%d%H for hourly rotation), compressed or not.
LOG_GENERATIONS = [LOG, f"{LOG}.1", f"{LOG}.2.gz", f"{LOG}.4.gz", f"{LOG}-20250101", f"{LOG}-20250108.gz",
                   f"{LOG}-2025011506"]
OTHER_LOG = "/var/log/other.log"
OUTSIDE = "/var/tmp/outside"


def listing(platform, *extra: str) -> dict[str, str]:
    """/var/log, /etc/shadow and the extra paths as seen inside the platform, each entry below them
    with its type, owner, group, mode and link target, and a file also with its size and its times
    of change; dpkg's own log, which each dpkg run appends to, is left out."""
    found = platform.run_program([
        "find", "/var/log", "/etc/shadow", *extra, "-path", "/var/log/dpkg.log", "-prune",
        "-o", "-type", "f", "-printf", r"%p\tf %u:%g %m %s %T@ %C@\n",
        "-o", "-printf", r"%p\t%y %u:%g %m %l\n"])
    assert found.status == 0, found.stderr.decode(errors="replace")
    return dict(line.split("\t") for line in found.stdout.decode().splitlines())


def package_status(platform) -> str:
    return platform.run_program(["dpkg-query", "--show", "--showformat", "${Status}",
                                 simplatform.BINARY_NAME]).stdout.decode()


def test_a_configuration_that_failed_is_done_in_full_by_the_retry(fresh):
    group_file = fresh.read_file("/etc/group")
    adm = group_id(fresh, "adm")
    fresh.write_file("/etc/group", b"".join(line for line in group_file.splitlines(keepends=True)
                                            if not line.startswith(b"adm:")))
    failed = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert failed.status != 0, failed
    # Nothing is left behind that the retry would take for a finished log.
    assert not fresh.exists(LOG), owner_and_mode(fresh, LOG)
    assert b"group adm" in failed.stderr, failed.stderr

    fresh.write_file("/etc/group", group_file)
    retried = dpkg(fresh, "--configure", "-a")
    assert retried.status == 0, retried.stderr.decode(errors="replace")
    assert owner_and_mode(fresh, LOG) == (0, adm, 0o640)


def test_purge_removes_the_log_and_its_generations_and_removal_keeps_them(fresh):
    installed = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert installed.status == 0, installed.stderr.decode(errors="replace")
    assert fresh.exists(LOG)
    for path in LOG_GENERATIONS[1:] + [OTHER_LOG, OUTSIDE]:
        fresh.write_file(path, b"records\n", mode=0o640)
    # Directories named like generations, one of them with content, are not the log's; a link
    # named like one is removed itself, and what it points at stays.
    directories = [f"{LOG}.9", f"{LOG}-20250122"]
    for path in directories:
        fresh.make_dir(path, mode=0o750)
    fresh.write_file(f"{LOG}.9/kept", b"records\n")
    link = f"{LOG}.3"
    fresh.upper(link).symlink_to(OUTSIDE)

    removed = dpkg(fresh, "--remove", simplatform.BINARY_NAME)
    assert removed.status == 0, removed.stderr.decode(errors="replace")
    assert not fresh.exists(COMMAND)
    kept = listing(fresh, OUTSIDE)
    assert all(path in kept for path in LOG_GENERATIONS + directories + [link, OTHER_LOG]), kept

    purged = dpkg(fresh, "--purge", simplatform.BINARY_NAME)
    assert purged.status == 0, purged.stderr.decode(errors="replace")
    # Purged, not left with its configuration files: dpkg forgets it, or knows it as not installed.
    assert package_status(fresh) in ("", "unknown ok not-installed")
    assert listing(fresh, OUTSIDE) == {path: entry for path, entry in kept.items()
                                       if path not in LOG_GENERATIONS + [link]}


# --- what the post-install step finds at the log's path when it runs again ----------------------

DEB_LOG_STATES = log_states.log_states("adm")


@pytest.mark.parametrize("tree", SERVER_USERLANDS, ids=[userland.name for userland in SERVER_USERLANDS], indirect=True)
@pytest.mark.parametrize("state", DEB_LOG_STATES, ids=[state.name for state in DEB_LOG_STATES])
def test_the_post_install_step_says_what_root_will_not_write_and_leaves_it(fresh, state):
    log_states.prepare(fresh)
    log_states.first_install_is_silent(dpkg(fresh, "--install", "/var/tmp/command.deb"))
    log_states.make_state(fresh, state)
    before = log_states.entries(fresh)
    again = dpkg(fresh, "--install", "/var/tmp/command.deb")
    log_states.assert_step_outcome(state, before, again, log_states.entries(fresh))


# --- the post-install step raced by a member of the group that owns /var/log --------------------

# Ubuntu's /var/log is root:syslog 0775, without the sticky bit: members of syslog may rename,
# replace and add any entry in it while the step runs.
RACER = "syslog"
RACER_ID = 4104
# The step's private directories; mktemp's eight letters and digits follow.
PRIVATE = "/var/log/.vornel-zeradirerezer."
RACED = "/var/tmp/raced"
RACE_TARGET = "/etc/shadow"


def open_var_log_to_a_racer(platform) -> None:
    platform.add_user(RACER, RACER_ID, home="/nonexistent", shell="/usr/sbin/nologin",
                      create_home=False, reseller=None)
    platform.make_dir("/var/log", mode=0o775, owner=(0, RACER_ID))


def race_in(platform, tool: str, moves: str) -> None:
    """Puts a program in front of the step's `tool` in /usr/local/sbin, which comes first on the
    PATH that dpkg hands its maintainer scripts: it runs the real tool and, as the racer, the shell
    lines `moves` with a directory as $1: for mktemp right after it, the directory that it made;
    for any other tool right before it, the step's working directory. The racer marks that all of
    its moves succeeded in RACED."""
    racer = (f"setpriv --reuid={RACER_ID} --regid={RACER_ID} --clear-groups -- /bin/sh -euc "
             + shlex.quote(f"{moves}\ntouch {RACED}") + " racer")
    if tool == "mktemp":
        body = f'made=$(/bin/mktemp "$@") || exit\n{racer} "$made" >&2\necho "$made"\n'
    else:
        body = f'{racer} "$(pwd -P)" >&2\nexec /bin/{tool} "$@"\n'
    platform.install_program(f"/usr/local/sbin/{tool}", "#!/bin/sh\n" + body)


def install_while_racing(platform, tool: str) -> str:
    """Installs the .deb with the racer in front of the step's `tool` (race_in); the standard
    error of dpkg, which must have succeeded after the racer's moves."""
    result = dpkg(platform, "--install", "/var/tmp/command.deb")
    stderr = result.stderr.decode(errors="replace")
    assert platform.exists(RACED), f"the racer did not move before the step's {tool}: {stderr}"
    assert result.status == 0, stderr
    return stderr


def without_private_names(entries: dict[str, str]) -> dict[str, str]:
    """The listing with mktemp's part of the private directories' names as "*"."""
    return {re.sub(r"^(" + re.escape(PRIVATE) + r")[0-9A-Za-z]{8}(?=/|$)", r"\1*", path): entry
            for path, entry in entries.items()}


@dataclasses.dataclass(frozen=True)
class Race:
    name: str
    tool: str  # the step's program that the racer moves next to (see race_in)
    moves: str  # the racer's shell lines; $1 is the private directory
    left: dict[str, str]  # what the racer leaves behind in the listing, "*" for mktemp's part


RACES = [
    Race("renamed-away", "mktemp", 'mv -- "$1" /var/log/moved-away',
         {"/var/log/moved-away": "d root:root 700 "}),
    Race("own-directory-in-its-place", "mktemp", 'mv -- "$1" /var/log/moved-away\nmkdir -m 700 -- "$1"',
         {"/var/log/moved-away": "d root:root 700 ", f"{PRIVATE}*": f"d {RACER}:{RACER} 700 "}),
    Race("link-at-the-log", "ln", f"ln -s {RACE_TARGET} {LOG}",
         {LOG: f"l {RACER}:{RACER} 777 {RACE_TARGET}"}),
]


@pytest.mark.parametrize("race", RACES, ids=[race.name for race in RACES])
def test_a_racer_in_the_group_of_var_log_gets_a_warning_and_changes_nothing(fresh, race):
    """The package is configured all the same, and the command makes its log at its first run
    where the racer left the path free."""
    open_var_log_to_a_racer(fresh)
    race_in(fresh, race.tool, race.moves)
    before = listing(fresh)

    stderr = install_while_racing(fresh, race.tool)
    assert f"warning: {LOG} not created" in stderr, stderr
    assert package_status(fresh) == "install ok installed"
    assert without_private_names(listing(fresh)) == {**before, **race.left}
    if LOG not in race.left:
        assert_answer(fresh.run_program([COMMAND, "--version"]), expect.VERSION)
        assert owner_and_mode(fresh, LOG)[:2] == (0, 0) and fresh.log_bytes() == b""


# A racer who moves root's 0666 log away and puts a link to RACE_TARGET in its place, right before
# the step's tool; what the step then says, and the mode that the moved log is left with.
MODE_RACES = [
    ("before-the-second-name", "ln",
     f"warning: {LOG} left with mode 0666: something else appeared at its path meanwhile, left alone; "
     "its next rotation gives it mode 0640", "666"),
    ("before-the-mode", "chmod", f"{LOG}: mode 0666 changed to 0640, the mode its rotation gives it", "640"),
]


@pytest.mark.parametrize("tool, says, moved_mode", [race[1:] for race in MODE_RACES],
                         ids=[race[0] for race in MODE_RACES])
def test_a_racer_cannot_aim_the_logs_mode_elsewhere(fresh, tool, says, moved_mode):
    """The mode goes only to the log that the step pinned with a name of its own, never through
    the link at the path."""
    installed = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert installed.status == 0, installed.stderr.decode(errors="replace")
    fresh.upper(LOG).chmod(0o666)
    open_var_log_to_a_racer(fresh)
    moved = "/var/log/moved-away"
    race_in(fresh, tool, f"mv -- {LOG} {moved}\nln -s {RACE_TARGET} {LOG}")
    before = listing(fresh)

    stderr = install_while_racing(fresh, tool)
    assert f"{simplatform.BINARY_NAME}: {says}\n" in stderr, stderr
    after = listing(fresh)
    assert after[RACE_TARGET] == before[RACE_TARGET]
    assert after[LOG] == f"l {RACER}:{RACER} 777 {RACE_TARGET}"
    assert after[moved].startswith(f"f root:adm {moved_mode} "), after[moved]
    assert not [path for path in after if path.startswith(PRIVATE)], after


@dataclasses.dataclass(frozen=True)
class Lookalike:
    name: str  # in /var/log
    make: str  # root's shell lines that make it at $1
    removed: bool  # as the step's own stray private directory


LOOKALIKES = [
    Lookalike(".vornel-zeradirerezer.Stray0a1", 'mkdir -m 700 "$1"', True),
    Lookalike(".vornel-zeradirerezer.Stray0a2", 'mkdir -m 700 "$1"\n: >"$1/rod-ereru3.log"', False),
    Lookalike(".vornel-zeradirerezer.Stray0a3", 'mkdir -m 750 "$1"', False),
    Lookalike(".vornel-zeradirerezer.Stray0a4", f'mkdir -m 700 "$1"\nchown {RACER} "$1"', False),
    Lookalike(".vornel-zeradirerezer.stray", 'mkdir -m 700 "$1"', False),
    Lookalike(".vornel-zeradirerezer.Stray0a5x", 'mkdir -m 700 "$1"', False),
    Lookalike(".vornel-zeradirerezer.Stray0a6", 'mkdir -m 700 /var/tmp/aimed\nln -s /var/tmp/aimed "$1"', False),
    Lookalike(".vornel-zeradirerezer.Stray0a7", ': >"$1"\nchmod 700 "$1"', False),
]


def test_the_step_removes_its_own_stray_private_directories_and_nothing_else(fresh):
    """A racer that renames the private directory while the step works in it, under another name of
    the same pattern, leaves the step's log made and the directory behind; the step's next run
    removes that one with the earlier ones, and leaves everything else that looks like them."""
    open_var_log_to_a_racer(fresh)
    made = fresh.run_program(["/bin/sh", "-euc", "".join(f"set -- /var/log/{lookalike.name}\n{lookalike.make}\n"
                                                         for lookalike in LOOKALIKES)])
    assert made.status == 0, made.stderr.decode(errors="replace")
    renamed = f"{PRIVATE}Renamed1"
    race_in(fresh, "chown", f'mv -- "$1" {renamed}')
    before = listing(fresh, "/var/tmp/aimed")

    first = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert fresh.exists(RACED), first.stderr.decode(errors="replace")
    assert first.status == 0, first.stderr.decode(errors="replace")
    assert f"{PRIVATE}Stray0a2 left alone: Directory not empty".encode() in first.stderr, first.stderr
    assert owner_and_mode(fresh, LOG) == (0, group_id(fresh, "adm"), 0o640)
    made_log = listing(fresh)[LOG]
    assert listing(fresh)[renamed] == "d root:root 700 "

    fresh.remove("/usr/local/sbin/chown")
    # The same version again: its step finds the log and only tidies up.
    again = dpkg(fresh, "--install", "/var/tmp/command.deb")
    assert again.status == 0, again.stderr.decode(errors="replace")
    removed = {f"/var/log/{lookalike.name}" for lookalike in LOOKALIKES if lookalike.removed}
    assert listing(fresh, "/var/tmp/aimed") == {**{path: entry for path, entry in before.items()
                                                   if path not in removed}, LOG: made_log}
