#!/usr/bin/env bash
# The key-value commands of a zandor, two ways, each side in turn over
# several rounds, with the medians:
# - one client (a plain socket, one keep-alive connection): db_put and db_get
#   through POST /rpc beside ping on the same client, and beside the same
#   operations on leveldb directly and through the key-value library; the
#   same number of operations, 100-byte values, 10000 keys;
# - many connections (wrk): db_get and db_put beside ping on the same server,
#   with the server's processor time per call.
#
#   bench/bench_ldb_rpc.sh [build folder] [operations] [synchronous puts] [rounds] [seconds] [wrk threads] [connections] [server workers]
set -euo pipefail

BUILD=${1:-build/release}
OPS=${2:-20000}
SYNC_OPS=${3:-1000}
ROUNDS=${4:-3}
SECONDS_EACH=${5:-10}
THREADS=${6:-4}
CONNECTIONS=${7:-64}
WORKERS=${8:-4}
ZANDOR=$BUILD/zandor
BENCH=$BUILD/bench/zandor_bench
here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"

[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no zandor_bench at $BENCH (make release)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }

bench_work ldb-rpc

# Both sides write to the same file system.
mkdir -m 700 "$work/rpc" "$work/direct"
start_zandor "$ZANDOR" "$work" --http_threads "$WORKERS"
port=$zandor_port

# The requests of the many-connection runs: keys in the one-client order.
dbid=$(/usr/bin/python3 "$here/ldb_rpc_client.py" "$port" "$work/rpc/wrk" fill)
for method in ping db_get db_put; do
  ldb_rpc_lua "$method" "$dbid" > "$work/$method.lua"
done

TICKS=$(getconf CLK_TCK)
wrk_results="$work/wrk-results"
run_wrk() {
  local label=$1 threads=$2 connections=$3 script=$4
  local out before after
  before=$(cpu_ticks "$zandor_pid")
  out=$(wrk -t "$threads" -c "$connections" -d "${SECONDS_EACH}s" --latency -s "$script" "http://127.0.0.1:$port/rpc")
  after=$(cpu_ticks "$zandor_pid")
  echo "$out" | /usr/bin/python3 "$here/wrk_line.py" "$label" $((after - before)) "$TICKS" >>"$wrk_results"
}

one_client="$work/one-client"
for round in $(seq "$ROUNDS"); do
  /usr/bin/python3 "$here/ldb_rpc_client.py" "$port" "$work/rpc/$round" "$OPS" "$SYNC_OPS" >>"$one_client.rpc"
  ZANDOR_BENCH_DIR="$work/direct" ZANDOR_LDB_OPS=$OPS ZANDOR_LDB_SYNC_OPS=$SYNC_OPS \
    "$BENCH" --benchmark_filter='^Ldb(Put|Get)Ops/' --benchmark_format=json 2>/dev/null | tr -d '\n' >>"$one_client.direct"
  echo >>"$one_client.direct"
  for method in ping db_get db_put; do
    run_wrk "zandor $method, c$CONNECTIONS" "$THREADS" "$CONNECTIONS" "$work/$method.lua"
  done
done

/usr/bin/python3 - "$one_client" "${ZANDOR_BENCH_TABLE:-}" <<'PY'
import json, statistics, sys
prefix, table = sys.argv[1], sys.argv[2]
rpc_runs = [json.loads(line) for line in open(prefix + ".rpc")]
direct_runs = []
for line in open(prefix + ".direct"):
    times = {}
    for b in json.loads(line)["benchmarks"]:
        # real time per iteration, in ns (the synchronous puts wait on the disk)
        factor = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        times[b["run_name"].split("/iterations:")[0]] = b["real_time"] * factor
    direct_runs.append(times)
med = lambda values: statistics.median(values) / 1e3  # microseconds
rpc = lambda key: med([r[key] for r in rpc_runs])
direct = lambda key: med([r[key] for r in direct_runs])

rows = [
    ("db_put, sync false", "put_async", "LdbPutOps/leveldb/1", "LdbPutOps/medialdb/1", rpc_runs[0]["ops"]),
    ("db_put, sync true", "put_sync", "LdbPutOps/leveldb/2", "LdbPutOps/medialdb/2", rpc_runs[0]["sync_ops"]),
    ("db_get", "get", "LdbGetOps/leveldb", "LdbGetOps/medialdb", rpc_runs[0]["ops"]),
]
print("one client (plain socket), one keep-alive connection; 100-byte values over 10000 keys;"
      " medians of %d rounds in microseconds per operation" % len(rpc_runs))
print("%-20s %8s %10s %10s %10s %10s %9s %9s" % ("", "ops", "/rpc", "ping", "medialdb", "leveldb", "rpc/ping",
                                                 "rpc/ldb"))
ping = rpc("ping")
for label, mine, theirs, library, count in rows:
    through = rpc(mine)
    print("%-20s %8d %10.2f %10.2f %10.2f %10.2f %8.2fx %8.1fx" % (label, count, through, ping, direct(library),
                                                                  direct(theirs), through / ping,
                                                                  through / direct(theirs)))
get = rpc("get")
lines = ["db_get, one client|%.0f us per call|ping on the same client: %.0f us|%.2f" % (get, ping, get / ping),
         "db_get, one client, beside leveldb|%.0f us per call|leveldb Get in process: %.2f us|%.1f"
         % (get, direct("LdbGetOps/leveldb"), get / direct("LdbGetOps/leveldb"))]
print()
for line in lines:
    print("%-40s %-20s %-40s %6sx" % tuple(line.split("|")))
if table:
    with open(table, "a") as out:
        out.writelines(line + "\n" for line in lines)
PY

echo
echo "wrk -t $THREADS -c $CONNECTIONS, ${SECONDS_EACH}s each, zandor --http_threads $WORKERS; medians of $ROUNDS rounds:"
printf "%-36s %11s %9s %9s %9s %9s %11s\n" "" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req"
/usr/bin/python3 "$here/wrk_medians.py" "$wrk_results" "$CONNECTIONS" "${ZANDOR_BENCH_TABLE:-}" \
  "db_get|zandor db_get|zandor ping|ping on the same server" \
  "db_put|zandor db_put|zandor ping|ping on the same server"
