#!/usr/bin/env bash
# Restart cycle: from GET /restart-service on the helper service to the new connection service
# answering GET /, next to a shell script doing the same three steps with the same tools (ask the
# connection service to drop its VPN, kill it with taskkill, start it with its start verb, all
# through the Linux powershell.exe stand-in). The two are interleaved, N rounds each, on a private
# drive root with the development service manager.
#   bench/restart_cycle/run.sh [--build build] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="$here/build"
if [ "${1:-}" = "--build" ]; then build=$(cd "$2" && pwd); shift 2; fi
rounds=${1:-10}
runtime="$build/runtime"
root=$(mktemp -d)
resources="$root/drives/C/Program Files/Quelvar Connect/resources"
mkdir -p "$resources/service" "$resources/services" "$root/units"
ln -s "$runtime/quelvar-connect-service" "$resources/service/quelvar-connect-service.exe"
ln -s "$runtime/quelvar-helper-service" "$resources/services/quelvar-helper-service.exe"
export QUELVAR_DRIVE_ROOT="$root/drives" ProgramData='C:\ProgramData' PATH="$runtime/linux:$PATH"
export QUELVAR_SYSTEMD_UNIT_DIR="$root/units" QUELVAR_SYSTEMCTL="$runtime/dev/systemctl"
service_folder="$resources/service"

"$runtime/quelvar-helper-service" >"$root/helper.log" 2>&1 &
helper=$!
cleanup() {
  (cd "$service_folder" && ./quelvar-connect-service.exe -service stop >/dev/null 2>&1) || true
  kill "$helper" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
(cd "$service_folder" && ./quelvar-connect-service.exe -service install && ./quelvar-connect-service.exe -service start) \
  >"$root/verbs.log" 2>&1

now_ms() { date +%s%3N; }
answers() { curl -fs -o /dev/null --max-time 2 "http://127.0.0.1:$1/"; }
wait_until_answers() {  # bounded: 30 s
  for _ in $(seq 1 3000); do answers "$1" && return 0; sleep 0.01; done
  echo "no answer on $1" >&2; return 1
}
wait_until_answers 49203
wait_until_answers 49205

by_route() {
  curl -fs -o /dev/null --max-time 60 http://localhost:49205/restart-service
}
by_script() {
  curl -fs -o /dev/null --max-time 60 http://127.0.0.1:49203/restart
  powershell.exe /c "taskkill.exe /F /IM quelvar-connect-service.exe" >/dev/null || true
  (cd "$service_folder" && powershell.exe /c '.\quelvar-connect-service.exe -service start' >/dev/null 2>&1)
}
cycle() {  # prints the milliseconds until the new process answers
  local start; start=$(now_ms)
  "$1"
  wait_until_answers 49203
  echo $(( $(now_ms) - start ))
}

route=() script=()
for i in $(seq 1 "$rounds"); do
  route+=("$(cycle by_route)")
  script+=("$(cycle by_script)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mr=$(median "${route[@]}") ms=$(median "${script[@]}")
printf 'rounds: %d\nGET /restart-service: median %s ms  (%s)\nshell script:         median %s ms  (%s)\nratio route/script: %s\n' \
  "$rounds" "$mr" "${route[*]}" "$ms" "${script[*]}" "$(awk -v a="$mr" -v b="$ms" 'BEGIN{printf "%.2f", a/b}')"
