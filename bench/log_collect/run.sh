#!/usr/bin/env bash
# POST /log/collect on a large application data folder, side by side with `zip -r -6 -X` of the
# same tree, in alternating rounds; and the helper's peak resident memory. Run by hand:
#   bench/log_collect/run.sh [--build <bench build folder>] [--size-mib N] [--files N] [--rounds N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build-bench
size_mib=300
files=3000
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
# The echo service on loopback, where nothing answers: a benchmark sends nothing off the machine.
cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPUBLIC_IP_URL="http://127.0.0.1:9/?format=text" >/dev/null
cmake --build "$build" --target quelvar-helper-service powershell_standin >/dev/null
runtime="$build/runtime"

root=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root"' EXIT
# Nobody is seated in an empty utmp file, so the helper falls back to its own account's profile.
user=$(id -un)
appdata="$root/drives/C/Users/$user/AppData/Roaming/Quelvar Connect"
desktop="$root/drives/C/Users/$user/Desktop"
mkdir -p "$appdata" "$desktop"
: >"$root/utmp"
python3 "$here/make_tree.py" "$appdata" "$size_mib" "$files"
echo "tree: $(du -sm "$appdata" | cut -f1) MiB in $(find "$appdata" -type f | wc -l) files"

QUELVAR_DRIVE_ROOT="$root/drives" ProgramData='C:\ProgramData' PATH="$runtime/linux:$PATH" \
  QUELVAR_UTMP_FILE="$root/utmp" QUELVAR_SYSTEMD_UNIT_DIR="$root/units" QUELVAR_SYSTEMCTL="$runtime/dev/systemctl" \
  "$runtime/quelvar-helper-service" >"$root/helper.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do curl -fs -o /dev/null http://127.0.0.1:49205/ && break; sleep 0.1; done

find "$appdata" -type f -exec cat {} + >/dev/null  # both read from the page cache
for round in $(seq "$rounds"); do
  rm -rf "$desktop/Quelvar_Connect_Diagnostic_Logs" "$root/reference.zip"
  start=$(date +%s.%N)
  answer=$(curl -s --max-time 600 -X POST -H 'Content-Type: application/json' \
    -d "{\"path\":\"C:\\\\Users\\\\$user\\\\Desktop\"}" http://127.0.0.1:49205/log/collect)
  mid=$(date +%s.%N)
  (cd "$appdata" && zip -r -6 -X -q "$root/reference.zip" .)
  end=$(date +%s.%N)
  case $answer in *'"90003"'*) ;; *) echo "collection failed: $answer" >&2; tail -n 20 "$root/helper.log" >&2; exit 1 ;; esac
  ours=$(stat -c %s "$desktop"/Quelvar_Connect_Diagnostic_Logs/*.zip)
  theirs=$(stat -c %s "$root/reference.zip")
  awk -v r="$round" -v a="$start" -v b="$mid" -v c="$end" -v o="$ours" -v t="$theirs" \
    'BEGIN { printf "round %d: collect %.2f s, zip %.2f s, time ratio (ours / zip) %.2f; size %.1f MiB vs %.1f MiB, ratio %.3f\n",
             r, b - a, c - b, (b - a) / (c - b), o / 1048576, t / 1048576, o / t }'
done
unzip -tqq "$desktop"/Quelvar_Connect_Diagnostic_Logs/*.zip
grep -E '^(VmHWM|VmRSS)' "/proc/$pid/status" | sed 's/^/helper service /'
