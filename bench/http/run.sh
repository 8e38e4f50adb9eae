#!/usr/bin/env bash
# Throughput and 99th-percentile latency of one route of the connection service (GET /vpn/state
# by default) next to nginx serving the same body with the same headers, with wrk in three
# scenarios (2 threads x 100 keep-alive connections, 1 x 10, 1 x 10 with a new connection per
# request), in alternating rounds; and the service's idle resident memory. Run from anywhere:
#
#   bench/http/run.sh [--build DIR] [--rounds N] [--duration SECONDS] [--path PATH] [--idle SECONDS]
#
# The build folder must hold a Release build of quelvar-connect-service and powershell_standin.
# The service's fixed port is taken under the shared ports lock for the measurement only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="$repo/build-bench"
rounds=3
duration=5
idle=5
path=/vpn/state
# threads connections mode (keep: keep-alive; close: "Connection: close", a connection per request)
scenarios=("2 100 keep" "1 10 keep" "1 10 close")
clock_ticks=$(getconf CLK_TCK)

while (($#)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --path) path=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=service.sh
source "$here/service.sh"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quelvar-bench-http.XXXXXX)
nginx_pid=
cleanup() {
  bench_service_stop
  bench_stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nginx on a free loopback port, serving the body and headers the service gave for GET /.
nginx_quote() {  # a value as an nginx double-quoted string; nginx strings have no escape for '$'
  local v=$1
  [[ "$v" != *'$'* ]] || { echo "cannot put a value with \$ into the nginx config: $v" >&2; return 1; }
  v=${v//\\/\\\\}
  v=${v//\"/\\\"}
  printf '"%s"' "$v"
}

write_nginx_config() {
  local port=$1 dir="$work/nginx"
  mkdir -p "$dir/temp"
  local content_type headers="" name value
  content_type=$(awk -F': ' 'tolower($1) == "content-type" {sub(/\r$/, "", $2); print $2}' "$work/ours.headers")
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ "$line" == *:* ]] || continue
    name=${line%%:*}
    value=${line#*: }
    case "${name,,}" in
      date | content-length | content-type | connection | server | keep-alive) continue ;;
    esac
    headers+="      add_header $name $(nginx_quote "$value") always;"$'\n'
  done <"$work/ours.headers"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  # One line per request to a file, as the service writes one per request to its standard output
  # (a round of its I/O loop's lines at a time).
  access_log $dir/access.log;
  # The service keeps a keep-alive connection for any number of requests; nginx's default is 1000.
  keepalive_requests 100000000;
  server_tokens off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  server {
    listen 127.0.0.1:$port;
    location = $path {
      default_type $(nginx_quote "$content_type");
$headers      return 200 $(nginx_quote "$(cat "$work/ours.body")");
    }
  }
}
EOF
}

start_nginx() {
  local port
  for ((attempt = 0; attempt < 20; attempt++)); do
    port=$((20000 + RANDOM % 20000))
    bench_port_open "$port" && continue
    write_nginx_config "$port"
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    if bench_wait_port "$port" "$nginx_pid" 50; then
      nginx_port=$port
      return 0
    fi
    bench_stop_pid "$nginx_pid"
    nginx_pid=
  done
  echo "nginx did not start; its log:" >&2
  cat "$work/nginx/error.log" >&2
  return 1
}

# cpu_ticks PID...: user and system time of the processes (all their threads) in clock ticks.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# run_wrk THREADS CONNECTIONS MODE URL PID...: prints "<requests per second> <p99 latency in
# microseconds> <CPU microseconds per request of PID...> <non-2xx count> <socket errors>". The CPU
# time per request does not depend on how the machine's cores were shared during the run, so it is
# the steadier figure on a busy machine.
run_wrk() {
  local threads=$1 conns=$2 mode=$3 url=$4 out before after
  shift 4
  local extra=()
  [[ $mode == close ]] && extra=(-H "Connection: close")
  before=$(cpu_ticks "$@")
  out=$(wrk --latency -t"$threads" -c"$conns" -d"${duration}s" "${extra[@]}" "$url")
  after=$(cpu_ticks "$@")
  local rate requests non2xx errors p99
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk -F': *' '/Non-2xx or 3xx responses/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {sub(/.*Socket errors: /, ""); print}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; f = 1; if (v ~ /us$/) f = 1; else if (v ~ /ms$/) f = 1000; else if (v ~ /s$/) f = 1000000;
                          sub(/[a-z]+$/, "", v); print v * f}' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="${requests:-0}" \
    'BEGIN {print (n > 0) ? t * 1e6 / hz / n : 0}')
  echo "${rate:-0} ${p99:-0} $cpu_us ${non2xx:-0} ${errors:-none}"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# --- measurement, under the ports lock --------------------------------------------------------
exec 9>"$BENCH_PORTS_LOCK"
if ! flock -w 600 9; then
  echo "the ports lock was not free within 10 minutes" >&2
  exit 1
fi

bench_service_start "$build" "$work"
ours_url="http://127.0.0.1:$BENCH_SERVICE_PORT$path"
sleep "$idle"
idle_rss=$(bench_rss_kib "$BENCH_SERVICE_PID")
idle_threads=$(awk '/^Threads:/ {print $2}' "/proc/$BENCH_SERVICE_PID/status")

curl -s -D "$work/ours.headers" -o "$work/ours.body" "$ours_url"
start_nginx
nginx_url="http://127.0.0.1:$nginx_port$path"
curl -s -D "$work/nginx.headers" -o "$work/nginx.body" "$nginx_url"
if ! cmp -s "$work/ours.body" "$work/nginx.body"; then
  echo "nginx does not serve the same body" >&2
  exit 1
fi
header_names() { awk -F: 'NR > 1 && NF > 1 {print tolower($1)}' "$1" | sort; }
missing=$(comm -23 <(header_names "$work/ours.headers") <(header_names "$work/nginx.headers") | tr '\n' ' ')
extra=$(comm -13 <(header_names "$work/ours.headers") <(header_names "$work/nginx.headers") | tr '\n' ' ')

echo "GET $path with wrk, ${duration}s per run; $rounds rounds per scenario, alternating who goes first"
printf '%-14s %-6s %-8s %12s %10s %12s %8s  %s\n' scenario round server "requests/s" "p99 us" "CPU us/req" non-2xx "socket errors"
nginx_pids="$nginx_pid $( (pgrep -P "$nginx_pid" || true) | tr "\n" " ")"
for scenario in "${scenarios[@]}"; do
  read -r threads conns mode <<<"$scenario"
  name="${threads}x${conns}-${mode}"
  for who in ours nginx; do : >"$work/$name.$who.rates"; : >"$work/$name.$who.p99"; : >"$work/$name.$who.cpu"; done
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then order="ours nginx"; else order="nginx ours"; fi
    for who in $order; do
      if [[ $who == ours ]]; then
        read -r rate p99 cpu non2xx errors <<<"$(run_wrk "$threads" "$conns" "$mode" "$ours_url" "$BENCH_SERVICE_PID")"
      else
        # shellcheck disable=SC2086
        read -r rate p99 cpu non2xx errors <<<"$(run_wrk "$threads" "$conns" "$mode" "$nginx_url" $nginx_pids)"
      fi
      echo "$rate" >>"$work/$name.$who.rates"
      echo "$p99" >>"$work/$name.$who.p99"
      echo "$cpu" >>"$work/$name.$who.cpu"
      printf '%-14s %-6s %-8s %12.0f %10.0f %12.1f %8s  %s\n' "$name" "$r" "$who" "$rate" "$p99" "$cpu" "$non2xx" "$errors"
    done
  done
done

loaded_rss=$(bench_rss_kib "$BENCH_SERVICE_PID")
nginx_rss=0
for pid in $nginx_pids; do
  nginx_rss=$((nginx_rss + $(bench_rss_kib "$pid")))
done
requests_logged=$(wc -l <"$work/service.out")
bench_service_stop
bench_stop_pid "$nginx_pid"
nginx_pid=
exec 9>&-  # the ports are free again

echo
echo "headers only nginx sends: ${extra:-none}; headers only the service sends: ${missing:-none}"
echo "service request log lines written: $requests_logged"
printf '%-14s %12s %12s %10s %10s %10s %12s\n' scenario "service r/s" "nginx r/s" "rate ratio" "p99 ratio" "CPU ratio" "(targets)"
for scenario in "${scenarios[@]}"; do
  read -r threads conns mode <<<"$scenario"
  name="${threads}x${conns}-${mode}"
  target=0.8
  [[ $mode == close ]] && target=0.7
  o=$(median <"$work/$name.ours.rates"); n=$(median <"$work/$name.nginx.rates")
  op=$(median <"$work/$name.ours.p99"); np=$(median <"$work/$name.nginx.p99")
  oc=$(median <"$work/$name.ours.cpu"); nc=$(median <"$work/$name.nginx.cpu")
  # rate ratio service/nginx, p99 ratio service/nginx, CPU per request ratio service/nginx
  awk -v s="$name" -v o="$o" -v n="$n" -v op="$op" -v np="$np" -v oc="$oc" -v nc="$nc" -v t="$target" 'BEGIN {
    printf "%-14s %12.0f %12.0f %10.2f %10.2f %10.2f   (>= %.1f, <= 2)\n", s, o, n, o / n, (np > 0 ? op / np : 0), (nc > 0 ? oc / nc : 0), t }'
done
awk -v i="$idle_rss" -v t="$idle_threads" -v l="$loaded_rss" -v n="$nginx_rss" 'BEGIN {
  printf "service VmRSS idle %.2f MiB with %d threads (target under 6 MiB: ratio to target %.2f); after the load %.2f MiB; nginx master and workers together %.2f MiB\n",
    i / 1024, t, i / 6144, l / 1024, n / 1024 }'
