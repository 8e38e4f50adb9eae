#!/usr/bin/env bash
# Time to CONNECTED: from POST /vpn/connect to the STATE_CHANGED CONNECTED event on the
# connection service's WebSocket, next to OpenVPN alone with the same profile and credentials
# (from its start to "Initialization Sequence Completed"), against the test's real OpenVPN peer
# on loopback. The two are interleaved, N rounds each; the table gives the median, minimum and
# maximum of each and the difference of the medians.
#   bench/connect_latency/run.sh [--build build] [rounds]     (as root; default 10 rounds)
# Needs a linux build with the service, the stand-ins and the test peer (cmake --build --preset linux).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="$here/build"
if [ "${1:-}" = "--build" ]; then build=$(cd "$2" && pwd); shift 2; fi
rounds=${1:-10}
peer="$build/tests/peer/vpn-peer.sh"
[ -x "$peer" ] || { echo "no test peer in $build/tests/peer: build the linux preset" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { "$peer" stop "$work/peer" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$peer" make "$work/peer" >/dev/null
"$peer" server "$work/peer" --port 11941 --owner $$ >/dev/null
python3 "$here/bench/connect_latency/latency.py" --runtime "$build/runtime" --peer "$work/peer" \
  --work "$work" --rounds "$rounds"
