"""Completes command lines in an interactive zsh on a pseudo-terminal and prints, as JSON, for each
line the words that the completion functions offered and what zsh wrote to the terminal while it
completed (bytes as code points 0 to 255).

    zsh_driver.py FPATH_DIR CAPTURE_FILE LINE...

zsh completes only inside its line editor, so the lines are typed into a real interactive shell:
a wrapper around compadd appends every offered word to CAPTURE_FILE, and TAB is bound to a widget
that completes and then prints a marker, so that each line is finished before the next is typed.
"""

import json
import os
import pty
import select
import sys
import time


def drive(fpath_dir: str, lines: list[str], capture: str, timeout: float = 20.0) -> list[dict]:
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"],
                  {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/"),
                   "TERM": "xterm", "LC_ALL": "C.UTF-8"})
    pending = b""

    def read_until(marker: bytes) -> bytes:
        """Waits for the marker; returns what came before it."""
        nonlocal pending
        deadline = time.monotonic() + timeout
        while marker not in pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {marker!r} from zsh; last output {pending[-2000:]!r}")
            if select.select([terminal], [], [], left)[0]:
                try:
                    chunk = os.read(terminal, 65536)
                except OSError:  # EIO: zsh has gone
                    chunk = b""
                if not chunk:
                    raise EOFError(f"zsh ended; last output {pending[-2000:]!r}")
                pending += chunk
        before, _, pending = pending.partition(marker)
        return before

    def send(text: str) -> None:
        os.write(terminal, text.encode())

    # The quoted '' inside the markers keeps the echo of the typed command from matching.
    setup = [
        "PS1='' RPS1='' PS2=''",
        "unsetopt beep",
        f"fpath=({fpath_dir} $fpath)",
        "autoload -Uz compinit && compinit -u -D",
        "zstyle ':completion:*' menu no",
        "zstyle ':completion:*' list-prompt ''",
        "compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"$@\"; return; fi; "
        "local -a hits; builtin compadd -O hits \"$@\"; (( $#hits )) && print -rl -- $hits >>| "
        + capture + "; builtin compadd \"$@\" }",
        "complete-and-mark() { zle complete-word; print -rn -- '<<''completed>>' }",
        "zle -N complete-and-mark && bindkey '^I' complete-and-mark",
        "print '<<''ready>>'",
    ]
    send("".join(command + "\n" for command in setup))
    read_until(b"<<ready>>")
    results = []
    for index, line in enumerate(lines):
        # Nothing more is typed until the completion has finished: zsh completes differently
        # while further keys wait.
        send(line + "\t")
        shown = read_until(b"<<completed>>")
        send(f"\x15print '<<''done{index}>>'\n")  # ^U empties the line first
        # The list of matches is drawn once the widget has returned, after the first marker.
        shown += read_until(f"<<done{index}>>".encode())
        try:
            with open(capture) as file:
                offered = sorted(set(file.read().split()))
            os.unlink(capture)
        except FileNotFoundError:
            offered = []
        results.append({"offered": offered, "shown": shown.decode("latin-1")})
    send("exit\n")
    os.waitpid(pid, 0)
    return results


if __name__ == "__main__":
    json.dump(drive(sys.argv[1], sys.argv[3:], sys.argv[2]), sys.stdout)
