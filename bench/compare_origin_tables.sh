#!/usr/bin/env bash
# Two builds of zandor side by side where the kernel's socket diagnostics are
# unavailable: the origin check of an allowed and a refused loopback page,
# with no rows in TIME_WAIT and with the rows that another user can leave in
# /proc/net/tcp in seconds. Runs in a network namespace of its own (root
# only), so that the tables hold what the run makes and nothing it makes
# outlives it. Not part of `make bench`: it answers whether a change made the
# check dearer, e.g. against a build of the commit before it.
#
#   bench/compare_origin_tables.sh BEFORE_ZANDOR AFTER_ZANDOR [rounds] [requests] [rows] [server cores] [client core]
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root, for a network namespace of its own" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' "$here/origin_tables_client.py" \
  "$before" "$after" "${3:-5}" "${4:-20}" "${5:-40000}" "${6:-2,3}" "${7:-4}"
