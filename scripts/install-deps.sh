#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need. Idempotent; quiet
# when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libicu-dev libgtest-dev googletest
  python3 python3-pytest python3-pytest-xdist
  util-linux mount
  mandoc man-db rpm rpm2cpio cpio dpkg-dev python3-jsonschema clang-format valgrind strace
  logrotate zsh fish
  # Packaging checks: Debian's and RPM's policy checkers, hardening-check (devscripts), and git
  # for the time of the last commit that the packages carry.
  lintian rpmlint devscripts git
)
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
