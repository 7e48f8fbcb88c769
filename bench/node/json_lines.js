// The anchor of bench_app_state_lines: every line of a recorded stream through JSON.parse, and the
// fields the session state tracker's events carry written out with JSON.stringify, one event per
// change as the tracker emits them, as a JavaScript program reading a child's stream-json would.
// Usage: node json_lines.js stream.jsonl turns → "<lines> lines in <seconds> s"
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const turns = Number(process.argv[3] || 5000);
let written = 0;
let phase = null;
let lastText = '';
const emit = (event) => {
  written += JSON.stringify(event).length;
};
const setPhase = (p) => {
  if (phase === p) return;
  phase = p;
  emit({ kind: 'phase', phase: p });
};
function take(j) {
  switch (j.type) {
    case 'system':
      if (j.subtype === 'init') emit({ kind: 'init', session_id: j.session_id, model: j.model, permission_mode: j.permissionMode });
      else if (j.subtype === 'status' && j.status === 'requesting') setPhase('requesting');
      return;
    case 'stream_event': {
      const e = j.event || {};
      if (e.type === 'content_block_start') {
        const t = (e.content_block || {}).type;
        if (t === 'thinking') setPhase('thinking');
        else if (t === 'text') setPhase('writing');
      } else if (e.type === 'message_delta' && e.usage && e.usage.output_tokens) {
        emit({ kind: 'output_tokens', output_tokens: e.usage.output_tokens });
      }
      return;
    }
    case 'assistant': {
      const m = j.message || {};
      if (m.usage && j.parent_tool_use_id == null) {
        const u = m.usage;
        emit({ kind: 'usage', tokens: (u.input_tokens || 0) + (u.cache_read_input_tokens || 0) + (u.cache_creation_input_tokens || 0) });
      }
      let text = '';
      for (const item of m.content || []) {
        if (item.type === 'tool_use') emit({ kind: 'tool_start', tool_use_id: item.id, name: item.name, input: JSON.stringify(item.input) });
        else if (item.type === 'text') text += (text ? '\n' : '') + item.text;
      }
      if (text) lastText = text.slice(-240);
      return;
    }
    case 'user':
      for (const item of (j.message || {}).content || [])
        if (item && item.type === 'tool_result') emit({ kind: 'tool_end', tool_use_id: item.tool_use_id, is_error: !!item.is_error });
      return;
    case 'result':
      emit({
        kind: 'turn_end',
        subtype: j.subtype,
        ok: j.subtype === 'success' && !j.is_error,
        duration_ms: j.duration_ms,
        num_turns: j.num_turns,
        cost_usd: j.total_cost_usd,
        stop_reason: j.stop_reason,
        permission_denials: (j.permission_denials || []).map((d) => d.tool_name),
        final_text_tail: lastText,
      });
      phase = null;
      return;
  }
}
const start = process.hrtime.bigint();
for (let t = 0; t < turns; t++) for (const line of lines) take(JSON.parse(line));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`${lines.length * turns} lines in ${seconds} s (${written} bytes written)`);
