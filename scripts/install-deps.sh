#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need. Idempotent; quiet
# when everything is present. With --demo, only what building the command and playing the demo
# need; further arguments name more packages.
set -euo pipefail

# Building the command, and the simulated platform of the demo and the end-to-end tests.
packages=(
  cmake ninja-build g++ pkg-config nlohmann-json3-dev libicu-dev
  python3 util-linux mount
)
if [ "${1:-}" = --demo ]; then
  shift
else
  packages+=(
    libgtest-dev googletest python3-pytest python3-pytest-xdist
    mandoc man-db rpm rpm2cpio cpio dpkg-dev python3-jsonschema clang-format-19 valgrind strace
    logrotate zsh fish
    # The compiler cache that scripts/test.sh gives every build.
    ccache
    # Packaging checks: Debian's and RPM's policy checkers, hardening-check (devscripts), and git
    # for the time of the last commit that the packages carry.
    lintian rpmlint devscripts git
  )
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
