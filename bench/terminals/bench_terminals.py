#!/usr/bin/env python3
"""Terminals through appcore: 50 MB through one terminal (events/s, appcore's CPU) against the same
bytes read from a pseudo-terminal by Python's pty module; a resumed 100 MB transcript replayed by
its watcher; 50 open terminals' threads and RSS; 10 full terminals' RSS and a full terminal drawn
again, whole and as a pane of 5 000 rows keeps it.
usage: bench_terminals.py APPCORE FAKE_CLAUDE_DIR"""
import json, os, pty, select, subprocess, sys, tempfile, time

appcore, fake_dir = sys.argv[1], sys.argv[2]
home = tempfile.mkdtemp(prefix="kestrune-bench-")
work = os.path.join(home, "w"); os.makedirs(work)
env = dict(os.environ, HOME=home, SHELL="/bin/sh", KESTRUNE_LOG="warn", KESTRUNE_NPM_REGISTRY="http://127.0.0.1:9", PATH=fake_dir + ":/usr/bin:/bin")
big = os.path.join(home, "big.txt")
with open(big, "w") as f:
    line = "0123456789abcdefghijklmnopqrstuvwxyz é ü ß € 😀 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
    f.write(line * (50_000_000 // len(line.encode())))
size = os.path.getsize(big)

class Core:
    def __init__(self):
        self.p = subprocess.Popen([appcore], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buf = b""; self.n = 0
        # Events read with a call's answer, before or after it: the replay may start before
        # spawn_terminal answers.
        self.early = []
    def send(self, cmd, args):
        self.n += 1
        self.p.stdin.write((json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n").encode()); self.p.stdin.flush()
        return self.n
    def read(self, timeout):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r: return []
        self.buf += os.read(self.p.stdout.fileno(), 1 << 20)
        out = self.buf.split(b"\n"); self.buf = out.pop()
        return [json.loads(l) for l in out if l]
    def lines(self, timeout):
        if self.early:
            out, self.early = self.early, []
            return out
        return self.read(timeout)
    def call(self, cmd, args):
        i = self.send(cmd, args)
        while True:
            got = self.read(10)
            for k, l in enumerate(got):
                if l.get("id") == i:
                    self.early += got[k + 1:]
                    return l
                self.early.append(l)
    def close(self):
        self.p.stdin.close(); self.p.wait(30)

def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

# 1. 50 MB through one terminal, a tab's: its output kept and written as the tab's history.
c = Core()
tid = c.call("spawn_terminal", {"cwd": work, "resumeSessionId": "bench-tab", "projectId": "bench"})["ok"]["id"]
cpu0 = cpu(c.p.pid)
c.call("pty_write", {"id": tid, "data": "stty -echo; cat %s; echo FIN-$((6*7))\n" % big})
t0 = time.monotonic(); events = 0; got = 0; tail = ""
while True:
    done = False
    for l in c.lines(10):
        if l.get("event") == "pty_data":
            events += 1; d = l["payload"]["data"]; got += len(d.encode()); tail = (tail + d)[-64:]
            if "FIN-42" in tail: done = True
    if done: break
t_app = time.monotonic() - t0
cpu_app = cpu(c.p.pid) - cpu0
c.call("kill_terminal", {"id": tid})
# The yardstick: the same cat read straight from a pseudo-terminal, no events.
pid, fd = pty.fork()
if pid == 0:
    os.execv("/bin/sh", ["sh", "-c", "stty -echo; cat %s; echo FIN-$((6*7))" % big])
t0 = time.monotonic(); raw = 0; tail = b""
while True:
    try: d = os.read(fd, 65536)
    except OSError: break
    if not d: break
    raw += len(d); tail = (tail + d)[-64:]
os.waitpid(pid, 0)
t_raw = time.monotonic() - t0
print(f"50 MB terminal: {size/1e6:.1f} MB in {t_app:.2f} s, {events} pty_data events ({events/t_app:.0f}/s, "
      f"{got/events:.0f} B each), {size/t_app/1e6:.0f} MB/s, appcore CPU {cpu_app:.2f} s; raw pty read {t_raw:.2f} s; "
      f"ratio {t_app/t_raw:.2f}x")

# 2. A resumed 100 MB transcript replayed by its watcher.
sid = "0f0e0d0c-0b0a-4908-8706-050403020100"
proj = os.path.join(home, ".claude", "projects", "".join(ch if ch.isalnum() else "-" for ch in work))
os.makedirs(proj, exist_ok=True)
rec = json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "x" * 900}]}}) + "\n"
count = 100_000_000 // len(rec)
with open(os.path.join(proj, sid + ".jsonl"), "w") as f: f.write(rec * count)
scen = os.path.join(home, "scen"); open(scen, "w").write("hang\n")
env["FAKE_CLAUDE_SCENARIO"] = scen
c.close(); c = Core()
t0 = time.monotonic()
got = c.call("spawn_terminal", {"cwd": work, "kind": "claude", "resumeSessionId": sid})
if "ok" not in got: sys.exit(f"a Claude terminal did not start: {got}")
tid = got["ok"]["id"]
n = 0
while n < count:
    for l in c.lines(10):
        if l.get("event") == "agent_jsonl_line": n += 1
