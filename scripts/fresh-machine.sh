#!/usr/bin/env bash
# Usage: fresh-machine.sh SUITE COMMAND
# Runs the shell command COMMAND as root on a fresh Debian machine of SUITE (bookworm, trixie, sid,
# ...) in a new clone of this repository's checked-out commit, as a newcomer would on a machine
# just installed: the proof that the README's set-up commands work there, for example
#   scripts/fresh-machine.sh trixie 'bash scripts/test.sh'
#
# The machine is a minbase debootstrap of SUITE plus git (signatures checked against Debian's
# archive keyring; made once and kept as scripts/trees/cache.sh says, in a folder machine-SUITE-KEY),
# with apt sources as an installed system has them: the release with its updates and security
# archives, unstable alone. The mirror's copy of unstable can be older than its Release file's
# Valid-Until allows, so apt there, and only there, is told to accept that. Each run enters the
# tree through scripts/trees/enter-tree.sh (pivot_root in a private mount namespace; /proc, /sys, /dev,
# /dev/pts, a tmpfs on /tmp) with an overlay whose upper layer is a new directory under
# RODERERU_MACHINE_SCRATCH (default /var/tmp): the tree itself stays fresh, and the upper layer
# (everything the run installed, built and cached) is removed afterwards. The clone is made from
# a bare copy of the checked-out commit, bound inside, into /root/vornel-zeradirerezer. The machine
# runs in a PID namespace of its own: when the script is stopped (SIGTERM, SIGINT, SIGHUP), every
# process of the machine is ended before its upper layer is removed. Needs root.
set -euo pipefail
# The machine is made in a command substitution, where bash would otherwise drop set -e: a failed
# step (or an interrupted debootstrap that exits with a status) must not let it be marked made.
shopt -s inherit_errexit

if [ $# -ne 2 ] || ! [[ $1 =~ ^[a-z]+$ ]]; then
    echo "usage: fresh-machine.sh SUITE COMMAND" >&2
    exit 2
fi
suite=$1
command=$2
mirror=http://deb.debian.org/debian
security_mirror=http://deb.debian.org/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)

make_machine() {
    # shellcheck source=scripts/trees/cache.sh
    . "$here/trees/cache.sh"
    cache_open machine "machine-$suite" "machine-$suite" ""
    local root=$cache_out
    local missing=()
    command -v debootstrap >/dev/null || missing+=(debootstrap)
    [ -r "$keyring" ] || missing+=(debian-archive-keyring)
    if [ ${#missing[@]} -gt 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    local script=$suite
    [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=sid
    echo "fresh-machine: bootstrapping Debian $suite into $root" >&2
    debootstrap --variant=minbase --include=git --keyring "$keyring" --force-check-gpg \
        "$suite" "$root.tmp" "$mirror" "/usr/share/debootstrap/scripts/$script" >&2
    rm -f "$root.tmp/etc/apt/sources.list"
    if [ "$suite" = sid ]; then
        printf 'Types: deb\nURIs: %s\nSuites: sid\nComponents: main\nSigned-By: %s\n' \
            "$mirror" /usr/share/keyrings/debian-archive-keyring.gpg >"$root.tmp/etc/apt/sources.list.d/debian.sources"
        echo 'Acquire::Check-Valid-Until "false";' >"$root.tmp/etc/apt/apt.conf.d/99mirror-valid-until"
    else
        printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n\n' \
            "$mirror" "$suite" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg \
            >"$root.tmp/etc/apt/sources.list.d/debian.sources"
        printf 'Types: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: %s\n' \
            "$security_mirror" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg \
            >>"$root.tmp/etc/apt/sources.list.d/debian.sources"
    fi
    echo "fresh-$suite" >"$root.tmp/etc/hostname"
    rm -rf "$root.tmp/var/cache/apt/archives/"*.deb
    cache_close
}
machine=$(make_machine)

scratch=$(mktemp -d "${RODERERU_MACHINE_SCRATCH:-/var/tmp}/fresh-machine.XXXXXX")
machine_pid=
# end_machine (on exit): kills the first process of the machine's PID namespace, with which the
# kernel ends every other one, and waits for them all; then removes the scratch directory.
# shellcheck disable=SC2317
end_machine() {
    if [ -n "$machine_pid" ]; then
        local first=()
        read -r -a first 2>/dev/null <"/proc/$machine_pid/task/$machine_pid/children" || true
        [ ${#first[@]} -eq 0 ] || kill -KILL "${first[@]}" 2>/dev/null || true
        wait "$machine_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap end_machine EXIT
trap 'echo "fresh-machine: stopped" >&2; exit 143' TERM
trap 'echo "fresh-machine: stopped" >&2; exit 130' INT
trap 'echo "fresh-machine: stopped" >&2; exit 129' HUP
mkdir -p "$scratch/origin"
# The repository as it is committed: a bare clone whose main is the checked-out commit.
git clone -q --bare --no-local "$repo" "$scratch/origin/repo.git"
git -C "$scratch/origin/repo.git" update-ref refs/heads/main "$(git -C "$repo" rev-parse HEAD)"
git -C "$scratch/origin/repo.git" symbolic-ref HEAD refs/heads/main
echo "fresh-machine: Debian $suite ($(cat "$machine/etc/debian_version")), commit $(git -C "$repo" rev-parse --short HEAD): $command" >&2
# In the background, so that a signal to the script is acted on at once, with the script's
# standard input; --kill-child ends the machine too where unshare itself is killed.
unshare --pid --fork --kill-child -- "$here/trees/enter-tree.sh" --bind "$scratch/origin" --upper "$scratch/machine" \
    "$machine" bash -c '
    set -e
    git clone -q "$1/repo.git" /root/vornel-zeradirerezer
    cd /root/vornel-zeradirerezer
    eval "$2"' fresh-machine "$scratch/origin" "$command" <&0 &
machine_pid=$!
status=0
wait "$machine_pid" || status=$?
machine_pid=
echo "fresh-machine: exit status $status" >&2
exit "$status"
