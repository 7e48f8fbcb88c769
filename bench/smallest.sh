#!/usr/bin/env bash
# Every benchmark of a built tree at its smallest size, several at once: one that no longer runs (a
# crash, an error, a wrong answer, a hang, a file it no longer finds) fails the run, as one that no
# longer compiles fails the build. A goal missed (exit status 3) is a figure of a small case on a
# busy machine, not a fault. Prints one line per benchmark (its name, its seconds, ok or what broke),
# then the end of each broken one's output.
#   bench/smallest.sh BUILD_DIR    a tree configured with -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=ON
#   SMALLEST_JOBS=N                how many run at once (default 6)
# None of them listens on a fixed port: they share the machine with nothing but its cores.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/smallest.sh BUILD_DIR}" && pwd) || exit 2
jobs=${SMALLEST_JOBS:-6}
# The window tests' programs and variables, as the tree's CMake wrote them.
[ -f "$build/bench/window.env" ] || { echo "no $build/bench/window.env: configure with -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=ON"; exit 2; }
while IFS= read -r line; do [ -n "$line" ] && export "$line"; done <"$build/bench/window.env"

scratch=$(mktemp -d /tmp/kestrune-smallest-XXXXXX) || exit 2
trap 'rm -rf "$scratch"' EXIT
export KESTRUNE_E2E_OUT="$scratch/shots" KESTRUNE_NPM_REGISTRY=http://127.0.0.1:9
export B="$build/bench" APPCORE="$build/app/appcore" MCP="$build/app/kestrune-mcp" REPO="$repo" SCRATCH="$scratch"

# The sub-agent watch's first look needs a sub-agent's transcript: a real CLI's turn.
mkdir -p "$scratch/subagents" "$scratch/claude"
cp "$repo/tests/data/app/real_cli_turn.jsonl" "$scratch/subagents/agent-a0b1c2.jsonl"
# The terminals' benchmark resumes a claude found first on PATH: the stand-in.
ln -s "$FAKE_CLAUDE_BIN" "$scratch/claude/claude"

# name, seconds it may take, how it runs (plain; window: under a virtual display as the window
# tests run; page: the same from web/app; lab: a window with the SSH tests' throwaway machines),
# then its command. The longest come first, so that the run ends with the short ones.
plan() {
    cat <<'EOF'
app_window_terminal_echo|450|window|$B/bench_app_window_terminal_echo 1 10
app_window_inbox|300|window|$B/bench_app_window_inbox 1
app_window_agents|300|lab|$B/bench_app_window_agents 1 1
app_window_terminal_stream|240|window|$B/bench_app_window_terminal_stream 1
window_first_token|180|page|node $REPO/bench/chats/window_first_token.mjs 1
optimizer_audit_bench|180|plain|$B/bench_optimizer_audit_bench 1
chief_tasks_bench|180|plain|$B/bench_chief_tasks_bench
app_window_memory|180|window|$B/bench_app_window_memory 1
browser_headless|180|plain|$B/bench_browser_headless
app_window_idle|150|window|$B/bench_app_window_idle 1 1
window_later_turn|150|page|node $REPO/bench/chats/window_later_turn.mjs 1 1
app_window_terminal_flood|150|window|$B/bench_app_window_terminal_flood 1 1
bench_terminals|120|plain|python3 $REPO/bench/terminals/bench_terminals.py $APPCORE $SCRATCH/claude
chief_hash|120|plain|$B/bench_chief_hash
office_desks|90|page|node $REPO/bench/window/office_desks.mjs 1
window_long_turn|90|page|node $REPO/bench/chats/window_long_turn.mjs 100
scheduler_bench|90|plain|$B/bench_scheduler_bench 1
app_window_start|90|window|$B/bench_app_window_start 1 1
window_long_turn_deltas|90|page|node $REPO/bench/chats/window_long_turn.mjs 100 deltas
agents_speed|90|page|env KESTRUNE_BENCH_AGENTS=1 node e2e/agents-speed.bench.mjs
intake_bench|60|plain|$B/bench_intake_bench 10
http_bench|60|plain|$B/bench_http_bench 1 1
bench_chats|60|plain|python3 $REPO/bench/chats/bench_chats.py $APPCORE $FAKE_CLAUDE_BIN 1 1
team_members_bench|60|plain|$B/bench_team_members_bench 1
index_bench|60|plain|$B/bench_index_bench 1000
turn_bench|60|plain|$B/bench_turn_bench 1 1
chief_outbox_bench|60|plain|$B/bench_chief_outbox_bench 1
mcp_cold_start|60|plain|$B/bench_mcp_cold_start 1 $MCP
mcp_cold_start_daemon|60|plain|$B/bench_mcp_cold_start 1
app_grok_watch|60|plain|$B/bench_app_grok_watch 1 1
app_saves|60|plain|$B/bench_app_saves 1 10 0.5
app_start|60|plain|$B/bench_app_start 1 10
app_control|60|plain|$B/bench_app_control 10
app_state_lines|60|plain|$B/bench_app_state_lines $REPO/tests/data/app/real_cli_turn.jsonl 1 1
app_exit|60|plain|$B/bench_app_exit 1
app_conversations|60|plain|$B/bench_app_conversations 10
app_subagents_first_look|60|plain|$B/bench_app_subagents_first_look $SCRATCH/subagents
avatar_bench|60|plain|$B/bench_avatar_bench 1
lead_turn_bench|60|plain|$B/bench_lead_turn_bench 1
shell_classify|60|plain|$B/bench_shell_classify
site_policy|60|plain|$B/bench_site_policy
redact|60|plain|$B/bench_redact
EOF
}

