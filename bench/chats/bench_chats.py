#!/usr/bin/env python3
"""Chat tabs through appcore: 50 open chat terminals whose fake-claude children sit idle between
turns. Reports appcore's threads and RSS before and after, the time to open them, and the CPU
appcore spends per minute while they idle, beside what its children spend (the anchor).
usage: bench_chats.py APPCORE FAKE_CLAUDE [TABS] [SECONDS]"""
import json, os, select, shutil, subprocess, sys, tempfile, time

appcore, fake = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tabs = int(sys.argv[3]) if len(sys.argv) > 3 else 50
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
home = tempfile.mkdtemp(prefix="kestrune-bench-")
work = os.path.join(home, "P"); os.makedirs(work)
bin_dir = os.path.join(home, "bin"); os.makedirs(bin_dir)
os.symlink(fake, os.path.join(bin_dir, "claude"))
scen = os.path.join(home, "scen"); open(scen, "w").write("serve\n")
env = dict(HOME=home, KESTRUNE_LOG="warn", KESTRUNE_NPM_REGISTRY="http://127.0.0.1:9", PATH=bin_dir + ":/usr/bin:/bin", FAKE_CLAUDE_SCENARIO=scen,
           TMPDIR=home)
tick = os.sysconf("SC_CLK_TCK")

def status(pid):
    out = {}
    for l in open(f"/proc/{pid}/status"):
        k, _, v = l.partition(":")
        out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0])

def cpu_s(pid):
    # Nanoseconds on a CPU, thread by thread (schedstat): the clock ticks of /proc/<pid>/stat are
    # too coarse for a few milliseconds a minute. Ticks where schedstat is missing.
    total, seen = 0, False
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0]); seen = True
        except (OSError, ValueError, IndexError):
            pass
    if seen: return total / 1e9
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

def children(pid):
    kids = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try: kids += [int(k) for k in open(f"/proc/{pid}/task/{t}/children").read().split()]
        except OSError: pass
    return kids

def children_cpu_s(pid):
    total = 0.0
    for k in children(pid):
        try: total += cpu_s(k)
        except OSError: pass
    return total

class Core:
    def __init__(self):
        self.p = subprocess.Popen([appcore], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buf = b""; self.n = 0; self.seen = []
    def send(self, cmd, args):
        self.n += 1
        self.p.stdin.write((json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n").encode()); self.p.stdin.flush()
        return self.n
    def lines(self, timeout):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r: return []
        self.buf += os.read(self.p.stdout.fileno(), 1 << 20)
        out = self.buf.split(b"\n"); self.buf = out.pop()
        return [json.loads(l) for l in out if l]
    def call(self, cmd, args):
        i = self.send(cmd, args)
        while True:
            batch = self.lines(10)
            self.seen += batch
            for l in batch:
                if l.get("id") == i: return l
    def drain(self, until):
        while time.monotonic() < until: self.seen += self.lines(max(0.0, until - time.monotonic()))
    def close(self):
        self.send("noop", {}); self.p.stdin.write(b'{"ctl":"exit"}\n'); self.p.stdin.flush(); self.p.stdin.close(); self.p.wait(60)

c = Core()
c.drain(time.monotonic() + 1.0)
t0, r0 = status(c.p.pid)
start = time.monotonic()
def spawn():
    r = c.call("chat_spawn", {"args": {"cwd": work}})
    if "ok" not in r: sys.exit(f"chat_spawn: {r}")
    return r["ok"]["term_id"]
terms = [spawn() for _ in range(tabs)]
opened = time.monotonic() - start
# One turn each, so every child has answered and sits idle with its session known.
for t in terms: c.call("chat_send_user_text", {"termId": t, "text": "bonjour"})
def turn_ends():
    return sum(1 for l in c.seen if l.get("event") == "session_state" and l["payload"]["edge"]["kind"] == "turn_end")
until = time.monotonic() + 60
while turn_ends() < tabs and time.monotonic() < until: c.seen += c.lines(1)
ends = turn_ends()
c.drain(time.monotonic() + 2.0)
t1, r1 = status(c.p.pid)
u0 = cpu_s(c.p.pid); k0 = children_cpu_s(c.p.pid); w0 = time.monotonic()
c.drain(w0 + seconds)
used = cpu_s(c.p.pid) - u0; kids = children_cpu_s(c.p.pid) - k0; span = time.monotonic() - w0
t2, r2 = status(c.p.pid)
print(f"{tabs} chat tabs opened in {opened*1000:.0f} ms ({opened*1000/tabs:.1f} ms each), {ends} turns answered")
print(f"appcore threads: {t0} idle app, {t1} with {tabs} tabs ({(t1-t0)/tabs:.2f} per tab), {t2} after {span:.0f} s idle")
print(f"appcore RSS: {r0/1024:.1f} MiB idle app, {r1/1024:.1f} MiB with {tabs} tabs ({(r1-r0)/tabs:.0f} KiB per tab), {r2/1024:.1f} MiB after")
print(f"appcore CPU while the tabs idle: {used*1000:.1f} ms over {span:.0f} s = {used*60/span*1000:.1f} ms per minute; "
      f"its {len(children(c.p.pid))} children (the anchor): {kids*60/span*1000:.1f} ms per minute")
print("load average %.2f %.2f %.2f" % os.getloadavg())
c.close()
shutil.rmtree(home, ignore_errors=True)
