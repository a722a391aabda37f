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

# Processor time (user and system, in clock ticks) of the processes named.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
TICKS=$(getconf CLK_TCK)
results="$work/results"

# One wrk run: its --latency output and the server's processor time -> one
# line of the table, also kept for the medians.
run() {
  local label=$1 pids=$2; shift 2
  local out before after
  before=$(cpu_ticks $pids)
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${SECONDS_EACH}s" --latency "$@")
  after=$(cpu_ticks $pids)
  echo "$out" | /usr/bin/python3 -c '
import re, sys
label, ticks, per_second = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = sys.stdin.read()
rps = re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)
requests = int(re.search(r"(\d+) requests in", text).group(1))
pct = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", text, re.M))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
socket_errors = re.search(r"Socket errors: (.*)", text)
cpu = "%.2f" % (ticks * 1e6 / per_second / requests) if requests else "-"
print("%s|%s|%s|%s|%s|%s|%s|%s" % (label, rps, pct.get("50"), pct.get("75"), pct.get("90"), pct.get("99"), cpu,
      (("non-2xx " + errors.group(1) + " ") if errors else "") + (socket_errors.group(1) if socket_errors else "")))
' "$label" $((after - before)) "$TICKS" | tee -a "$results" | /usr/bin/python3 -c '
import sys
for line in sys.stdin:
    f = line.rstrip("\n").split("|")
    print("%-32s %11s %9s %9s %9s %9s %11s  %s" % tuple(f))
'
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each, $ROUNDS rounds;" \
  "zandor --http_threads $THREADS, nginx worker_processes $THREADS"
printf "%-32s %11s %9s %9s %9s %9s %11s\n" "" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req"
for round in $(seq "$ROUNDS"); do
  run "zandor POST /rpc ping" "$zandor_pid" -s "$work/ping.lua" "http://127.0.0.1:$zport/rpc"
  run "zandor GET /index.html" "$zandor_pid" "http://127.0.0.1:$zport/index.html"
  run "nginx GET /index.html (static)" "$(nginx_pids)" "http://127.0.0.1:$nport/index.html"
done

echo "median of $ROUNDS rounds:"
/usr/bin/python3 - "$results" <<'PY'
import re, statistics, sys
scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
def ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text or "")
    return float(m.group(1)) * scale[m.group(2)] if m else None
def shown(v):
    return "-" if v is None else ("%.0fus" % (v * 1e3) if v < 1 else "%.2fms" % v)
rows = {}
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("|")
    rows.setdefault(f[0], []).append(f)
def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
for label, runs in rows.items():
    rps = median([float(r[1]) for r in runs])
    lat = [shown(median([ms(r[i]) for r in runs])) for i in range(2, 6)]
    cpu = median([float(r[6]) for r in runs if r[6] != "-"])
    print("%-32s %11.0f %9s %9s %9s %9s %11s" % (label, rps, *lat, "-" if cpu is None else "%.2f" % cpu))
PY
