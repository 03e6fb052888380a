#!/usr/bin/env bash
# Usage: icu.sh SYSROOT
# Prints the directory holding libicuuc.a, ICU's common library built against the Debian 11 tree
# SYSROOT (scripts/sysroot.sh), making it first if needed. The release build links it into the
# command in place of the host's archive, which was built against the host's newer C library
# (its putil object refers to log and pow of glibc 2.29) and with plugin loading (dlopen).
#
# The source is Debian's own source package of exactly the ICU version whose headers the build
# uses (libicu-dev), fetched with apt from the same Debian archive as the tree (and its security
# archive), through a source list and state of our own so that the host's apt configuration is
# left alone. Only the stub data and the common library are built, without plugin loading; ICU
# compiles every function in a section of its own, so the linker's --gc-sections keeps only what
# the command calls.
#
# The build is made once and kept under the cache directory (RODERERU_SYSROOT_CACHE, default
# /var/cache/vornel-zeradirerezer-sysroot) beside the tree, in a folder named by the ICU version
# and a hash of this script and the tree's name; older ones are removed. Needs root the first time.
set -euo pipefail

sysroot=${1:?usage: icu.sh SYSROOT}
mirror=http://deb.debian.org/debian
suite=bookworm
# An ICU from a security update has its source only there.
security_mirror=http://deb.debian.org/debian-security

version=$(dpkg-query -W -f='${Version}' libicu-dev)
cache=${RODERERU_SYSROOT_CACHE:-/var/cache/vornel-zeradirerezer-sysroot}
key=$( (cat "${BASH_SOURCE[0]}"; basename "$sysroot") | sha256sum | cut -c1-16)
out=$cache/icu-$version-$key

if [ -e "$out/.complete" ]; then
    echo "$out/lib"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "icu: $out is missing; run as root to build it" >&2
    exit 1
fi
for tool in dpkg-source make; do
    if ! command -v "$tool" >/dev/null; then
        echo "icu: installing dpkg-dev (dpkg-source, make)" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends dpkg-dev make >/dev/null
        break
    fi
done

mkdir -p "$cache"
# One builder at a time; a second caller waits and then finds the build complete.
exec 9>"$cache/.icu-lock"
flock 9
if [ ! -e "$out/.complete" ]; then
    rm -rf "$out" "$out.tmp"
    mkdir -p "$out.tmp"/{apt/lists/partial,apt/cache/archives/partial,source,lib}
    echo "icu: building ICU $version's common library into $out" >&2

    apt_options=(
        -q -o Dir::Etc::SourceList="$out.tmp/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$out.tmp/apt/lists" -o Dir::Cache="$out.tmp/apt/cache"
        -o APT::Sandbox::User=root
    )
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "deb-src [signed-by=$keyring] $mirror $suite main"
        echo "deb-src [signed-by=$keyring] $security_mirror $suite-security main"
    } >"$out.tmp/apt/sources.list"
    apt-get "${apt_options[@]}" update >&2
    (cd "$out.tmp/source" && apt-get "${apt_options[@]}" source --download-only "icu=$version" >&2)
    dsc=$(find "$out.tmp/source" -maxdepth 1 -name 'icu_*.dsc')
    dpkg-source -x "$dsc" "$out.tmp/source/icu" >&2
    src=$out.tmp/source/icu/source

    # The command compiles against the host's headers: they must be the ones this source builds.
    for header in "$src"/common/unicode/*.h; do
        if ! cmp -s "$header" "/usr/include/unicode/${header##*/}"; then
            echo "icu: ${header##*/} differs from /usr/include/unicode: not the installed ICU's source" >&2
            exit 1
        fi
    done

    # Position-independent (the command is a PIE) and hardened like Debian's own build. The build
    # path is mapped away so that a rebuild gives the same archive.
    flags="--sysroot=$sysroot -O2 -fPIC -fstack-protector-strong -fstack-clash-protection"
    flags+=" -fcf-protection -ffile-prefix-map=$src/="
    (
        cd "$src"
        mkdir -p lib # made by the top-level make, which is not run
        CC=gcc CXX=g++ CPPFLAGS="-D_FORTIFY_SOURCE=2" CFLAGS="$flags" CXXFLAGS="$flags" \
            LDFLAGS="--sysroot=$sysroot -B$sysroot/usr/lib/x86_64-linux-gnu" \
            ./configure --enable-static --disable-shared --disable-dyload --disable-extras \
            --disable-icuio --disable-layoutex --disable-tools --disable-tests --disable-samples \
            --disable-icu-config >&2
        make -j"$(nproc)" -C stubdata >&2
        make -j"$(nproc)" -C common >&2
    )
    cp "$src/lib/libicuuc.a" "$out.tmp/lib/"
    rm -rf "$out.tmp/source" "$out.tmp/apt"

    touch "$out.tmp/.complete"
    mv "$out.tmp" "$out"
fi
# Builds made by earlier versions of this script, or for other trees, are no longer used.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name "icu-*" ! -path "$out" -exec rm -rf {} +
echo "$out/lib"
