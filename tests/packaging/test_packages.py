"""The .deb and the .rpm that CPack makes from a release build: exactly the files we ship, each in
its system's layout, with their modes and contents, the configuration file and the licence marked
as such, the post-install step, and the descriptions and changelogs of our own texts."""

import gzip
import re
import subprocess
import sys
from pathlib import Path

import pytest

from buildroot_support import pack
from test_changelog import parse_rpm, rpm_changelog

REPO = Path(__file__).resolve().parents[2]
DOCS = REPO / "docs"
PACKAGE = "vornel-zeradirerezer"
COMMAND = f"/usr/bin/{PACKAGE}"
DOC_DIR = f"/usr/share/doc/{PACKAGE}"
LICENCE_DIR = f"/usr/share/licenses/{PACKAGE}"
MAN_PAGE = f"/usr/share/man/man1/{PACKAGE}.1.gz"
LOGROTATE = f"/etc/logrotate.d/{PACKAGE}"
DEBIAN_ZSH = f"/usr/share/zsh/vendor-completions/_{PACKAGE}"
RPM_ZSH = f"/usr/share/zsh/site-functions/_{PACKAGE}"

# Installed path -> the file of ours that it is a copy of, in both packages.
COPIES = {
    f"{DOC_DIR}/README.md": REPO / "README.md",
    f"{DOC_DIR}/answer.schema.json": DOCS / "answer.schema.json",
    f"/usr/share/bash-completion/completions/{PACKAGE}": DOCS / "bash-completion" / PACKAGE,
    f"/usr/share/fish/vendor_completions.d/{PACKAGE}.fish": DOCS / "fish-completion" / f"{PACKAGE}.fish",
}
DEB_COPIES = COPIES | {
    DEBIAN_ZSH: DOCS / "zsh-completion" / f"_{PACKAGE}",
    f"{DOC_DIR}/copyright": DOCS / "copyright",
}
RPM_COPIES = COPIES | {
    RPM_ZSH: DOCS / "zsh-completion" / f"_{PACKAGE}",
    f"{LICENCE_DIR}/copyright": DOCS / "copyright",
}
GENERATED = {COMMAND, MAN_PAGE, LOGROTATE}
SHIPPED = {
    ".deb": set(DEB_COPIES) | GENERATED | {f"{DOC_DIR}/changelog.gz"},
    ".rpm": set(RPM_COPIES) | GENERATED,
}