t_replay = time.monotonic() - t0
print(f"100 MB transcript: {count} lines replayed in {t_replay:.2f} s ({count/t_replay:.0f} lines/s, {100/t_replay:.0f} MB/s)")
c.call("kill_terminal", {"id": tid})
c.close()

# 3. 50 open terminals.
c = Core()
c.call("kill_terminal", {"id": c.call("spawn_terminal", {"cwd": work})["ok"]["id"]})
time.sleep(0.5)
def status():
    s = open(f"/proc/{c.p.pid}/status").read().split("\n")
    get = lambda k: next(l.split()[1] for l in s if l.startswith(k))
    return int(get("Threads:")), int(get("VmRSS:"))
th0, rss0 = status()
ids = [c.call("spawn_terminal", {"cwd": work})["ok"]["id"] for _ in range(50)]
time.sleep(0.5)
th1, rss1 = status()
print(f"50 terminals: threads {th0} -> {th1} (+{th1-th0}), RSS {rss0/1024:.1f} -> {rss1/1024:.1f} MiB (+{(rss1-rss0)/50:.0f} KiB each)")
t0 = time.monotonic()
for i in ids: c.send("kill_terminal", {"id": i})
c.call("spawn_terminal", {"cwd": work})
print(f"50 kills answered in {time.monotonic()-t0:.2f} s")
c.close()

# 4. 10 full terminals (8 MB each, past what a terminal keeps), then one drawn again.
c = Core()
c.call("kill_terminal", {"id": c.call("spawn_terminal", {"cwd": work})["ok"]["id"]})
time.sleep(0.5)
_, rss0 = status()
eight = os.path.join(home, "eight.txt")
with open(big) as f, open(eight, "w") as g: g.write(f.read(8_000_000))
full = []
for k in range(10):
    tid = c.call("spawn_terminal", {"cwd": work, "resumeSessionId": f"full-{k}", "projectId": "bench"})["ok"]["id"]
    c.call("pty_write", {"id": tid, "data": "stty -echo; cat %s; echo FIN-$((6*7))\n" % eight})
    tail = ""
    while "FIN-42" not in tail:
        for l in c.lines(10):
            if l.get("event") == "pty_data" and l["payload"]["id"] == tid: tail = (tail + l["payload"]["data"])[-64:]
    full.append(tid)
time.sleep(0.5)
_, rss1 = status()
print(f"10 full terminals: RSS {rss0/1024:.1f} -> {rss1/1024:.1f} MiB (+{(rss1-rss0)/10/1024:.1f} MiB each)")
for label, extra in (("whole", {}), ("5 000 rows", {"scrollback": 5024})):
    t0 = time.monotonic()
    i = c.send("spawn_terminal", {"cwd": work, "resumeSessionId": "full-0", "projectId": "bench", **extra})
    sent = 0; answered = False
    while not answered:
        for l in c.lines(10):
            if l.get("event") == "pty_data" and l["payload"].get("replay"): sent = len(l["payload"]["data"].encode())
            if l.get("id") == i: answered = True
    print(f"a full terminal drawn again ({label}): {sent/1e6:.2f} MB sent in {(time.monotonic()-t0)*1000:.0f} ms")
c.close()
