#!/bin/sh
# emit.sh CODE OUT ERR: writes OUT to standard output and ERR to standard error, as given, then
# exits with CODE.
printf '%s' "$2"
printf '%s' "$3" >&2
exit "$1"
