"""The packaged command on older systems: it asks for nothing newer than glibc 2.17 and loads only
the C library, libpthread and the loader; both packages say what it needs in terms that the oldest
supported systems understand and stay small; and the .deb installs and answers in a Debian 11
userland, on its kernel and on a simulated Linux 3.10."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import expect  # noqa: E402
import old_kernel_support  # noqa: E402
import simplatform  # noqa: E402
from expect import QUERY_DOCUMENT, UPDATE_DOCUMENT, assert_answer, assert_log, error_document  # noqa: E402

COMMAND = "/usr/bin/vornel-zeradirerezer"
# Enterprise Linux 7's C library; Debian 10 has 2.28, Ubuntu 18.04 2.27.
GLIBC_FLOOR = (2, 17)
# libpthread is a library of its own before glibc 2.34; libm, libdl and libgcc_s would each cost
# every run a mapping.
NEEDED = {"libc.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"}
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


# --- the Debian 11 userland -------------------------------------------------------------------

@pytest.fixture
def debian11(userland, packages):
    """A simulated platform over the Debian 11 userland, with the .deb ready to install."""
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")
    with simplatform.Platform(system_root=userland) as platform:
        platform.write_file("/var/tmp/command.deb", packages[".deb"].read_bytes())
        yield platform


def dpkg(platform, *args: str):
    return platform.run_program(["dpkg", *args])


@pytest.fixture
def bullseye(userland, debian11):
    """A simulated hosting platform over the Debian 11 userland, with the .deb installed by dpkg,
    the example accounts and notifier files, and a log that hosting users may write."""
    assert (userland / "etc/debian_version").read_text().startswith("11.")
    installed = dpkg(debian11, "--install", "/var/tmp/command.deb")
    assert installed.status == 0, installed.stderr.decode(errors="replace")
    simplatform.add_example_accounts(debian11)
    simplatform.add_example_notifier_files(debian11)
    expect.open_log_to_everyone(debian11)
    return debian11


def test_the_packaged_command_runs_in_a_debian_11_userland(bullseye):
    libc = bullseye.run_program(["/lib/x86_64-linux-gnu/libc.so.6"])
    assert b"release version 2.31" in libc.stdout

    assert_answer(bullseye.run_program([COMMAND, "--version"]), expect.VERSION)

    # Root of the host asks about alice, whose reseller notifies its customers.
    query = bullseye.run_program([COMMAND, "--json", "--id", "1001"])
    match = assert_answer(query, QUERY_DOCUMENT)
    assert match.group(2, 3) == (b"true", b"true")

    # alice opts out herself, through the user's cage entry program.
    update = bullseye.run_program([COMMAND, "--json", "--notifyUser", "false"], user="alice")
    assert_answer(update, UPDATE_DOCUMENT)
    assert bullseye.has_marker("alice")

    # A uid without an account.
    unknown = bullseye.run_program([COMMAND, "--json", "--id", str(UNKNOWN_UID)])
    assert_answer(unknown, error_document(f"error: uid {UNKNOWN_UID} not found"))

    assert_log(bullseye.log_bytes(), [
        expect.processing_request(1001, 0), expect.querying(1001),
        expect.record("INFO", 'checked notifications_allowed username="alice" reseller="res1" '
                              'source="reseller NOTIFY_CUSTOMERS_ON_FAULTS" allowed=true'),
        expect.processing_request(1001, 1001), expect.setting_preference(1001, False),
        expect.record("INFO", 'creating opt-out marker uid=1001 username="alice"'),
        expect.preference_updated(1001, False),
        expect.processing_request(UNKNOWN_UID, 0), expect.querying(UNKNOWN_UID),
        expect.query_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found"),
    ])
    entry_calls = [call.argv[1:] for call in bullseye.calls_of(simplatform.USER_ENTRY)]
    assert len(entry_calls) == 2, entry_calls


def test_an_unknown_uid_falls_through_every_name_service(bullseye):
    """With more than files in nsswitch.conf, the C library loads the other services' modules (the
    userland's own): a uid that none of them knows is still just not found."""
    nsswitch = bullseye.read_file("/etc/nsswitch.conf").decode()
    bullseye.write_file("/etc/nsswitch.conf",
                        re.sub(r"(?m)^passwd:.*$", "passwd: files systemd", nsswitch))
    for caller in ("root", UNKNOWN_UID):
        result = bullseye.run_program([COMMAND, "--json", "--id", str(UNKNOWN_UID)], user=caller)
        assert_answer(result, error_document(f"error: uid {UNKNOWN_UID} not found"))
    assert_log(bullseye.log_bytes(), [
        record
        for caller_uid in (0, UNKNOWN_UID)
        for record in (expect.processing_request(UNKNOWN_UID, caller_uid), expect.querying(UNKNOWN_UID),
                       expect.query_failed(UNKNOWN_UID, f"uid {UNKNOWN_UID} not found"))
    ])


