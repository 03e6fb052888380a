"""The release build's build root (scripts/in-buildroot.sh), where the packages are made."""

import subprocess
from pathlib import Path

IN_BUILDROOT = Path(__file__).resolve().parents[2] / "scripts" / "in-buildroot.sh"


def in_buildroot(command: list[str], binds: list[Path], **options) -> subprocess.CompletedProcess:
    """Runs a packing or building command inside the build root, as the packages are made, with
    each directory of binds reachable at its own path."""
    bound = [argument for path in binds for argument in ("--bind", str(path))]
    return subprocess.run([str(IN_BUILDROOT), *bound, *command], **options)
