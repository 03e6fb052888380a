#!/usr/bin/env bash
# Usage: enter-tree.sh [--bind DIR]... [--upper DIR | --volatile] TREE COMMAND [ARGUMENT]...
# Runs COMMAND as root inside the Debian root file system TREE, entered as a machine of its own
# would be: a private mount namespace in which TREE is mounted and made the root with pivot_root,
# so that / is a mount point and nothing of the host's file systems stays reachable, with a new
# /proc, /sys, the host's /dev (and /dev/pts), a tmpfs on /tmp and the host's name servers. Each
# --bind DIR shows the host's DIR at the same path inside, writable. The environment is a clean one:
# PATH, HOME=/root, LANG=C.UTF-8, and of the caller's only TERM, CI, SOURCE_DATE_EPOCH and the
# RODERERU_* settings. COMMAND starts in the caller's working directory where that is inside a
# bound directory, otherwise in /.
#
# Without --upper or --volatile, TREE itself is the root, and what COMMAND writes outside /tmp and
# the bound directories stays in it. With --upper DIR, TREE is the lower layer of an overlay whose
# upper layer is DIR: TREE stays as it was, and DIR holds everything that COMMAND changes. With
# --volatile, TREE is the read-only lower layer of an overlay whose upper layer is a tmpfs of the
# mount namespace: what COMMAND changes outside the bound directories is gone when it ends, however
# it ends, and where a bound directory holds TREE, TREE is read-only there too. Needs root.
set -euo pipefail

binds=()
upper=
while [ $# -gt 0 ]; do
    case $1 in
    --bind) binds+=("$(realpath -e "$2")"); shift 2 ;;
    --upper) upper=$(realpath -m "$2"); shift 2 ;;
    --volatile) upper=volatile; shift ;;
    --) shift; break ;;
    -*) echo "enter-tree: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -lt 2 ]; then
    echo "usage: enter-tree.sh [--bind DIR]... [--upper DIR | --volatile] TREE COMMAND [ARGUMENT]..." >&2
    exit 2
fi
tree=$(realpath -e "$1")
shift
if [ "$(id -u)" -ne 0 ]; then
    echo "enter-tree: needs root" >&2
    exit 1
fi

# unshare and mount come with util-linux and mount; pivot_root with util-linux-extra from Debian
# 14 (unstable) on, with util-linux before.
if ! command -v unshare >/dev/null || ! command -v pivot_root >/dev/null || ! command -v mount >/dev/null; then
    echo "enter-tree: installing util-linux, util-linux-extra and mount (unshare, pivot_root, mount)" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends util-linux util-linux-extra mount >/dev/null
fi

environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
for name in TERM CI SOURCE_DATE_EPOCH ${!RODERERU_*}; do
    [ -n "${!name+set}" ] && environment+=("$name=${!name}")
done

# The steps inside the new mount namespace, as a script of their own (arguments: the tree, the
# upper layer, "volatile" or "", the number of binds, the binds, the working directory, then the
# command).
# shellcheck disable=SC2016
inside='
set -euo pipefail
tree=$1 upper=$2 count=$3
shift 3
binds=("${@:1:count}")
shift "$count"
workdir=$1
shift
if [ "$upper" = volatile ]; then
    # A tmpfs over the path of the tree holds the layers and the merged root; the tree stays
    # reachable through descriptor 3, from which its read-only lower layer is bound.
    exec 3<"$tree"
    mount -t tmpfs -o mode=0700 tmpfs "$tree"
    mkdir "$tree/lower" "$tree/upper" "$tree/work" "$tree/root"
    mount --no-canonicalize --bind -o ro /proc/self/fd/3 "$tree/lower"
    exec 3<&-
    root=$tree/root
    mount -t overlay overlay -o "lowerdir=$tree/lower,upperdir=$tree/upper,workdir=$tree/work" "$root"
elif [ -n "$upper" ]; then
    root=$upper/root
    mkdir -p "$upper/upper" "$upper/work" "$root"
    mount -t overlay overlay -o "lowerdir=$tree,upperdir=$upper/upper,workdir=$upper/work" "$root"
else
    root=$tree
    mount --bind "$tree" "$root"
fi
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
if [ -e /etc/resolv.conf ]; then
    if [ -L "$root/etc/resolv.conf" ] || ! [ -f "$root/etc/resolv.conf" ]; then
        rm -f "$root/etc/resolv.conf"
        : >"$root/etc/resolv.conf"
    fi
    mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
fi
for dir in "${binds[@]}"; do
    mkdir -p "$root$dir"
    mount --rbind "$dir" "$root$dir"
done
# A bound directory that holds the tree shows the tmpfs over its path: there, the tree itself,
# read-only.
if [ "$upper" = volatile ] && mountpoint -q "$root$tree"; then
    umount -l "$root$tree"
    mount --bind -o ro "$root$tree" "$root$tree"
fi
mkdir -p "$root/.old-root"
cd "$root"
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
[ -d "$workdir" ] && cd "$workdir"
exec "$@"
'
count=${#binds[@]}
exec unshare --mount --propagation private -- bash -c "$inside" enter-tree "$tree" "$upper" "$count" \
    "${binds[@]}" "$PWD" env -i "${environment[@]}" "$@"
