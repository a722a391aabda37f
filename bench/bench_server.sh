#!/usr/bin/env bash
# Loads a zandor with wrk (ping on POST /rpc, without and with the Origin of
# a page of the same user on another port, GET /index.html) and, beside it,
# nginx with its default access log serving the same page as a static file
# with as many workers as zandor has HTTP threads, both and wrk on the same
# cores. Each round runs every case once, the sides in turn (nginx first on
# even rounds, the page's calls first too), under many connections and under
# one; the medians of the rounds give requests per second, latency
# percentiles and the server's processor time per request, zandor's ratio to
# nginx, and that of the page's calls to the same without Origin.
#
#   bench/bench_server.sh [build folder] [seconds] [wrk threads] [connections] [rounds] [server workers] [cores]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
SECONDS_EACH=${2:-10}
THREADS=${3:-4}
CONNECTIONS=${4:-64}
ROUNDS=${5:-5}
WORKERS=${6:-4}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_support.sh"
cores=${7:-$(bench_cores "$WORKERS")}

start_wrk_zandor "$WORKERS"

# nginx as it is configured out of the box for a static site: the access log
# in its default format, one line a request.
mkdir -p "$work/www"
curl -s -o "$work/www/index.html" "http://127.0.0.1:$zport/index.html"
start_nginx "$WORKERS" "$work/nginx/access.log"
wait_for_port "$nport"

cat > "$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json-rpc"
wrk.body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
LUA
ping_body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/ping.lua")
answer=$(curl -s -H 'Content-Type: application/json-rpc' --data "$ping_body" "http://127.0.0.1:$zport/rpc")
case "$answer" in *'"data":"bench"'*) ;; *) echo "unexpected ping answer: $answer" >&2; exit 1 ;; esac
# A page of the same user on another port (nginx's) calls ping: every such
# request has zandor ask the kernel who listens on that port, on 127.0.0.1
# and on ::1, where nobody does.
origin="http://localhost:$nport"
allowed=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json-rpc' -H "Origin: $origin" \
  --data "$ping_body" "http://127.0.0.1:$zport/rpc")
[ "$allowed" = 200 ] || { echo "ping from $origin answered $allowed" >&2; exit 1; }

run_header "wrk -t $THREADS -c $CONNECTIONS and -t 1 -c 1, ${SECONDS_EACH}s each, $ROUNDS rounds;" \
  "zandor --http_threads $WORKERS, nginx worker_processes $WORKERS with its access log; all on cores $cores"
for round in $(seq "$ROUNDS"); do
  for load in "$THREADS $CONNECTIONS" "1 1"; do
    set -- $load
    n=$2
    plain=(run "zandor POST /rpc ping, c$n" "$zandor_pid" "$1" "$2" -s "$work/ping.lua" "http://127.0.0.1:$zport/rpc")
    paged=(run "zandor POST /rpc ping Origin, c$n" "$zandor_pid" "$1" "$2" -s "$work/ping.lua" -H "Origin: $origin"
      "http://127.0.0.1:$zport/rpc")
    if ((round % 2)); then
      "${plain[@]}"
      "${paged[@]}"
    else
      "${paged[@]}"
      "${plain[@]}"
    fi
    both_sides "$round" "zandor GET /index.html, c$n" "nginx GET /index.html, c$n" "$1" "$2" /index.html
  done
done

print_medians \
  "POST /rpc ping|zandor POST /rpc ping|nginx GET /index.html|nginx, access log on" \
  "POST /rpc ping, page origin|zandor POST /rpc ping Origin|nginx GET /index.html|nginx, access log on" \
  "POST /rpc ping, page origin|zandor POST /rpc ping Origin|zandor POST /rpc ping|zandor, the same without Origin" \
  "GET /index.html|zandor GET /index.html|nginx GET /index.html|nginx, access log on"
