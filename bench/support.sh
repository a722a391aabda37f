# Sourced by the bench_*.sh scripts: a zandor of their own and the lines of
# the summary table that bench/run.sh prints at the end.

# The processors both sides of a comparison are pinned to with taskset:
# those of ZANDOR_BENCH_CORES (a taskset list such as 0-3) or every processor
# this script may use; with a count, the first COUNT of them.
#   bench_cores [COUNT]
bench_cores() {
  ${ZANDOR_BENCH_CORES:+taskset -c "$ZANDOR_BENCH_CORES"} /usr/bin/python3 -c '
import os, sys
cores = sorted(os.sched_getaffinity(0))
print(",".join(map(str, cores[:int(sys.argv[1])] if len(sys.argv) > 1 else cores)))' "$@"
}

# The number of processors in a taskset list.
core_count() {
  taskset -c "$1" nproc
}

# The threads zandor's tiler cuts one image with on N processors: half of
# them, as two batches may tile at once, and at least two (the tiler's
# workers and the thread that calls it).
tiler_threads() {
  local half=$(($1 / 2))
  echo $((half < 2 ? 2 : half))
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for_port() {
  curl -s --retry 100 --retry-connrefused --retry-delay 0 --max-time 60 -o /dev/null "http://127.0.0.1:$1/index.html"
}

# start_zandor ZANDOR WORK [options...]: a zandor with its own instance name,
# runtime folder, log folder and shared profile, so that it never touches a
# service running on this machine; sets zandor_pid and zandor_port. When
# zandor_cores is set, zandor runs pinned to those processors.
start_zandor() {
  local program=$1 work=$2
  shift 2
  mkdir -p -m 700 "$work/run" "$work/log"
  zandor_port=$(free_port)
  zandor_profile="zandor_bench_profile_$$_$RANDOM"
  XDG_RUNTIME_DIR="$work/run" ZANDOR_PROFILE_NAME="$zandor_profile" \
    ${zandor_cores:+taskset -c "$zandor_cores"} "$program" --silent=1 --port "$zandor_port" --logdir "$work/log" \
    --name "bench-$$-$RANDOM" "$@" &
  zandor_pid=$!
  wait_for_port "$zandor_port"
}

# Ends the zandor of start_zandor and removes its shared profile block.
stop_zandor() {
  [ -n "${zandor_pid:-}" ] || return 0
  kill -INT "$zandor_pid" 2>/dev/null && wait "$zandor_pid" 2>/dev/null || true
  zandor_pid=
  rm -f "/dev/shm/$zandor_profile.$(id -u).data"
}

# bench_work NAME: $work, a folder of the benchmark's own, which cleanup
# removes with the zandor of start_zandor when the script ends; a script that
# starts more defines a cleanup of its own.
bench_work() {
  work=$(mktemp -d "/tmp/zandor-bench-$1-XXXXXX")
  trap cleanup EXIT
}

cleanup() {
  stop_zandor
  rm -rf "$work"
}

# Processor time (user and system, in clock ticks) of the processes named.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Resident memory of a process in KiB.
rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# Peak resident memory of a process in KiB (VmHWM), and its reset: the peak
# starts again from the current size, so that it covers one piece of work.
peak_rss_kib() {
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

reset_peak_rss() {
  echo 5 >"/proc/$1/clear_refs"
}

# table_row WORK ZANDOR PEER RATIO: one line of the summary table.
table_row() {
  if [ -n "${ZANDOR_BENCH_TABLE:-}" ]; then
    printf '%s|%s|%s|%s\n' "$@" >>"$ZANDOR_BENCH_TABLE"
  fi
}

# A wrk script of one key-value call on POST /rpc, over the keys of
# ldb_rpc_client.py in its order (100-byte values for db_put); a reply that
# is no result ends the run: ldb_rpc_lua ping|db_get|db_put DBID
ldb_rpc_lua() {
  local method=$1 dbid=$2
  cat <<LUA
local requests = {}
local n = 0
function init(args)
  for i = 0, 999 do
    local key = string.format("key%08d", (i * 7919) % 10000)
    local body
    if "$method" == "ping" then
      body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
    elseif "$method" == "db_get" then
      body = '{"jsonrpc":"2.0","method":"db_get","params":{"dbid":"$dbid","key":"' .. key .. '"},"id":1}'
    else
      body = '{"jsonrpc":"2.0","method":"db_put","params":{"dbid":"$dbid","key":"' .. key ..
        '","value":"' .. string.rep("v", 100) .. '","sync":false},"id":1}'
    end
    requests[i] = wrk.format("POST", "/rpc", {["Content-Type"] = "application/json-rpc"}, body)
  end
end
function request()
  n = (n + 1) % 1000
  return requests[n]
end
function response(status, headers, body)
  if status ~= 200 or string.find(body, '"error"', 1, true) then
    io.stderr:write("$method failed: " .. body .. "\n")
    os.exit(1)
  end
end
LUA
}
