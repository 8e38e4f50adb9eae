#!/usr/bin/env bash
# Runs every fuzz target of the linux-fuzz build (or those named) for <seconds> each over its
# committed corpus, a few at a time, and prints per target the executions, executions per
# second, coverage (cov: edges, ft: features), peak memory and findings. Exits 1 on any finding.
#
#   bench/fuzz/run.sh <seconds> [-j <targets at once>] [target ...]
#
# New inputs go to build-fuzz/fuzz-work/<target>/corpus, findings (crash-, leak-, timeout-,
# oom- files) beside it; the committed corpus is only read. Build first:
#   cmake --preset linux-fuzz && cmake --build --preset linux-fuzz -j4
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:?usage: run.sh <seconds> [-j N] [target ...]}
shift
jobs=3
if [ "${1:-}" = "-j" ]; then jobs=$2; shift 2; fi
bin=$here/build-fuzz/fuzz
work=$here/build-fuzz/fuzz-work
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/fuzz/*/*_fuzz.cpp; do targets+=("$(basename "$(dirname "$source")")"); done
fi

run_one() {
  local target=$1 dir=$work/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  # -close_fd_mask=1: the code under test may print on standard output; the fuzzer's own report
  # goes to standard error. Each input has 25 s before it counts as a hang.
  "$bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 -timeout=25 \
    -rss_limit_mb=2560 -max_len=65536 -artifact_prefix="$dir/" "$dir/corpus" "$here/fuzz/$target/corpus" \
    >"$dir/log" 2>&1 || echo "exit status $?" >>"$dir/log"
}

for target in "${targets[@]}"; do
  [ -x "$bin/fuzz_$target" ] || { echo "run.sh: no $bin/fuzz_$target (build the linux-fuzz preset)" >&2; exit 2; }
done
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

failed=0
printf '%-18s %12s %9s %7s %8s %8s %s\n' target executions exec/s cov ft rss_mb findings
for target in "${targets[@]}"; do
  log=$work/$target/log
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(find "$work/$target" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  if grep -q '^exit status' "$log" && [ "$findings" -eq 0 ]; then findings=1; fi  # e.g. a failure at start
  printf '%-18s %12s %9s %7s %8s %8s %s\n' "$target" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "$(stat peak_rss_mb)" "$findings"
  if [ "$findings" -gt 0 ]; then
    failed=1
    echo "--- $target: see $log" >&2
    grep -m 5 -E 'ERROR|property violated|SUMMARY|exit status' "$log" >&2 || true
  fi
done
exit $failed
