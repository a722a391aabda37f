#!/usr/bin/env bash
# Key-value calls of 30 MiB values (see ldb_large_client.py): what each
# call holds alone (bar: 3 values for a put), what clients that read their
# replies or not make the service hold at the peak and 30 s after they close
# (bar: the calls' 512 MiB and 128 MB beside them), db_get in a process that
# did not write the values, writers and a mix of the four calls, puts one
# after another, and how long pings wait beside clients that read (bar 1 s).
#
#   bench/bench_ldb_large.sh [build folder]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

ZANDOR_BIN=$ZANDOR ZANDOR_PLAIN_BIN=$ZANDOR /usr/bin/python3 "$here/ldb_large_client.py"
