#!/usr/bin/env bash
# Prints the path of the release build's build root, making it first if needed: a Debian 12
# (bookworm) root file system holding the compiler, its static C++ runtime, CMake, Ninja, the
# packaging tools and the headers of ICU, nlohmann-json and GoogleTest that the release build uses.
# The release preset is configured, built and packed inside it (scripts/in-buildroot.sh), so that
# what it makes does not depend on the host's compiler or libraries: the same sources give the
# same command and packages on every host. Inside it, scripts/sysroot.sh makes the Debian 11 tree
# that the command is compiled against and scripts/icu.sh builds ICU's common library from
# bookworm's source.
#
# The tree is a minbase debootstrap of bookworm, every package checked against Debian's archive
# keyring, to which apt inside it (with the archive's signatures checked again) adds the build's
# packages from bookworm and its security updates. It is made once and kept as scripts/cache.sh
# says; running the script again with the tree in place only prints its path. Needs root the first
# time.
set -euo pipefail

suite=bookworm
mirror=http://deb.debian.org/debian
security_mirror=http://deb.debian.org/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages=(
    # Compiling and linking (g++ 12 with its static libstdc++), the build and the unit tests.
    g++ make cmake ninja-build pkg-config libicu-dev nlohmann-json3-dev libgtest-dev libgmock-dev
    # The build's scripts: the Debian 11 tree and ICU's source (debootstrap, apt, dpkg-source),
    # the changelog writer (python3), the packages' time (git).
    debootstrap debian-archive-keyring dpkg-dev python3 git
    # Packing: dpkg-shlibdeps (dpkg-dev) and file, through which CPack finds what it gives
    # dpkg-shlibdeps, for the .deb; rpmbuild for the .rpm.
    file rpm
)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/cache.sh
. "$here/cache.sh"
cache_open buildroot "buildroot-$suite" buildroot ""
root=$cache_out

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -r "$keyring" ] || missing+=(debian-archive-keyring)
if [ ${#missing[@]} -gt 0 ]; then
    echo "buildroot: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

started=$SECONDS
echo "buildroot: bootstrapping Debian $suite into $root" >&2
debootstrap --variant=minbase --keyring "$keyring" --force-check-gpg "$suite" "$root.tmp" "$mirror" >&2
{
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    echo "deb $security_mirror $suite-security main"
} >"$root.tmp/etc/apt/sources.list"
echo "buildroot: installing ${packages[*]}" >&2
"$here/enter-tree.sh" "$root.tmp" sh -c '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    apt-get clean' sh "${packages[@]}" >&2
echo "buildroot: made in $((SECONDS - started)) s" >&2
cache_close
