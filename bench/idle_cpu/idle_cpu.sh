#!/bin/bash
# idle_cpu.sh - CPU time the connection service spends on a connected, idle VPN session.
#
#   flock /tmp/quelvar-ports.lock bench/idle_cpu/idle_cpu.sh [BUILD_DIR] [SECONDS]
#
# Starts the test peer (a real OpenVPN server on loopback) and the service from BUILD_DIR/runtime
# with the Linux stand-ins, connects, lets the session sit for SECONDS (default 60), and prints the
# CPU time (utime + stime from /proc/<pid>/stat, all threads) and context switches of the service
# and, separately, of the OpenVPN client it started. Needs root and a build with the targets
# quelvar-connect-service, powershell_standin and vpnpeer-bridge. Uses the service's fixed ports
# 49203 and 7505; every wait is bounded and only processes started here are ended, by pid.
set -u

BUILD=$(cd "${1:-$(dirname "$0")/../../build}" 2>/dev/null && pwd) || { echo "no build folder" >&2; exit 1; }
IDLE_SECONDS=${2:-60}
PEER_PORT=11970
API=http://127.0.0.1:49203
RUNTIME=$BUILD/runtime
PEER_SCRIPT=$BUILD/tests/peer/vpn-peer.sh
TICKS=$(getconf CLK_TCK)

fail() { echo "idle_cpu: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root (the peer's network namespace)"
for f in "$RUNTIME/quelvar-connect-service" "$RUNTIME/linux/powershell.exe" "$RUNTIME/dev/first-run" "$PEER_SCRIPT"; do
    [ -e "$f" ] || fail "$f is missing: build quelvar-connect-service, powershell_standin, first_run and vpnpeer-bridge"
done
for p in curl jq; do command -v $p > /dev/null || fail "$p is not installed"; done

WORK=$(mktemp -d /tmp/quelvar-idle-cpu-XXXXXX)
SERVICE_PID=
cleanup() {
    if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
        curl -s --max-time 15 "$API/vpn/disconnect" > /dev/null
        kill -TERM "$SERVICE_PID" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SERVICE_PID" 2>/dev/null
        wait "$SERVICE_PID" 2>/dev/null
    fi
    bash "$PEER_SCRIPT" stop "$WORK/peer" > /dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

bash "$PEER_SCRIPT" make "$WORK/peer" > "$WORK/peer.log" 2>&1 || fail "peer PKI: $(tail -3 "$WORK/peer.log")"
bash "$PEER_SCRIPT" server "$WORK/peer" --port "$PEER_PORT" --owner $$ >> "$WORK/peer.log" 2>&1 \
    || fail "peer server: $(tail -3 "$WORK/peer.log")"

DRIVES=$WORK/drives
mkdir -p "$DRIVES/C"  # the system drive; what lies below it the service makes or the user has
(cd "$RUNTIME" && exec env PATH="$RUNTIME/linux:$PATH" QUELVAR_DRIVE_ROOT="$DRIVES" ProgramData='C:\ProgramData' \
    ./quelvar-connect-service > "$WORK/service.out" 2> "$WORK/service.log" < /dev/null) &
SERVICE_PID=$!
for _ in $(seq 100); do curl -s --max-time 1 -o /dev/null "$API/" && break; sleep 0.1; done
curl -s --max-time 1 -o /dev/null "$API/" || fail "the service did not start: $(tail -3 "$WORK/service.log")"

jq -n --arg user "$(sed -n 1p "$WORK/peer/good.cred")" --arg password "$(sed -n 2p "$WORK/peer/good.cred")" \
    --rawfile vpn "$WORK/peer/client.ovpn" '{user_name: $user, password: $password, vpn: $vpn}' > "$WORK/connect.json"
connect() {
    curl -s --max-time 30 -H 'Content-Type: application/json' --data-binary @"$WORK/connect.json" "$API/vpn/connect"
}

# The logged-on user's roaming folder, which the desktop UI makes on a real machine.
QUELVAR_DRIVE_ROOT="$DRIVES" "$RUNTIME/dev/first-run" "$RUNTIME/linux/powershell.exe" > /dev/null ||
    fail "could not make the user's roaming folder"

answer=$(connect)
state=$(jq -r '.results.state' <<< "$answer" 2>/dev/null)
[ "$state" = CONNECTED ] || fail "connect answered: $answer"
OPENVPN_PID=
for pid in $(pgrep -P "$SERVICE_PID"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in openvpn*) OPENVPN_PID=$pid ;; esac
done
[ -n "$OPENVPN_PID" ] || fail "no OpenVPN client under the service"

# cpu PID: utime+stime in ticks (fields 14 and 15 after the name in parentheses)
cpu() { local s; s=$(cat "/proc/$1/stat") && s=${s##*) } && set -- $s && echo $(( ${12} + ${13} )); }
# oncpu PID: nanoseconds on a CPU, all threads (schedstat is finer than the 10 ms ticks)
oncpu() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d\n", n }'; }
# switches PID: voluntary + involuntary context switches of all its threads
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }

# Let the connect's own work (metric raise, DNS flush) finish before measuring.
sleep 2
sample() {  # PREFIX: cpu ticks, on-CPU ns and switches of both processes into PREFIX_* variables
    eval "$1_s=$(cpu "$SERVICE_PID") $1_o=$(cpu "$OPENVPN_PID")"
    eval "$1_sn=$(oncpu "$SERVICE_PID") $1_on=$(oncpu "$OPENVPN_PID")"
    eval "$1_sw=$(switches "$SERVICE_PID") $1_ow=$(switches "$OPENVPN_PID")"
}
sample start
sleep "$IDLE_SECONDS"
sample end
final=$(curl -s --max-time 5 "$API/vpn/state" | jq -r '.results.state')
[ "$final" = CONNECTED ] || fail "the session did not stay up (state $final)"

report() {  # NAME PID TICKS NANOSECONDS SWITCHES
    awk -v name="$1" -v pid="$2" -v ticks="$3" -v ns="$4" -v sw="$5" -v hz="$TICKS" -v secs="$IDLE_SECONDS" \
        -v threads="$(ls /proc/"$2"/task | wc -l)" 'BEGIN {
        printf "%-8s pid %-7d utime+stime %5.0f ms   on-CPU %8.3f ms (%.4f %% of one core)   %5d context switches (%.2f/s)   %d threads\n",
               name, pid, ticks * 1000 / hz, ns / 1e6, ns / 1e6 / (secs * 10), sw, sw / secs, threads }'
}
echo "connected, idle for $IDLE_SECONDS s (utime+stime in clock ticks of $((1000 / TICKS)) ms; on-CPU from schedstat)"
report service "$SERVICE_PID" $((end_s - start_s)) $((end_sn - start_sn)) $((end_sw - start_sw))
report openvpn "$OPENVPN_PID" $((end_o - start_o)) $((end_on - start_on)) $((end_ow - start_ow))
