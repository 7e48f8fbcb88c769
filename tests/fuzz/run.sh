#!/usr/bin/env bash
# Runs libFuzzer targets of a KESTRUNE_FUZZ tree for a while each, a few at a time:
#   tests/fuzz/run.sh <fuzz tree> <seconds> <jobs> [target…]
# FUZZ_TIMEOUT (default 30) is the seconds one input may take before it counts as a hang: generous,
# since a busy machine stalls a process for seconds.
# Each target starts from a copy of its seeds in <tree>/fuzz-work/<target>/corpus (what it learns
# stays there, never in the committed corpus), writes its log beside it and any crashing input
# to <tree>/fuzz-work/<target>/findings/. Prints each target's last status line; fails when a
# target found something.
set -u
tree=$1 seconds=$2 jobs=$3
shift 3
list=$tree/tests/fuzz/targets.list
[ -f "$list" ] || { echo "no $list: build the fuzz tree first" >&2; exit 2; }
work=$tree/fuzz-work
mkdir -p "$work"

run_one() {
  name=$1 program=$2 flags=$3 seeds=$4
  dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/findings"
  for s in $seeds; do cp -R "$s"/. "$dir/corpus/" 2>/dev/null; done
  # shellcheck disable=SC2086 # the options and folders are words
  "$program" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -print_final_stats=1 $flags \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1
  echo $? >"$dir/status"
}

# The target's name, then the targets asked for: every target when none is.
wanted() {
  n=$1
  shift
  [ $# -eq 0 ] && return 0
  for t in "$@"; do [ "$t" = "$n" ] && return 0; done
  return 1
}

running=0
while IFS='|' read -r name program flags seeds; do
  # shellcheck disable=SC2068
  # A status left by an earlier run would be reported as this run's.
  rm -f "$work/$name/status"
  wanted "$name" ${@+"$@"} || continue
  run_one "$name" "$program" "$flags" "$seeds" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done <"$list"
wait

failed=0
ran=0
while IFS='|' read -r name program flags seeds; do
  [ -f "$work/$name/status" ] || continue
  ran=$((ran + 1))
  status=$(cat "$work/$name/status")
  last=$(grep -E '^#[0-9]+' "$work/$name/log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log")
  # Crashes, leaks, hangs and memory blow-ups; a slow unit is only reported (a loaded machine
  # stalls any process now and then).
  found=$(find "$work/$name/findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$work/$name/findings" -type f -name 'slow-unit-*' | wc -l)
  printf '%-15s exit %s  runs %s  findings %s  slow %s  %s\n' "$name" "$status" "${runs:-?}" "$found" "$slow" "$last"
  [ "$status" = 0 ] && [ "$found" = 0 ] || failed=1
done <"$list"
# A run of nothing proves nothing: a name asked for that no target has is a mistake.
[ "$ran" -gt 0 ] || { echo "no fuzz target ran (asked for: ${*:-every target})" >&2; exit 2; }
exit $failed
