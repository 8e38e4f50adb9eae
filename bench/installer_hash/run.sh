#!/usr/bin/env bash
# SHA-512 of a 1 GiB installer through the helper's check, side by side with openssl dgst -sha512
# on the same file, and the check's peak memory. Run by hand:
#   bench/installer_hash/run.sh [--build <bench build folder>] [--size-mib N] [--rounds N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build-bench
size_mib=1024
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target installer_hash_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pending"
head -c "$((size_mib << 20))" /dev/urandom >"$work/pending/setup.exe"
cat "$work/pending/setup.exe" >/dev/null  # both read from the page cache

ours=$("$build/installer_hash_bench" "$work" setup.exe | head -n 1)
theirs=$(openssl dgst -sha512 -binary "$work/pending/setup.exe" | base64 -w0)
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours vs $theirs" >&2; exit 1; }
echo "digest agrees with openssl"

# Alternating rounds, one after the other, so both see the same machine.
for round in $(seq "$rounds"); do
  start=$(date +%s.%N)
  "$build/installer_hash_bench" "$work" setup.exe | tail -n 1 | sed 's/^/checkDownloadedFile: /'
  mid=$(date +%s.%N)
  openssl dgst -sha512 "$work/pending/setup.exe" >/dev/null
  end=$(date +%s.%N)
  awk -v r="$round" -v a="$start" -v b="$mid" -v c="$end" \
    'BEGIN { printf "round %d: ours %.3f s, openssl %.3f s, throughput ratio (openssl time / ours) %.2f\n", r, b - a, c - b, (c - b) / (b - a) }'
done
