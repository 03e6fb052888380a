"""bash, zsh and fish completion of the command, each driven through its own shell inside a
simulated platform whose password database and /etc/login.defs the cases choose: the same
options, the same values of --notifyUser, and the same uids (the hosting accounts from UID_MIN
to UID_MAX, not the system accounts) in every shell, for "--id VALUE" and "--id=VALUE" alike."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "scripts"))

import simplatform  # noqa: E402

BASH_FILE = REPO / "docs" / "bash-completion" / "vornel-zeradirerezer"
ZSH_DIR = REPO / "docs" / "zsh-completion"
FISH_FILE = REPO / "docs" / "fish-completion" / "vornel-zeradirerezer.fish"
COMMAND = simplatform.BINARY_NAME

PASSWD = "".join(f"{name}:x:{uid}:{uid}::/home/{name}:/bin/sh\n" for name, uid in [
    ("root", 0), ("daemon", 1), ("svc", 999), ("first", 1000), ("second", 1001), ("big", 60000),
    ("bigger", 60001), ("nobody", 65534)])

# (content of /etc/login.defs, None for none, the uids offered)
LOGIN_DEFS = [
    (None, ["1000", "1001", "60000"]),
    ("# UID_MIN 0\nUID_MIN\t\t 1001\nUID_MAX 60001\n", ["1001", "60000", "60001"]),
    ("UID_MIN 999\n", ["1000", "1001", "60000", "999"]),
    ("UID_MIN many\nUID_MAX\n", ["1000", "1001", "60000"]),
]

LONG_OPTIONS = ["--help", "--id", "--json", "--notifyUser", "--version"]
UIDS = object()  # stands for the uids of the login.defs case
# (command line up to the cursor, what is offered; values without the "--id=" of the word)
LINES = [
    (f"{COMMAND} --", LONG_OPTIONS),
    (f"{COMMAND} -j --no", ["--notifyUser"]),
    (f"{COMMAND} --id ", UIDS),
    (f"{COMMAND} --id=", UIDS),
    (f"{COMMAND} -j --id=100", "1000-prefixed"),
    (f"{COMMAND} --notifyUser ", ["false", "true"]),
    (f"{COMMAND} --notifyUser=", ["false", "true"]),
    (f"{COMMAND} --id 1001 --notifyUser=t", ["true"]),
]


def expected(offered, uids: list[str]) -> list[str]:
    if offered is UIDS:
        return uids
    if offered == "1000-prefixed":
        return [uid for uid in uids if uid.startswith("100")]
    return offered


def value_of(word: str, line: str) -> str:
    """A candidate without the "--option=" that the word under the cursor starts with, and
    without a description."""
    word = word.split("\t")[0]
    last = line.split(" ")[-1]
    if "=" in last and word.startswith(last.split("=")[0] + "="):
        word = word.split("=", 1)[1]
    return word


@pytest.fixture(scope="module")
def platform():
    if os.geteuid() != 0:
        pytest.skip("the simulated platform needs root")
    reason = simplatform.unavailable_reason()
    if reason is not None:
        pytest.skip(f"the simulated hosting platform cannot run here: {reason}")
    with simplatform.Platform() as simulated:
        simulated.write_file("/etc/passwd", PASSWD)
        yield simulated


def with_login_defs(platform, content: str | None) -> None:
    if content is None:
        platform.remove("/etc/login.defs")
    else:
        platform.write_file("/etc/login.defs", content)


def needs(program: str) -> None:
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed")


def bash_words(line: str, equals_breaks: bool) -> list[str]:
    """The words bash hands a completion function: blanks separate words, and "=" is a word of
    its own when it is in COMP_WORDBREAKS (as by default), so that "--id=" ends in the word "="."""
    words = line.split(" ")
    if not equals_breaks:
        return words
    return [part for word in words for part in ([p for p in re.split(r"(=)", word) if p] or [""])]


def complete_bash(platform, lines: list[str], equals_breaks: bool) -> list[list[str]]:
    script = [f"source {BASH_FILE}",
              "complete -p " + COMMAND + " | grep -qx 'complete -F _vornel_zeradirerezer " + COMMAND + "'"
              " || exit 3"]
    for line in lines:
        words = bash_words(line, equals_breaks)
        quoted = " ".join("'" + word + "'" for word in words)
        script.append(f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; COMP_LINE='{line}'; "
                      f"COMP_POINT=${{#COMP_LINE}}; COMPREPLY=(); _vornel_zeradirerezer; "
                      "printf '%s\\n' \"${COMPREPLY[@]}\"; echo '<end>'")
    result = platform.run_program(["/bin/bash", "--norc", "--noprofile", "-c", "\n".join(script)])
    assert result.status == 0 and result.stderr == b"", result
    blocks = result.stdout.decode().split("<end>\n")[:-1]
    return [[word for word in block.split("\n") if word] for block in blocks]


def complete_fish(platform, lines: list[str]) -> list[list[str]]:
    script = [f"source {FISH_FILE}"] + [f"complete -C '{line}'; echo '<end>'" for line in lines]
    home = "/var/tmp/fish-home"
    platform.make_dir(home, mode=0o700)
    env = {"HOME": home, "XDG_CONFIG_HOME": home, "XDG_DATA_HOME": home, "XDG_CACHE_HOME": home}
    result = platform.run_program(["/usr/bin/fish", "--no-config", "-c", "\n".join(script)], env=env)
    assert result.status == 0 and result.stderr == b"", result
    blocks = result.stdout.decode().split("<end>\n")[:-1]
    return [[word for word in block.split("\n") if word] for block in blocks]


def drive_zsh(platform, lines: list[str]) -> list[dict]:
    """For each line, what zsh offered ("offered") and wrote to its terminal ("shown")."""
    result = platform.run_program(["/usr/bin/python3", "-I", "-S", str(HERE / "zsh_driver.py"), str(ZSH_DIR),
                                   "/var/tmp/zsh-capture", *lines])
    assert result.status == 0, result
    return json.loads(result.stdout)


def complete_zsh(platform, lines: list[str]) -> list[list[str]]:
    return [completed["offered"] for completed in drive_zsh(platform, lines)]


SHELLS = {
    "bash": lambda platform, lines: complete_bash(platform, lines, equals_breaks=True),
    "bash without = in COMP_WORDBREAKS": lambda platform, lines: complete_bash(platform, lines, equals_breaks=False),
    "zsh": complete_zsh,
    "fish": complete_fish,
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("login_defs, uids", LOGIN_DEFS, ids=["no login.defs", "UID_MIN and UID_MAX",
                                                             "UID_MIN below the default", "unusable values"])
def test_every_shell_offers_the_same_words(platform, shell, login_defs, uids):
    needs(shell.split()[0])
    with_login_defs(platform, login_defs)
    lines = [line for line, _ in LINES]
    offered = SHELLS[shell](platform, lines)
    assert len(offered) == len(lines), offered
    for (line, wanted), words in zip(LINES, offered):
        assert sorted(value_of(word, line) for word in words) == sorted(expected(wanted, uids)), (line, words)
    if shell == "fish":  # fish shows the login name beside each uid
        uid_words = offered[lines.index(f"{COMMAND} --id ")]
        names = {line.split(":")[2]: line.split(":")[0] for line in PASSWD.splitlines()}
        assert sorted(uid_words) == sorted(f"{uid}\t{names[uid]}" for uid in uids)


def test_bash_keeps_the_option_in_an_unsplit_word(platform):
    """Without "=" in COMP_WORDBREAKS the whole word is replaced, so the candidates carry the
    "--id=" of the word."""
    needs("bash")
    with_login_defs(platform, None)
    assert complete_bash(platform, [f"{COMMAND} --id=10", f"{COMMAND} --bogus="], equals_breaks=False) == [
        ["--id=1000", "--id=1001"], []]


# A login name carrying terminal control sequences (a hand-edited password file, or another
# account source): an OSC that sets the window title, then an SGR that turns the text red.
CONTROLS_NAME = "f\x1b]0;TITLE\x07\x1b[31mred"


def test_zsh_shows_control_characters_of_account_names_visibly(platform):
    """zsh lists each uid with its login name; control characters in a name must reach the
    terminal as visible text, not as the sequences they would start. bash offers only the digits,
    and fish's pager drops such characters."""
    needs("zsh")
    with_login_defs(platform, None)
    platform.write_file("/etc/passwd", PASSWD + f"{CONTROLS_NAME}:x:1002:1002::/home/f:/bin/sh\n")
    try:
        [completed] = drive_zsh(platform, [f"{COMMAND} --id "])
    finally:
        platform.write_file("/etc/passwd", PASSWD)
    assert sorted(completed["offered"]) == ["1000", "1001", "1002", "60000"], completed
    shown = completed["shown"]
    assert "TITLE" in shown, shown  # the name was listed
    assert "\x1b]" not in shown and "\x07" not in shown and "\x1b[31m" not in shown, repr(shown)
    assert "^[]0;TITLE^G^[[31mred" in shown, repr(shown)
