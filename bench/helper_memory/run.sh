#!/usr/bin/env bash
# The helper service's resident memory while idle: started from a terminal on a private drive
# root, read from /proc after it has served one GET / and sat for a few seconds.
#   bench/helper_memory/run.sh [--build build-production]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="$here/build"
if [ "${1:-}" = "--build" ]; then build=$(cd "$2" && pwd); shift 2; fi
runtime="$build/runtime"
root=$(mktemp -d)
QUELVAR_DRIVE_ROOT="$root/drives" ProgramData='C:\ProgramData' PATH="$runtime/linux:$PATH" \
  QUELVAR_SYSTEMD_UNIT_DIR="$root/units" QUELVAR_SYSTEMCTL="$runtime/dev/systemctl" \
  "$runtime/quelvar-helper-service" >"$root/helper.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 1 100); do curl -fs -o /dev/null http://localhost:49205/ && break; sleep 0.1; done
sleep 5
echo "helper service, idle after one GET /:"
grep -E '^(VmRSS|RssAnon|RssFile|Threads)' "/proc/$pid/status"
