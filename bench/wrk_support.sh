# What the wrk benchmarks share, sourced by them: a work folder, a quiet
# zandor and an nginx with the same number of workers, wrk runs that record
# requests per second, latency percentiles and the server's processor time
# per request, and the medians over the rounds.
#
# Set before sourcing: ZANDOR (the program), THREADS, CONNECTIONS, SECONDS_EACH.
# When cores is set (a taskset list, as start_zandor takes zandor_cores),
# nginx with its workers and every wrk run on those processors.

here_wrk=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_wrk/support.sh"

for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

bench_work wrk
chmod 755 "$work"
results="$work/results"
zandor_pid=
nginx_pid=
cleanup() {
  stop_zandor
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}

# A zandor of its own (support.sh) with WORKERS HTTP threads, on the cores;
# its port in $zport.
#   start_wrk_zandor WORKERS
start_wrk_zandor() {
  zandor_cores=${cores:-} start_zandor "$ZANDOR" "$work" --http_threads "$1"
  zport=$zandor_port
}

# nginx on a free port ($nport) of both loopback addresses (where the system
# has IPv6), serving $work/www with sendfile, as packaged configurations do,
# so that its pages' origin is http://localhost:$nport: start_nginx WORKERS LOG,
# LOG "off" or the access log's path (nginx's default format).
start_nginx() {
  local workers=$1 access_log=$2
  nport=$(free_port)
  mkdir -p "$work/www" "$work/nginx"
  chmod -R a+rX "$work/www"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log $access_log;
  keepalive_requests 1000000;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { image/jpeg jpg; text/html html; }
  server {
    listen 127.0.0.1:$nport;
$( /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null &&
   echo "    listen [::1]:$nport;" )
    root $work/www;
  }
}
CONF
  ${cores:+taskset -c "$cores"} "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}

# rotating_paths PATHS: the wrk script that asks for the paths listed in the
# file PATHS one after another, each wrk thread from its own random start.
rotating_paths() {
  cat <<LUA
local paths = {}
for line in io.lines("$1") do paths[#paths + 1] = line end
local next_path = math.random(#paths)
request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
LUA
}

nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
TICKS=$(getconf CLK_TCK)

# One wrk run: its --latency output and the server's processor time -> one
# line of the table, also kept for the medians.
#   run LABEL PIDS WRK_THREADS CONNECTIONS wrk arguments...
run() {
  local label=$1 pids=$2 threads=$3 connections=$4
  shift 4
  local out before after
  before=$(cpu_ticks $pids)
  out=$(${cores:+taskset -c "$cores"} wrk -t "$threads" -c "$connections" -d "${SECONDS_EACH}s" --latency "$@")
  after=$(cpu_ticks $pids)
  echo "$out" | /usr/bin/python3 "$here_wrk/wrk_line.py" "$label" $((after - before)) "$TICKS" >>"$results"
}

# One case on both sides, zandor ($zport) first on odd rounds and nginx
# ($nport) first on even ones, so that neither always runs after the other.
#   both_sides ROUND ZANDOR_LABEL NGINX_LABEL WRK_THREADS CONNECTIONS PATH [wrk arguments...]
both_sides() {
  local round=$1 mine=$2 theirs=$3 threads=$4 connections=$5 path=$6
  shift 6
  local zandor=(run "$mine" "$zandor_pid" "$threads" "$connections" "$@" "http://127.0.0.1:$zport$path")
  local nginx=(run "$theirs" "$(nginx_pids)" "$threads" "$connections" "$@" "http://127.0.0.1:$nport$path")
  if ((round % 2)); then
    "${zandor[@]}"
    "${nginx[@]}"
  else
    "${nginx[@]}"
    "${zandor[@]}"
  fi
}

# What the runs are (the words given), then the heads of run's columns.
run_header() {
  echo "$*"
  printf "%-36s %11s %9s %9s %9s %9s %11s\n" "" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req"
}

# The medians of the rounds and their rows of the summary table, for the
# comparisons given as wrk_medians.py takes them ("work|case|peer|peer text").
print_medians() {
  echo "median of $ROUNDS rounds:"
  /usr/bin/python3 "$here_wrk/wrk_medians.py" "$results" "$CONNECTIONS" "${ZANDOR_BENCH_TABLE:-}" "$@"
}
