#!/usr/bin/env bash
# Loads a zandor with wrk (ping on POST /rpc, GET /index.html) and, beside
# it, nginx with its default access log serving the same page as a static
# file with as many workers as zandor has HTTP threads. Each round runs every
# case once, the sides in turn, under many connections and under one; the
# medians of the rounds give requests per second, latency percentiles and
# the server's processor time per request, and zandor's ratio to nginx.
#
#   bench/bench_server.sh [build folder] [seconds] [wrk threads] [connections] [rounds] [server workers]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
SECONDS_EACH=${2:-10}
THREADS=${3:-4}
CONNECTIONS=${4:-64}
ROUNDS=${5:-5}
WORKERS=${6:-4}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

work=$(mktemp -d /tmp/zandor-bench-XXXXXX)
chmod 755 "$work"
nginx_pid=
cleanup() {
  stop_zandor
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_zandor "$ZANDOR" "$work" --http_threads "$WORKERS"
zport=$zandor_port

# nginx as it is configured out of the box for a static site: the access log
# in its default format, one line a request.
nport=$(free_port)
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work/www"
curl -s -o "$work/www/index.html" "http://127.0.0.1:$zport/index.html"
chmod 644 "$work/www/index.html"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for_port "$nport"

cat > "$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json-rpc"
wrk.body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
LUA
answer=$(curl -s -H 'Content-Type: application/json-rpc' --data "$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/ping.lua")" \
  "http://127.0.0.1:$zport/rpc")
case "$answer" in *'"data":"bench"'*) ;; *) echo "unexpected ping answer: $answer" >&2; exit 1 ;; esac

nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
TICKS=$(getconf CLK_TCK)
results="$work/results"

# One wrk run: its --latency output and the server's processor time -> one
# line of the table, also kept for the medians.
run() {
  local label=$1 pids=$2 threads=$3 connections=$4
  shift 4
  local out before after
  before=$(cpu_ticks $pids)
  out=$(wrk -t "$threads" -c "$connections" -d "${SECONDS_EACH}s" --latency "$@")
  after=$(cpu_ticks $pids)
  echo "$out" | /usr/bin/python3 "$here/wrk_line.py" "$label" $((after - before)) "$TICKS" >>"$results"
}

echo "wrk -t $THREADS -c $CONNECTIONS and -t 1 -c 1, ${SECONDS_EACH}s each, $ROUNDS rounds;" \
  "zandor --http_threads $WORKERS, nginx worker_processes $WORKERS with its access log"
printf "%-36s %11s %9s %9s %9s %9s %11s\n" "" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req"
for round in $(seq "$ROUNDS"); do
  for load in "$THREADS $CONNECTIONS" "1 1"; do
    set -- $load
    n=$2
    run "zandor POST /rpc ping, c$n" "$zandor_pid" "$1" "$2" -s "$work/ping.lua" "http://127.0.0.1:$zport/rpc"
    run "zandor GET /index.html, c$n" "$zandor_pid" "$1" "$2" "http://127.0.0.1:$zport/index.html"
    run "nginx GET /index.html, c$n" "$(nginx_pids)" "$1" "$2" "http://127.0.0.1:$nport/index.html"
  done
done

echo "median of $ROUNDS rounds:"
/usr/bin/python3 "$here/wrk_medians.py" "$results" "$CONNECTIONS" "${ZANDOR_BENCH_TABLE:-}" \
  "POST /rpc ping|zandor POST /rpc ping|nginx GET /index.html|nginx, access log on" \
  "GET /index.html|zandor GET /index.html|nginx GET /index.html|nginx, access log on"
