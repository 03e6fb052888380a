"""What the tests with a preloaded exec and open hook share (tests/support/exec_open_hook.c):
where the hook lies in the simulated system, how it is installed, and what an instrumented build
needs to run behind it."""

from __future__ import annotations

import os
from pathlib import Path

import expect

# Inside the simulated system: the library under the overlaid /usr, its settings and the list of
# preloaded libraries under the overlaid /etc, its records under the overlaid /var.
HOOK_LIBRARY = "/usr/lib/exec-open-hook/exec_open_hook.so"
HOOK_SETTINGS = "/etc/exec_open_hook.conf"
HOOK_RECORDS = "/var/log/exec-open-hook"
PRELOAD_LIST = "/etc/ld.so.preload"


def install_hook(platform, library: Path, settings: str) -> None:
    """Preloads the hook into every program of the simulated system, with these settings (its
    first line "FRAME RECORD-PATH", then any further lines) and an empty record file that every
    program may write."""
    platform.write_file(HOOK_LIBRARY, library.read_bytes())
    platform.write_file(HOOK_SETTINGS, settings)
    platform.write_file(HOOK_RECORDS, b"", mode=0o666)
    platform.write_file(PRELOAD_LIST, HOOK_LIBRARY + "\n")


def run_env(binary: str) -> dict[str, str]:
    """The environment that the command needs behind the hook. An instrumented build's runtime
    insists on being the first library that the loader maps and stops the command at once
    otherwise ("ASan runtime does not come first in initial library list"), but
    /etc/ld.so.preload comes before every library the command needs itself. Told not to check the
    order, the instrumented command runs behind the hook like the plain one."""
    if not expect.instrumented(binary):
        return {}
    return {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                   "verify_asan_link_order=0"]))}
