#!/usr/bin/env bash
# db_put and db_get through POST /rpc of a running zandor beside the same
# operations on leveldb directly (and through the key-value library), in one
# run: the same number of operations, 100-byte values, 10000 keys, one client.
# Prints time per operation and the overhead ratio of /rpc over leveldb.
#
#   bench/bench_ldb_rpc.sh [build folder] [operations] [synchronous puts]
set -euo pipefail

BUILD=${1:-build/release}
OPS=${2:-20000}
SYNC_OPS=${3:-1000}
ZANDOR=$BUILD/zandor
BENCH=$BUILD/bench/zandor_bench
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no zandor_bench at $BENCH (make release)" >&2; exit 1; }

work=$(mktemp -d /tmp/zandor-ldb-rpc-bench-XXXXXX)
zandor_pid=
cleanup() {
  [ -n "$zandor_pid" ] && kill -INT "$zandor_pid" 2>/dev/null && wait "$zandor_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Both sides write to the same file system.
mkdir -m 700 "$work/run" "$work/log" "$work/rpc" "$work/direct"
port=$(free_port)
XDG_RUNTIME_DIR="$work/run" "$ZANDOR" --silent=1 --port "$port" --logdir "$work/log" --name "ldb-bench-$$" &
zandor_pid=$!
for _ in $(seq 100); do
  /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" \
    2>/dev/null && break
  sleep 0.1
done

rpc=$(/usr/bin/python3 "$here/ldb_rpc_client.py" "$port" "$work/rpc" "$OPS" "$SYNC_OPS")
direct=$(ZANDOR_BENCH_DIR="$work/direct" ZANDOR_LDB_OPS=$OPS ZANDOR_LDB_SYNC_OPS=$SYNC_OPS \
  "$BENCH" --benchmark_filter='^Ldb(Put|Get)Ops/' --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$rpc" "$direct" <<'PY'
import json, sys
rpc = json.loads(sys.argv[1])
direct = {}
for b in json.loads(sys.argv[2])["benchmarks"]:
    # real time per iteration, in ns (the synchronous puts wait on the disk)
    factor = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    direct[b["run_name"]] = (b["real_time"] * factor, b["iterations"])

rows = [
    ("db_put, sync false", "put_async", "LdbPutOps/leveldb/1/iterations:%d" % rpc["ops"],
     "LdbPutOps/medialdb/1/iterations:%d" % rpc["ops"], rpc["ops"]),
    ("db_put, sync true", "put_sync", "LdbPutOps/leveldb/2/iterations:%d" % rpc["sync_ops"],
     "LdbPutOps/medialdb/2/iterations:%d" % rpc["sync_ops"], rpc["sync_ops"]),
    ("db_get", "get", "LdbGetOps/leveldb/iterations:%d" % rpc["ops"],
     "LdbGetOps/medialdb/iterations:%d" % rpc["ops"], rpc["ops"]),
]
print("one client (plain socket), one keep-alive connection; 100-byte values over 10000 keys; figures in microseconds per operation")
print("%-20s %8s %12s %12s %12s %10s" % ("", "ops", "/rpc", "medialdb", "leveldb", "rpc/ldb"))
for label, mine, theirs, library, count in rows:
    base, n = direct[theirs]
    lib, m = direct[library]
    assert n == count and m == count, (theirs, n, library, m, count)
    through = rpc[mine]
    print("%-20s %8d %12.2f %12.2f %12.2f %9.1fx" % (label, count, through / 1e3, lib / 1e3, base / 1e3,
                                                      through / base))
print("%-20s %8d %12.2f   (HTTP, dispatcher and client floor: no store work)" % ("ping", rpc["ops"],
                                                                                  rpc["ping"] / 1e3))
PY
