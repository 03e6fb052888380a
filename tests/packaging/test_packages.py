"""The .deb and the .rpm that CPack makes from a release build hold exactly the files we ship."""

import subprocess

SHIPPED = {
    "/usr/bin/vornel-zeradirerezer",
    "/usr/share/bash-completion/completions/vornel-zeradirerezer",
    "/usr/share/doc/vornel-zeradirerezer/README.md",
    "/usr/share/doc/vornel-zeradirerezer/answer.schema.json",
    "/usr/share/man/man1/vornel-zeradirerezer.1",
    "/usr/share/zsh/vendor-completions/_vornel-zeradirerezer",
    "/usr/share/fish/vendor_completions.d/vornel-zeradirerezer.fish",
}


def test_deb_holds_the_shipped_files(packages):
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(packages[".deb"])], check=True,
                             capture_output=True).stdout
    names = subprocess.run(["tar", "-t", "--no-recursion"], input=listing, check=True,
                           capture_output=True).stdout.decode().split()
    files = {name.removeprefix(".") for name in names if not name.endswith("/")}
    assert files == SHIPPED


def test_deb_metadata(packages):
    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "--field", str(packages[".deb"]), name], check=True,
                              capture_output=True, text=True).stdout.strip()

    assert field("Package") == "vornel-zeradirerezer"
    assert field("Version") == "3.0.0"
    # Run-time libraries are found from the binary, not listed by hand: the C library only, since
    # the C++ runtime and ICU are linked into the command.
    assert "libc6" in field("Depends")
    assert "libicu" not in field("Depends") and "libstdc++" not in field("Depends")


def test_rpm_holds_the_shipped_files(packages):
    names = subprocess.run(["rpm", "-qlp", str(packages[".rpm"])], check=True, capture_output=True,
                           text=True).stdout.split()
    # rpmbuild adds the build-id links of the binary; everything else is ours.
    files = {name for name in names if not name.startswith("/usr/lib/.build-id")}
    directories = {"/usr/share/doc/vornel-zeradirerezer"}
    assert files == SHIPPED | directories


def test_installed_binary_is_executable_by_everybody(packages):
    listing = subprocess.run(["dpkg-deb", "-c", str(packages[".deb"])], check=True, capture_output=True,
                             text=True).stdout
    modes = {line.split()[-1].removeprefix("."): line.split()[0] for line in listing.splitlines()}
    assert modes["/usr/bin/vornel-zeradirerezer"] == "-rwxr-xr-x"
    assert modes["/usr/share/man/man1/vornel-zeradirerezer.1"] == "-rw-r--r--"
