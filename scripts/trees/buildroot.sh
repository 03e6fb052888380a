#!/usr/bin/env bash
# Usage: buildroot.sh
#        buildroot.sh --archive-state [LISTS]
# Prints the path of the release build's build root, making it first if needed: a Debian 12
# (bookworm) root file system holding the compiler, its static C++ runtime, CMake, Ninja, the
# packaging tools and the headers of ICU, nlohmann-json and GoogleTest that the release build uses.
# The release preset is configured, built and packed inside it (scripts/trees/in-buildroot.sh), so that
# what it makes does not depend on the host's compiler or libraries: the same sources and the same
# state of Debian's archive give the same command and packages on every host. Inside it,
# scripts/trees/sysroot.sh makes the Debian 11 tree that the command is compiled against and
# scripts/trees/icu.sh builds ICU's common library from bookworm's source.
#
# The tree is a minbase debootstrap of bookworm, every package checked against Debian's archive
# keyring, to which apt inside it (with the archive's signatures checked again) adds the build's
# packages from bookworm, its updates and its security updates. It is made once and kept as
# scripts/trees/cache.sh says, in a folder named by the state of the archive's indexes as well as by the
# scripts: where the archive has moved on since the tree was made, a new one is made. Running the
# script again with the tree in place only prints its path. Needs root the first time.
#
# The archive's state, which --archive-state prints, is a line per suite (bookworm,
# bookworm-updates, bookworm-security): its name, the Date of its Release file and the SHA-256 of
# its index of main packages for this architecture, as the signed text of its InRelease file says
# them (gpgv, Debian's archive keyring). The three indexes are what apt chooses the tree's
# packages from, so a tree made from one state holds the same packages, of the same versions,
# wherever it is made. Without LISTS the InRelease files are fetched from the archive (and must not
# be past their Valid-Until); with LISTS, those that apt fetched into a tree's var/lib/apt/lists are
# read. Where the archive cannot be reached, the state printed is empty.
#
# The state is taken from RODERERU_ARCHIVE_STATE where that is set (scripts/test.sh looks it up
# once for all the builds of a run), and looked up otherwise. Where it is empty, because the
# archive could not be reached, the newest tree that these scripts made serves, and the script
# says which. Each tree keeps the state that apt saw when it was made in
# /etc/buildroot-archive-state; the packaging step records it with the tree's package set
# (packaging/buildinfo.cmake).
set -euo pipefail
shopt -s inherit_errexit

suite=bookworm
mirror=http://deb.debian.org/debian
security_mirror=http://deb.debian.org/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# Each suite of the tree's apt sources: the archive's URL and the suite's name.
suites=("$mirror $suite" "$mirror $suite-updates" "$security_mirror $suite-security")
state_file=etc/buildroot-archive-state
packages=(
    # Compiling and linking (g++ 12 with its static libstdc++), the build and the unit tests.
    g++ make cmake ninja-build pkg-config libicu-dev nlohmann-json3-dev libgtest-dev libgmock-dev
    # The build's scripts: the Debian 11 tree and ICU's source (debootstrap, apt, dpkg-source),
    # the changelog writer (python3), the packages' time (git).
    debootstrap debian-archive-keyring dpkg-dev python3 git
    # Packing: dpkg-shlibdeps (dpkg-dev) and file, through which CPack finds what it gives
    # dpkg-shlibdeps, for the .deb; rpmbuild for the .rpm.
    file rpm
    # The compiler cache that scripts/test.sh gives the release build.
    ccache
)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/trees/cache.sh
. "$here/cache.sh"

