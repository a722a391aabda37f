#!/usr/bin/env bash
# Loads a running zandor with wrk (ping on /rpc, GET /index.html) and, beside
# it, nginx serving a small static file with the same number of workers.
# Prints requests per second, latency percentiles and the server's processor
# time per request of each run, then the median of each over the rounds.
# The rounds take turns (zandor ping, zandor page, nginx), so that a machine
# busy with other work weighs on all three alike.
#
#   bench/bench_server.sh [build folder] [seconds] [threads] [connections] [rounds]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
SECONDS_EACH=${2:-10}
THREADS=${3:-4}
CONNECTIONS=${4:-64}
ROUNDS=${5:-3}

. "$(dirname "$0")/wrk_support.sh"

start_zandor
# nginx, the same number of workers, one small static file
mkdir -p "$work/www"
curl -s -o "$work/www/index.html" "http://127.0.0.1:$zport/index.html"
start_nginx

cat > "$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json-rpc"
wrk.body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
LUA

curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nport/index.html"
answer=$(curl -s -H 'Content-Type: application/json-rpc' --data "$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/ping.lua")" \
  "http://127.0.0.1:$zport/rpc")
case "$answer" in *'"data":"bench"'*) ;; *) echo "unexpected ping answer: $answer" >&2; exit 1 ;; esac

run_header
for round in $(seq "$ROUNDS"); do
  run "zandor POST /rpc ping" "$zandor_pid" -s "$work/ping.lua" "http://127.0.0.1:$zport/rpc"
  run "zandor GET /index.html" "$zandor_pid" "http://127.0.0.1:$zport/index.html"
  run "nginx GET /index.html (static)" "$(nginx_pids)" "http://127.0.0.1:$nport/index.html"
done
print_medians
