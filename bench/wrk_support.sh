# What the wrk benchmarks share, sourced by them: a work folder, a quiet
# zandor and an nginx with the same number of workers, wrk runs that record
# requests per second, latency percentiles and the server's processor time
# per request, and the medians over the rounds.
#
# Set before sourcing: ZANDOR (the program), THREADS, CONNECTIONS, SECONDS_EACH.

. "$(dirname "${BASH_SOURCE[0]}")/support.sh"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

work=$(mktemp -d /tmp/zandor-bench-XXXXXX)
chmod 755 "$work"
results="$work/results"
zandor_pid=
nginx_pid=
cleanup() {
  stop_zandor
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# zandor of its own (support.sh) on $zport with THREADS HTTP threads.
start_wrk_zandor() {
  start_zandor "$ZANDOR" "$work" --http_threads "$THREADS"
  zport=$zandor_port
}

# nginx on a free port ($nport) serving $work/www, with THREADS workers.
start_nginx() {
  nport=$(free_port)
  mkdir -p "$work/www" "$work/nginx"
  chmod -R a+rX "$work/www"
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
  types { image/jpeg jpg; text/html html; }
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
CONF
  "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}

nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
TICKS=$(getconf CLK_TCK)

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
    print("%-36s %11s %9s %9s %9s %9s %11s  %s" % tuple(f))
'
}

run_header() {
  echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each, $ROUNDS rounds;" \
    "zandor --http_threads $THREADS, nginx worker_processes $THREADS"
  printf "%-36s %11s %9s %9s %9s %9s %11s\n" "" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req"
}

print_medians() {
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
    print("%-36s %11.0f %9s %9s %9s %9s %11s" % (label, rps, *lat, "-" if cpu is None else "%.2f" % cpu))
PY
}
