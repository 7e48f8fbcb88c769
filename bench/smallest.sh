#!/usr/bin/env bash
# Runs every benchmark program of a built tree once at its smallest size, one after the other, so
# that a benchmark a change left behind fails here, not in the hands of whoever runs it next. No
# figure is judged: each must end with status 0 within its limit.
#   bench/smallest.sh <tree>      (the window's benchmarks get a display of their own)
# A benchmark program with no line below fails the run: each new one says its smallest size here.
set -u
tree=$1
bench=$tree/bench
[ -d "$bench" ] || { echo "no $bench: build the tree with -DKESTRUNE_BENCH=ON" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/subagents"

# name|display|arguments (words; $scratch and $source_dir are expanded)
table='
app_control||1
app_conversations||10
app_exit||1
app_grok_watch||1 1
app_saves||1 10 0.1
app_start||1 1
app_state_lines||$source_dir/tests/data/app/real_cli_turn.jsonl 1 1
app_subagents_first_look||$scratch/subagents
app_window_agents|x|1 1
app_window_idle|x|1 1
app_window_inbox|x|1
app_window_memory|x|1
app_window_start|x|1 1
app_window_terminal_echo|x|1 1
app_window_terminal_flood|x|1 1
app_window_terminal_stream|x|1
avatar_bench||1
browser_headless||
chief_hash||
chief_outbox_bench||1
chief_tasks_bench||
http_bench||1 1
index_bench||1000
intake_bench||10
lead_turn_bench||1
mcp_cold_start||1
optimizer_audit_bench||1
redact||
scheduler_bench||1
shell_classify||ls
site_policy||
team_members_bench||1
turn_bench||1 1
'

failed=0
for program in "$bench"/bench_*; do
  [ -x "$program" ] || continue
  name=${program##*/bench_}
  line=$(printf '%s\n' "$table" | grep "^$name|")
  if [ -z "$line" ]; then
    echo "bench_$name: no smallest size in bench/smallest.sh"
    failed=1
    continue
  fi
  display=$(printf '%s' "$line" | cut -d'|' -f2)
  args=$(printf '%s' "$line" | cut -d'|' -f3 | sed "s|\$scratch|$scratch|g; s|\$source_dir|$source_dir|g")
  run=(timeout -k 10 "${BENCH_LIMIT:-300}")
  [ -n "$display" ] && run+=(xvfb-run -a)
  start=$(date +%s%N)
  # shellcheck disable=SC2086 # the arguments are words
  "${run[@]}" "$program" $args >"$scratch/out" 2>&1
  status=$?
  took=$((($(date +%s%N) - start) / 100000000))
  printf 'bench_%-26s exit %-3s %4d.%d s\n' "$name" "$status" $((took / 10)) $((took % 10))
  if [ "$status" != 0 ]; then
    tail -n 20 "$scratch/out" | sed 's/^/    /'
    failed=1
  fi
done
exit $failed