# One benchmark: its output to NAME.log, then "status seconds" to NAME.done. timeout signals the
# whole process group, so a hung window's driver and display go with it.
run_one() {
    local name=$1 bound=$2 mode=$3 command=$4 start status
    start=$EPOCHREALTIME
    (
        cd "$repo/web/app" || exit 2
        case $mode in
        plain) exec timeout -k 10 "$bound" bash -c "$command" ;;
        window | page | lab)
            exec timeout -k 10 "$bound" sh "$repo/tests/app/kestrune_agent_test.sh" xvfb bash -c "$command" ;;
        esac
    ) >"$scratch/$name.log" 2>&1 </dev/null
    status=$?
    echo "$status $(awk "BEGIN { print $EPOCHREALTIME - $start }")" >"$scratch/$name.done"
}

verdict() {
    local name=$1 bound=$2 status=$3
    case $status in
    0) echo ok ;;
    3) echo "ok (goal missed at this size)" ;;
    124 | 137) echo "BROKEN: still running after ${bound} s" ;;
    129 | 1[3-5][0-9]) echo "BROKEN: killed by signal $((status - 128))" ;;
    *) echo "BROKEN: exit status $status" ;;
    esac
}

# A benchmark added without its line here would never run: it fails the run as a broken one.
unplanned=() planned=$(plan)
for f in "$repo"/bench/*.cpp; do
    n=$(basename "$f" .cpp)
    grep -q "/bench_$n\( \|\$\)" <<<"$planned" || unplanned+=("bench_$n")
done
for f in "$repo"/bench/*/*.py "$repo"/bench/*/*.mjs "$repo"/web/app/e2e/*.bench.mjs; do
    grep -qF "/$(basename "$f")" <<<"$planned" || unplanned+=("${f#"$repo"/}")
done

started=$(date +%s)
skipped=()
while IFS='|' read -r name bound mode command; do
    if [ "$mode" = lab ]; then
        # As the SSH tests: the machines need root for their namespaces, and sshd.
        if [ "$(id -u)" -ne 0 ]; then skipped+=("$name: needs root for the machines' namespaces"); continue; fi
        if [ ! -x /usr/sbin/sshd ]; then skipped+=("$name: no sshd (make deps installs openssh-server)"); continue; fi
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    # Its own messages (a child killed by a signal) would stand among the lines: the verdict says it.
    run_one "$name" "$bound" "$mode" "$command" 2>/dev/null &
    echo "$name|$bound" >>"$scratch/started"
done < <(plan)
wait

broken=0
while IFS='|' read -r name bound; do
    read -r status seconds <"$scratch/$name.done"
    line=$(verdict "$name" "$bound" "$status")
    printf '%-32s %7.1f s  %s\n' "$name" "$seconds" "$line"
    case $line in BROKEN*) broken=$((broken + 1)) ;; esac
done <"$scratch/started"
for u in "${unplanned[@]}"; do printf '%-32s    BROKEN: not run by bench/smallest.sh\n' "$u"; broken=$((broken + 1)); done
for s in "${skipped[@]}"; do printf '%-32s    skipped: %s\n' "${s%%:*}" "${s#*: }"; done
while IFS='|' read -r name bound; do
    read -r status _ <"$scratch/$name.done"
    case $(verdict "$name" "$bound" "$status") in
    BROKEN*) echo "--- $name (last lines)"; tail -n 30 "$scratch/$name.log" ;;
    esac
done <"$scratch/started"
echo "$(wc -l <"$scratch/started") benchmarks in $(($(date +%s) - started)) s, $broken broken, ${#skipped[@]} skipped"
[ "$broken" -eq 0 ]
