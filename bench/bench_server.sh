#!/usr/bin/env bash
# Loads a running zandor with wrk (ping on /rpc, GET /index.html) and, beside
# it, nginx serving a small static file with the same number of workers.
# Prints requests per second and latency percentiles of each.
#
#   bench/bench_server.sh [build folder] [seconds] [threads] [connections]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
SECONDS_EACH=${2:-10}
THREADS=${3:-4}
CONNECTIONS=${4:-64}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

work=$(mktemp -d /tmp/zandor-bench-XXXXXX)
chmod 755 "$work"
zandor_pid=
nginx_pid=
cleanup() {
  [ -n "$zandor_pid" ] && kill -INT "$zandor_pid" 2>/dev/null && wait "$zandor_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# zandor, quiet, with its logs in the work folder
mkdir -m 700 "$work/run" "$work/log"
zport=$(free_port)
XDG_RUNTIME_DIR="$work/run" "$ZANDOR" --silent=1 --port "$zport" --http_threads "$THREADS" \
  --logdir "$work/log" --name "bench-$$" &
zandor_pid=$!

# nginx, the same number of workers, one small static file
nport=$(free_port)
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work/www"
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o "$work/www/index.html" "http://127.0.0.1:$zport/index.html"
chmod 644 "$work/www/index.html"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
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

cat > "$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json-rpc"
wrk.body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
LUA

for port in "$zport" "$nport"; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$port/index.html"
done
answer=$(curl -s -H 'Content-Type: application/json-rpc' --data "$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$work/ping.lua")" \
  "http://127.0.0.1:$zport/rpc")
case "$answer" in *'"data":"bench"'*) ;; *) echo "unexpected ping answer: $answer" >&2; exit 1 ;; esac

# wrk's --latency output -> one line: requests/s and the percentiles
run() {
  local label=$1; shift
  local out
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${SECONDS_EACH}s" --latency "$@")
  echo "$out" | /usr/bin/python3 -c '
import re, sys
label = sys.argv[1]
text = sys.stdin.read()
rps = re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)
pct = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", text, re.M))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
socket_errors = re.search(r"Socket errors: (.*)", text)
print("%-34s %12s %10s %10s %10s %10s  %s" % (label, rps, pct.get("50"), pct.get("75"), pct.get("90"),
      pct.get("99"), ("non-2xx " + errors.group(1)) if errors else "") + (socket_errors.group(1) if socket_errors else ""))
' "$label"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each; zandor --http_threads $THREADS, nginx worker_processes $THREADS"
printf "%-34s %12s %10s %10s %10s %10s\n" "" "requests/s" "p50" "p75" "p90" "p99"
run "zandor POST /rpc ping" -s "$work/ping.lua" "http://127.0.0.1:$zport/rpc"
run "zandor GET /index.html" "http://127.0.0.1:$zport/index.html"
run "nginx GET /index.html (static)" "http://127.0.0.1:$nport/index.html"
