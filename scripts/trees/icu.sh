#!/usr/bin/env bash
# Usage: icu.sh SYSROOT
# Prints the directory holding libicuuc.a, ICU's common library built against the Debian 11 tree
# SYSROOT (scripts/trees/sysroot.sh), making it first if needed. The release build links it into the
# command in place of the host's archive, which was built against the host's newer C library
# (its putil object refers to log and pow of glibc 2.29) and with plugin loading (dlopen).
#
# Runs inside the build root (scripts/trees/buildroot.sh), whose compiler builds it. The source is
# Debian's own source package of exactly the ICU version whose headers the build uses (the build
# root's libicu-dev), fetched with apt from the same Debian archive as the tree (and its security
# archive), with an apt configuration, source list and state of our own: the host's apt settings
# neither apply (they might allow unsigned sources) nor change. Only the stub data and the common library are built, without plugin loading; ICU
# compiles every function in a section of its own, so the linker's --gc-sections keeps only what
# the command calls.
#
# The build is made once and kept as scripts/trees/cache.sh says, beside the tree, in a folder named by
# the ICU version and a key that covers the names of the tree and the build root too. Needs root the first time.
set -euo pipefail

sysroot=${1:?usage: icu.sh SYSROOT}
mirror=http://deb.debian.org/debian
suite=bookworm
# An ICU from a security update has its source only there.
security_mirror=http://deb.debian.org/debian-security

version=$(dpkg-query -W -f='${Version}' libicu-dev)
# shellcheck source=scripts/trees/cache.sh
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
cache_open icu "icu-$version" icu /lib "$(basename "$sysroot") ${RODERERU_BUILDROOT:-}"
out=$cache_out

for tool in dpkg-source make; do
    if ! command -v "$tool" >/dev/null; then
        echo "icu: installing dpkg-dev (dpkg-source, make)" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends dpkg-dev make >/dev/null
        break
    fi
done

mkdir -p "$out.tmp"/{apt,source,lib}
echo "icu: building ICU $version's common library into $out" >&2

# apt with a configuration, source list and state of its own (scripts/trees/apt-isolated.sh).
apt_isolated=("$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/apt-isolated.sh" "$out.tmp/apt")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
    echo "deb-src [signed-by=$keyring] $mirror $suite main"
    echo "deb-src [signed-by=$keyring] $security_mirror $suite-security main"
} >"$out.tmp/apt/sources.list"
"${apt_isolated[@]}" update >&2
(cd "$out.tmp/source" && "${apt_isolated[@]}" source --download-only "icu=$version" >&2)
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

cache_close
