#!/usr/bin/env bash
# Usage: apt-isolated.sh DIR APT-GET-ARGUMENT...
# Runs apt-get with DIR/sources.list as its only list of sources and with a configuration and state
# of its own in DIR: none of the host's apt settings (apt.conf, apt.conf.d, sources.list.d) apply,
# since one of them could allow unsigned or unauthenticated sources, and the host's lists and
# package cache stay as they are. The command line refuses insecure repositories, unauthenticated
# packages and downgrades to insecure repositories whatever a configuration says.
set -euo pipefail

dir=${1:?usage: apt-isolated.sh DIR APT-GET-ARGUMENT...}
shift
mkdir -p "$dir"/{lists/partial,cache/archives/partial,parts}
# APT_CONFIG is read first and names the main file and the folder of parts that apt reads next:
# an empty file and an empty folder instead of the host's.
cat >"$dir/apt.conf" <<CONF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$dir/parts";
CONF
export APT_CONFIG=$dir/apt.conf
exec apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root \
    -o Acquire::AllowInsecureRepositories=false -o Acquire::AllowDowngradeToInsecureRepositories=false \
    -o APT::Get::AllowUnauthenticated=false "$@"
