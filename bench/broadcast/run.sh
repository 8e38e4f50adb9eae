#!/usr/bin/env bash
# Broadcast latency of the connection service's WebSocket fan-out next to a Node `ws` server doing
# the same: 1000 clients on each, one client sends a JSON string, time until the last client has
# the broadcast; median of 20 rounds, rounds alternating between the two servers. Run from anywhere:
#
#   bench/broadcast/run.sh [--build DIR] [--clients N] [--rounds N]
#
# The build folder must hold a Release build of quelvar-connect-service, powershell_standin and
# bench_broadcast_client. The service's fixed port is taken under the shared ports lock.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="$repo/build-bench"
clients=1000
rounds=20

while (($#)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=../http/service.sh
source "$repo/bench/http/service.sh"
harness="$build/broadcast/bench_broadcast_client"
[[ -x "$harness" ]] || { echo "no $harness: build the target bench_broadcast_client" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
if [[ ! -d "$here/node_modules/ws" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
fi

# Each client is a descriptor in the harness and in the server; the service and Node inherit this.
hard=$(ulimit -Hn)
if [[ $hard == unlimited || $hard -gt 65536 ]]; then hard=65536; fi
ulimit -Sn "$hard"
if ((hard < 2 * clients + 256)); then
  echo "the open-file limit ($hard) is too small for $clients clients per server" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quelvar-bench-broadcast.XXXXXX)
node_pid=
cleanup() {
  bench_service_stop
  bench_stop_pid "$node_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

node "$here/node_broadcast_server.js" 0 >"$work/node.out" 2>"$work/node.err" &
node_pid=$!
node_port=
for ((i = 0; i < 100; i++)); do
  node_port=$(awk '/^listening/ {print $2}' "$work/node.out")
  [[ -n "$node_port" ]] && break
  bench_alive "$node_pid" || break
  sleep 0.1
done
if [[ -z "$node_port" ]]; then
  echo "the Node server did not start:" >&2
  cat "$work/node.err" >&2
  exit 1
fi

# --- measurement, under the ports lock --------------------------------------------------------
exec 9>"$BENCH_PORTS_LOCK"
if ! flock -w 600 9; then
  echo "the ports lock was not free within 10 minutes" >&2
  exit 1
fi
bench_service_start "$build" "$work"
"$harness" --clients "$clients" --rounds "$rounds" \
  --target "ours=127.0.0.1:$BENCH_SERVICE_PORT/socket/ws" --target "node=127.0.0.1:$node_port/" \
  --pid "ours=$BENCH_SERVICE_PID" --pid "node=$node_pid"
bench_service_stop
exec 9>&-  # the ports are free again