def run(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def long_listing(suffix: str, package: Path, *, build_ids: bool = False) -> dict[str, list[str]]:
    """`ls -l`-like columns of each file and directory that the package holds, by path; the
    build-id links that rpmbuild adds and their directories only with build_ids."""
    if suffix == ".deb":
        lines = run("dpkg-deb", "-c", str(package)).splitlines()
        entries = {line.split()[-1].removeprefix(".").rstrip("/"): line.split() for line in lines}
        entries.pop("", None)  # the root directory
    else:
        lines = run("rpm", "-qlvp", str(package)).splitlines()
        entries = {line.split()[8]: line.split() for line in lines}
    # rpmbuild adds the build-id links of the binary; everything else is ours.
    return {path: columns for path, columns in entries.items()
            if build_ids or not path.startswith("/usr/lib/.build-id")}


def test_deb_holds_the_shipped_files(packages):
    listing = long_listing(".deb", packages[".deb"])
    assert {path for path, columns in listing.items() if not columns[0].startswith("d")} == SHIPPED[".deb"]


def test_rpm_holds_the_shipped_files_and_owns_only_its_own_directories(packages):
    listing = long_listing(".rpm", packages[".rpm"])
    assert {path for path, columns in listing.items() if not columns[0].startswith("d")} == SHIPPED[".rpm"]
    assert {path for path, columns in listing.items() if columns[0].startswith("d")} == {DOC_DIR, LICENCE_DIR}


def assert_modes_and_owners(suffix: str, package: Path) -> None:
    """Everything root's; the command 0755, the other files 0644 and every directory 0755, those
    that rpmbuild adds for the build-id links included."""
    listing = long_listing(suffix, package)
    owners = {" ".join(columns[1:2]) if suffix == ".deb" else " ".join(columns[2:4]) for columns in listing.values()}
    assert owners == ({"root/root"} if suffix == ".deb" else {"root root"})
    modes = {path: columns[0] for path, columns in listing.items()}
    assert modes.pop(COMMAND) == "-rwxr-xr-x"
    assert set(modes.values()) == {"-rw-r--r--", "drwxr-xr-x"}, modes
    directories = {path: columns[0] for path, columns in long_listing(suffix, package, build_ids=True).items()
                   if columns[0].startswith("d")}
    assert directories and set(directories.values()) == {"drwxr-xr-x"}, directories


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_modes_and_owners(packages, suffix):
    assert_modes_and_owners(suffix, packages[suffix])


def ar_member_modes(package: Path) -> dict[str, str]:
    """The mode in each member header of an ar archive (a .deb), by member name."""
    data = package.read_bytes()
    assert data.startswith(b"!<arch>\n")
    modes, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        modes[header[:16].decode().strip()] = header[40:48].decode().strip()
        at += 60 + size + size % 2
    return modes


# Hardened umasks, as build hosts have them: neither reaches the packages.
HARDENED_UMASKS = [0o077, 0o027]


@pytest.fixture(scope="session", params=HARDENED_UMASKS, ids=[f"umask-{umask:03o}" for umask in HARDENED_UMASKS])
def packed_under_a_hardened_umask(request, tmp_path_factory) -> dict[str, Path]:
    """The packages that cpack makes of the build run under the umask, by file suffix."""
    return pack(Path(request.config.getoption("--build-dir")), tmp_path_factory.mktemp("umask"), umask=request.param)


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_the_packers_umask_reaches_no_mode_and_no_byte(packages, packed_under_a_hardened_umask, suffix):
    package = packed_under_a_hardened_umask[suffix]
    assert_modes_and_owners(suffix, package)
    if suffix == ".deb":
        assert ar_member_modes(package) == dict.fromkeys(["debian-binary", "control.tar.gz", "data.tar.gz"],
                                                         "100644")
    assert package.read_bytes() == packages[suffix].read_bytes()


def test_deb_metadata(packages):
    def field(name: str) -> str:
        return run("dpkg-deb", "--field", str(packages[".deb"]), name).strip()

    assert field("Package") == "vornel-zeradirerezer"
    assert field("Version") == "3.0.0"
    # Run-time libraries are found from the binary, not listed by hand: the C library only, since
    # the C++ runtime and ICU are linked into the command.
    assert "libc6" in field("Depends")
    assert "libicu" not in field("Depends") and "libstdc++" not in field("Depends")
    # The logrotate snippet is what keeps the log from growing; the .rpm requires logrotate.
    assert field("Recommends") == "logrotate"


def description() -> tuple[str, str]:
    synopsis, long_text = (DOCS / "description").read_text().split("\n\n", 1)
    return synopsis, long_text


def test_descriptions_are_ours(packages):
    synopsis, long_text = description()
    deb = run("dpkg-deb", "--field", str(packages[".deb"]), "Description").rstrip("\n").split("\n")
    assert deb[0] == synopsis
    # Continuation lines start with a blank; " ." stands for an empty line.
    assert all(line.startswith(" ") for line in deb[1:])
    assert "\n".join("" if line == " ." else line[1:] for line in deb[1:]) == long_text.rstrip("\n")
    rpm_summary, rpm_text = run("rpm", "-qp", "--qf", "%{SUMMARY}\n%{DESCRIPTION}", str(packages[".rpm"])).split("\n", 1)
    assert rpm_summary == synopsis[0].upper() + synopsis[1:]
    assert rpm_text.strip("\n") == long_text.strip("\n")


@pytest.mark.parametrize("suffix", [".deb", ".rpm"])
def test_copied_files_are_ours(unpacked, suffix):
    copies = DEB_COPIES if suffix == ".deb" else RPM_COPIES
    for path, source in copies.items():
        assert (unpacked[suffix] / path.lstrip("/")).read_bytes() == source.read_bytes(), path


# Each system's usual owner of logs: group adm on Debian, root on RPM-based systems.
@pytest.mark.parametrize("suffix, create", [(".deb", "create 0640 root adm"), (".rpm", "create 0640 root root")])
def test_logrotate_snippet_creates_logs_as_the_system_does(unpacked, suffix, create):
    source = (DOCS / "logrotate" / PACKAGE).read_text()
    shipped = (unpacked[suffix] / LOGROTATE.lstrip("/")).read_text()
    assert re.findall(r"^\s*create\b.*$", shipped, re.M) == [f"\t{create}"]
    assert re.sub(r"(?m)^\s*create\b.*$", "", shipped) == re.sub(r"(?m)^\s*create\b.*$", "", source)


def changelog_script(*arguments: str) -> str:
    return run(sys.executable, str(REPO / "packaging" / "changelog.py"), *arguments)


@pytest.mark.parametrize("path, original", [
    (MAN_PAGE, lambda: (DOCS / f"{PACKAGE}.1").read_bytes()),
    (f"{DOC_DIR}/changelog.gz", lambda: changelog_script("deb").encode()),
])
def test_deb_compresses_with_gzip_9n(unpacked, path, original):
    data = (unpacked[".deb"] / path.lstrip("/")).read_bytes()
    assert gzip.decompress(data) == original()
    # gzip -9n: no file name (FNAME flag), no time stamp, the best compression (XFL 2).
    flags, mtime, extra = data[3], data[4:8], data[8]
    assert (flags & 0x08, mtime, extra) == (0, b"\0\0\0\0", 2)


def test_rpm_man_page_is_the_debian_one(unpacked):
    assert (unpacked[".rpm"] / MAN_PAGE.lstrip("/")).read_bytes() == \
        (unpacked[".deb"] / MAN_PAGE.lstrip("/")).read_bytes()


def test_rpm_changelog_is_ours(packages, tmp_path):
    packaged = rpm_changelog(["-p", str(packages[".rpm"])])
    assert packaged and packaged == parse_rpm(changelog_script("rpm"), tmp_path)


def test_deb_control_files(packages, tmp_path):
    subprocess.run(["dpkg-deb", "--control", str(packages[".deb"]), str(tmp_path)], check=True)
    assert (tmp_path / "conffiles").read_text() == f"{LOGROTATE}\n"
    for script in ("postinst", "postrm"):
        shipped = tmp_path / script
        assert shipped.read_bytes() == (REPO / "packaging" / script).read_bytes()
        assert shipped.stat().st_mode & 0o777 == 0o755


def test_rpm_marks_configuration_licence_and_post_install_step(packages):
    rpm = str(packages[".rpm"])
    flags = dict(line.split(" ", 1)[::-1] for line in
                 run("rpm", "-qp", "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]", rpm).splitlines())
    # c: configuration file, n: noreplace; l: licence.
    assert flags[LOGROTATE] == "cn" and flags[f"{LICENCE_DIR}/copyright"] == "l"
    assert not [path for path, flag in flags.items() if "c" in flag and path != LOGROTATE]
    assert run("rpm", "-qp", "--qf", "%{POSTINPROG}", rpm) == "/bin/sh"
    assert run("rpm", "-qp", "--qf", "%{POSTIN}", rpm).strip("\n") == \
        (REPO / "packaging" / "postinst").read_text().strip("\n")
    # Nothing runs on upgrade or erase: the log stays, as RPM packages keep theirs.
    for script in ("PREIN", "PREUN", "POSTUN", "PRETRANS", "POSTTRANS"):
        assert run("rpm", "-qp", "--qf", f"%{{{script}}}", rpm) == "(none)", script
    # Not relocatable: installed where the paths say.
    assert run("rpm", "-qp", "--qf", "%{PREFIXES}", rpm) == "(none)"
