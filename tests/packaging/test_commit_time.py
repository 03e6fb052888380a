"""The time in the packages is that of the last commit of the source tree packed, read by cpack
(run by root inside the build root) whoever owns the clone; where git cannot read it, cpack fails
with git's own words."""

import dataclasses
import io
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from buildroot_support import in_buildroot

REPO = Path(__file__).resolve().parents[2]
# A commit time of the clone's own, unlike any of the project's.
COMMIT_TIME = 1700000000
OTHER_OWNER = 4321


def git(*arguments: str, **options) -> None:
    subprocess.run(["git", *arguments], check=True, capture_output=True, **options)


def clone_with_a_commit_of_its_own(destination: Path) -> None:
    """A clone of this repository (its objects copied, not linked, so that giving them another
    owner leaves ours alone) with one more commit, made at COMMIT_TIME."""
    git("clone", "-q", "--no-hardlinks", str(REPO), str(destination))
    stamp = f"@{COMMIT_TIME} +0000"
    git("-C", str(destination), "-c", "user.name=Packer", "-c", "user.email=packer@example.invalid",
        "commit", "-q", "--allow-empty", "-m", "a commit of the clone's own",
        env=dict(os.environ, GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp))


def given_to(owner: int):
    def make(destination: Path) -> None:
        clone_with_a_commit_of_its_own(destination)
        subprocess.run(["chown", "-R", f"{owner}:{owner}", str(destination)], check=True)
    return make


def empty_repository(destination: Path) -> None:
    git("init", "-q", str(destination))


@dataclasses.dataclass(frozen=True)
class Source:
    name: str
    make: object  # makes the source tree at the path it is given
    failure: str | None  # what git says where it cannot read the time; None: the packages are made


SOURCES = [
    Source("roots-clone", clone_with_a_commit_of_its_own, None),
    Source("clone-of-another-user", given_to(OTHER_OWNER), None),
    Source("no-repository", lambda destination: destination.mkdir(), "fatal: not a git repository"),
    Source("repository-without-commits", empty_repository, "does not have any commits yet"),
]


def data_times(deb: Path) -> set[int]:
    """The time of each entry of the .deb's file tree."""
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as archive:
        return {int(member.mtime) for member in archive.getmembers()}


@pytest.mark.parametrize("source", SOURCES, ids=[source.name for source in SOURCES])
def test_cpack_reads_the_commit_time_of_any_clone_or_shows_why_not(request, tmp_path, source):
    build_dir = Path(request.config.getoption("--build-dir"))
    tree, out = tmp_path / "source", tmp_path / "packages"
    out.mkdir()
    source.make(tree)
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    packed = in_buildroot(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-G", "DEB",
                           "-D", f"CPACK_RODERERU_SOURCE_DIR={tree}", "-B", str(out)],
                          [build_dir, tmp_path], capture_output=True, text=True, env=environment)
    # cmake breaks the lines of its messages at blanks.
    output = " ".join((packed.stdout + packed.stderr).split())
    if source.failure is None:
        assert packed.returncode == 0, output
        [deb] = out.glob("*.deb")
        assert data_times(deb) == {COMMIT_TIME}
    else:
        assert packed.returncode != 0, output
        assert f"cannot read the time of the last commit of {tree}" in output, output
        assert source.failure in output, output
        assert not list(out.glob("*.deb"))
