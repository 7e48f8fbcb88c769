// The anchor of bench_app_state_lines: every line of a recorded stream through JSON.parse and
// JSON.stringify, as a JavaScript program reading a child's stream-json would take it.
// Usage: node json_lines.js stream.jsonl turns → "<lines> lines in <seconds> s"
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const turns = Number(process.argv[3] || 5000);
let written = 0;
const start = process.hrtime.bigint();
for (let t = 0; t < turns; t++) for (const line of lines) written += JSON.stringify(JSON.parse(line)).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`${lines.length * turns} lines in ${seconds} s (${written} bytes written)`);
