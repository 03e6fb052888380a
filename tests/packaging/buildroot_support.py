"""The release build's build root (scripts/trees/in-buildroot.sh), where the packages are made."""

import subprocess
from pathlib import Path

IN_BUILDROOT = Path(__file__).resolve().parents[2] / "scripts" / "trees" / "in-buildroot.sh"


def in_buildroot(command: list[str], binds: list[Path], **options) -> subprocess.CompletedProcess:
    """Runs a packing or building command inside the build root, as the packages are made, with
    each directory of binds reachable at its own path."""
    bound = [argument for path in binds for argument in ("--bind", str(path))]
    return subprocess.run([str(IN_BUILDROOT), *bound, *command], **options)


def pack(build_dir: Path, out: Path, *arguments: str, **options) -> dict[str, Path]:
    """The packages that cpack makes of the release build in build_dir, inside the build root, in
    out, by file suffix; arguments go to cpack, options to subprocess.run."""
    in_buildroot(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out), *arguments],
                 [build_dir, out], check=True, stdout=subprocess.DEVNULL, **options)
    return {path.suffix: path for path in out.iterdir() if path.suffix in (".deb", ".rpm")}
