import subprocess
from pathlib import Path

import pytest
from buildroot_support import pack


def pytest_addoption(parser):
    parser.addoption("--build-dir", required=True, help="a configured and built release build directory")
    parser.addoption("--userland", default=None,
                     help="the Debian 11 root file system the release build was made against")
    parser.addoption("--old-kernel", default=None,
                     help="the old_kernel launcher of the build (tests/support), for the runs on a simulated Linux 3.10")
    parser.addoption("--glibc217", default=None,
                     help="directory of a glibc 2.17 runtime (scripts/trees/glibc217.sh), for the runs on it")
    parser.addoption("--glibc217-missing", default=None,
                     help="why no glibc 2.17 runtime is given; its tests skip with this reason")


@pytest.fixture(scope="session")
def packages(request, tmp_path_factory) -> dict[str, Path]:
    """The .deb and the .rpm that CPack makes from the build, by file suffix."""
    out = tmp_path_factory.mktemp("packages")
    found = pack(Path(request.config.getoption("--build-dir")), out)
    assert set(found) == {".deb", ".rpm"}, sorted(out.iterdir())
    return found


@pytest.fixture(scope="session")
def unpacked(packages, tmp_path_factory) -> dict[str, Path]:
    """The file tree that each package installs, by file suffix."""
    trees = {}
    deb = tmp_path_factory.mktemp("deb")
    subprocess.run(["dpkg-deb", "-x", str(packages[".deb"]), str(deb)], check=True)
    trees[".deb"] = deb
    rpm = tmp_path_factory.mktemp("rpm")
    archive = subprocess.run(["rpm2cpio", str(packages[".rpm"])], check=True, capture_output=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=archive, cwd=rpm, check=True)
    trees[".rpm"] = rpm
    return trees


@pytest.fixture(scope="session")
def userland(request) -> Path:
    root = request.config.getoption("--userland")
    if not root:
        pytest.skip("the build was not made against the Debian 11 tree (the release preset is)")
    return Path(root)