# needs PROGRAM PACKAGE...: installs the PACKAGEs (as root) where PROGRAM or the keyring is missing.
needs() {
    command -v "$1" >/dev/null && [ -r "$keyring" ] && return
    shift
    echo "buildroot: installing $*" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# list_file DIR URL SUITE: the InRelease file of SUITE at URL, as apt names it in its lists in DIR.
list_file() {
    local url=${2#*://}
    echo "$1/${url//\//_}_dists_${3}_InRelease"
}

# signed_text FILE: prints the signed text of the InRelease file FILE, which must carry a good
# signature by a key of Debian's archive keyring that has neither expired nor been revoked.
signed_text() {
    local text status
    text=$(mktemp)
    status=$(gpgv --status-fd 1 --keyring "$keyring" --output "$text" "$1" 2>/dev/null) || status=
    if grep -q '^\[GNUPG:\] GOODSIG ' <<<"$status"; then
        cat "$text"
        rm -f "$text"
    else
        rm -f "$text"
        return 1
    fi
}

# state_of DIR [fresh]: prints the archive's state from the InRelease files in DIR, named as apt
# names them in its lists, or nothing where one of them fails. With "fresh", a file past its
# Valid-Until fails.
state_of() {
    local dir=$1 check=${2:-} arch source url name file signed date valid digest state=
    arch=$(dpkg --print-architecture)
    for source in "${suites[@]}"; do
        read -r url name <<<"$source"
        file=$(list_file "$dir" "$url" "$name")
        if ! signed=$(signed_text "$file"); then
            echo "buildroot: $file is missing or has no good signature of Debian's archive keyring" >&2
            return 1
        fi
        date=$(sed -n 's/^Date: //p' <<<"$signed")
        valid=$(sed -n 's/^Valid-Until: //p' <<<"$signed")
        digest=$(awk -v want="main/binary-$arch/Packages" \
            '/^[^ ]/ { section = $1 } section == "SHA256:" && $3 == want { print $1 }' <<<"$signed")
        if [ -z "$date" ] || ! date=$(date -u -d "$date" +%Y-%m-%dT%H:%M:%SZ 2>/dev/null) ||
            ! [[ $digest =~ ^[0-9a-f]{64}$ ]]; then
            echo "buildroot: $file has no Date or no SHA-256 of main/binary-$arch/Packages" >&2
            return 1
        fi
        if [ "$check" = fresh ] && [ -n "$valid" ] &&
            ! { valid=$(date -d "$valid" +%s 2>/dev/null) && [ "$valid" -ge "$(date +%s)" ]; }; then
            echo "buildroot: $file is past its Valid-Until: the archive's mirror is out of date" >&2
            return 1
        fi
        state+="$name $date $digest"$'\n'
    done
    printf '%s' "$state"
}

# indexes STATE: the part of the archive's state that decides the packages, each suite's name and
# index digest (a Release file can be signed again, with a new Date, for an index that is the same).
indexes() {
    awk '{ print $1, $3 }' <<<"$1"
}

# archive_state: fetches the suites' InRelease files and prints the state they give; prints
# nothing, with a warning, where the archive cannot be reached.
archive_state() {
    local dir source url name status=0
    needs gpgv gpgv debian-archive-keyring
    dir=$(mktemp -d)
    for source in "${suites[@]}"; do
        read -r url name <<<"$source"
        if ! /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$url/dists/$name/InRelease" \
            "$(list_file "$dir" "$url" "$name")" >"$dir/download.log" 2>&1; then
            echo "buildroot: warning: the state of Debian's archive is unknown: $url/dists/$name/InRelease" \
                "could not be fetched ($(grep -m1 '^E:' "$dir/download.log" || tail -n1 "$dir/download.log"))" >&2
            rm -rf "$dir"
            return 0
        fi
    done
    state_of "$dir" fresh || status=$?
    rm -rf "$dir"
    return "$status"
}

if [ "${1:-}" = --archive-state ]; then
    if [ $# -gt 1 ]; then
        state_of "$2"
    else
        archive_state
    fi
    exit
fi

if [ -z "${RODERERU_ARCHIVE_STATE+set}" ]; then
    RODERERU_ARCHIVE_STATE=$(archive_state)
fi
if [ -z "$RODERERU_ARCHIVE_STATE" ]; then
    # Without the archive's state, the newest tree made by these scripts, whatever its state.
    newest=
    for complete in "$cache_dir/buildroot-$suite-"*"-$(cache_key)/.complete"; do
        if [ -e "$complete" ] && { [ -z "$newest" ] || [ "$complete" -nt "$newest/.complete" ]; }; then
            newest=${complete%/.complete}
        fi
    done
    if [ -z "$newest" ]; then
        echo "buildroot: the state of Debian's archive is unknown and no build root was made before" >&2
        exit 1
    fi
    echo "buildroot: warning: the state of Debian's archive is unknown; using the newest build root," \
        "$newest, made from: $(paste -sd, "$newest/$state_file")" >&2
    echo "$newest"
    exit 0
fi
cache_open buildroot "buildroot-$suite-$(indexes "$RODERERU_ARCHIVE_STATE" | sha256sum | cut -c1-16)" buildroot ""
root=$cache_out
needs gpgv gpgv debian-archive-keyring
needs debootstrap debootstrap debian-archive-keyring

started=$SECONDS
echo "buildroot: bootstrapping Debian $suite into $root" >&2
debootstrap --variant=minbase --keyring "$keyring" --force-check-gpg "$suite" "$root.tmp" "$mirror" >&2
for source in "${suites[@]}"; do
    echo "deb $source main"
done >"$root.tmp/etc/apt/sources.list"
echo "buildroot: installing ${packages[*]}" >&2
"$here/enter-tree.sh" "$root.tmp" sh -c '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    apt-get clean' sh "${packages[@]}" >&2
# The state that apt chose the packages from; the archive may have moved on since it was looked up.
state_of "$root.tmp/var/lib/apt/lists" >"$root.tmp/$state_file"
if [ "$(indexes "$(cat "$root.tmp/$state_file")")" != "$(indexes "$RODERERU_ARCHIVE_STATE")" ]; then
    echo "buildroot: warning: the archive changed while the build root was made; it holds the state" \
        "$(paste -sd, "$root.tmp/$state_file")" >&2
fi
echo "buildroot: made in $((SECONDS - started)) s" >&2
cache_close