def test_inherited_descriptors_do_not_reach_the_platform_programs(bullseye):
    """The command marks what it inherited close-on-exec at start-up, before the feature gate."""
    listing = "/var/tmp/helper-descriptors"
    # A helper that lists its descriptors and says the feature is available.
    bullseye.install_program(simplatform.HELPER, f"#!/bin/sh\nls /proc/$$/fd >{listing}\necho true\n")
    result = bullseye.run_program([COMMAND, "--json", "--id", "1001"], setup="exec 7</dev/null")
    assert result.status == 0, result.stderr
    descriptors = set(bullseye.read_file(listing).decode().split())
    assert {"0", "1", "2"} <= descriptors and "7" not in descriptors, descriptors


# --- a simulated Linux 3.10 -------------------------------------------------------------------

@pytest.fixture(scope="session")
def old_kernel(request) -> str:
    return old_kernel_support.launcher_path(request.config.getoption("--old-kernel"))


@pytest.fixture
def make_bullseye_platform(userland, packages):
    """Makes platforms over the Debian 11 userland with the .deb installed, as `bullseye`."""
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")

    def make(launcher):
        platform = old_kernel_support.example_platform(launcher, system_root=userland)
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
def test_the_packaged_command_on_a_simulated_linux_3_10(make_bullseye_platform, old_kernel, scenario):
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make_bullseye_platform, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# --- Enterprise Linux 7's C library on a simulated Linux 3.10 ---------------------------------

@pytest.fixture(scope="session")
def glibc_2_17(request) -> str:
    return old_kernel_support.glibc_2_17_runtime(request.config)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_the_packaged_command_on_glibc_2_17(make_bullseye_platform, old_kernel, glibc_2_17, scenario):
    """The installed command run through a real glibc 2.17's loader, against the userland's own C
    library and kernel."""
    make = old_kernel_support.on_glibc_2_17(make_bullseye_platform, glibc_2_17)
    outcome = old_kernel_support.assert_same_on_the_old_kernel(make, old_kernel, scenario)
    old_kernel_support.check_waits(scenario, outcome)


# --- the log across the package's life: install, a failed configuration, removal and purge -------

LOG = simplatform.LOG_PATH
LOG_GENERATIONS = [LOG, f"{LOG}.1", f"{LOG}.2.gz", f"{LOG}.4.gz"]
OTHER_LOG = "/var/log/other.log"


def log_owner_and_mode(platform) -> tuple[int, int, int]:
    info = platform.upper(LOG).lstat()
    return info.st_uid, info.st_gid, info.st_mode & 0o7777


def test_a_configuration_that_failed_is_done_in_full_by_the_retry(debian11):
    group_file = debian11.read_file("/etc/group")
    adm = next(line for line in group_file.splitlines() if line.startswith(b"adm:"))
    debian11.write_file("/etc/group", b"".join(line for line in group_file.splitlines(keepends=True)
                                                if not line.startswith(b"adm:")))
    failed = dpkg(debian11, "--install", "/var/tmp/command.deb")
    assert failed.status != 0, failed
    # Nothing is left behind that the retry would take for a finished log.
    assert not debian11.exists(LOG), log_owner_and_mode(debian11)
    assert b"group adm" in failed.stderr, failed.stderr

    debian11.write_file("/etc/group", group_file)
    retried = dpkg(debian11, "--configure", "-a")
    assert retried.status == 0, retried.stderr.decode(errors="replace")
    assert log_owner_and_mode(debian11) == (0, int(adm.split(b":")[2]), 0o640)


def test_purge_removes_the_log_and_its_generations_and_removal_keeps_them(debian11):
    installed = dpkg(debian11, "--install", "/var/tmp/command.deb")
    assert installed.status == 0, installed.stderr.decode(errors="replace")
    assert debian11.exists(LOG)
    for path in LOG_GENERATIONS[1:] + [OTHER_LOG]:
        debian11.write_file(path, b"records\n", mode=0o640)

    removed = dpkg(debian11, "--remove", simplatform.BINARY_NAME)
    assert removed.status == 0, removed.stderr.decode(errors="replace")
    assert not debian11.exists(COMMAND)
    assert all(debian11.exists(path) for path in LOG_GENERATIONS + [OTHER_LOG])

    purged = dpkg(debian11, "--purge", simplatform.BINARY_NAME)
    assert purged.status == 0, purged.stderr.decode(errors="replace")
    assert [path for path in LOG_GENERATIONS if debian11.exists(path)] == []
    assert debian11.read_file(OTHER_LOG) == b"records\n"
