#!/usr/bin/env bash
# Key-value replies of 30 MiB values: what clients that never read them make
# the service hold, at the peak and 30 s after they close (bars: 512 MiB and
# 256 MiB above the start for 30 clients of a 120 MiB db_query), and how long
# pings wait beside clients that read them (bar 1 s).
#
#   bench/bench_ldb_large.sh [build folder]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

ZANDOR_BIN=$ZANDOR ZANDOR_PLAIN_BIN=$ZANDOR /usr/bin/python3 "$here/ldb_large_client.py"
