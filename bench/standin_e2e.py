#!/usr/bin/env python3
"""End-to-end figures of the built release binary against the stand-in platform.

  python3 bench/standin_e2e.py [--bin build/release] [--agents 20] [--rounds 100] [--starts 10]

Measures, with p50/p99:
  - posting a message to its pointer line read by the agent's tool, for long-poll, push wake and
    webhook wake (rounds spread over the agents, so each courier is idle when its message comes);
  - `brannox run --all` with the agents: to the "listening" line, and to every courier idle
    (its poll held by the platform, or its push/webhook wake in place);
  - `brannox status` on the agents.
The load average is printed with the figures.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


def fmt(xs):
    return "p50 %7.1f ms  p99 %7.1f ms  (n=%d, min %.1f, max %.1f)" % (
        pct(xs, 50) * 1000, pct(xs, 99) * 1000, len(xs), min(xs) * 1000, max(xs) * 1000)


class Standin:
    def __init__(self, binary, args, log):
        self.p = subprocess.Popen([binary] + args, stdin=subprocess.PIPE, stdout=open(log, "w"),
                                  stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(log) as f:
                first = f.readline()
            if first.endswith("\n"):
                self.origin = first.strip()
                return
            time.sleep(0.02)
        raise SystemExit("the stand-in did not start")

    def call(self, method, path, body=None):
        req = urllib.request.Request(self.origin + path, data=json.dumps(body).encode() if body is not None else None,
                                     method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read().decode() or "{}")

    def mcp(self, token, tool, arguments):
        body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
        req = urllib.request.Request(self.origin + "/mcp/messaging", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read().decode())

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


TOOL = r"""#!/bin/sh
stty -icanon
printf 'stand-in tool\n  ? for shortcuts\n'
while IFS= read -r line; do
  printf '%%s\n' "$line" >> '%(log)s'
  python3 '%(mark)s' '%(token)s' "$line" &
  printf '  ? for shortcuts\n'
done
"""

MARK = r"""import json, re, sys, urllib.request
token, line = sys.argv[1:3]
for mid in re.findall(r'\bm-[0-9]+\b', line):
    body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "mark_read", "arguments": {"message_id": mid}}}
    req = urllib.request.Request("%s/mcp/messaging", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    urllib.request.urlopen(req, timeout=10).read()
"""


class Scene:
    """A scratch HOME and project with n agents, a private tmux server and the stand-in."""

    def __init__(self, bindir, n, mode):
        self.bindir = bindir
        self.dir = tempfile.mkdtemp(prefix="brannox-bench-")
        self.home = os.path.join(self.dir, "home")
        self.project = os.path.join(self.dir, "project")
        self.sock = os.path.join(self.dir, "tmux.sock")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.project, ".brannox", "agents"))
        args = ["--push"] if mode == "push" else []
        self.names = ["agent%02d" % i for i in range(n)]
        for name in self.names:
            args += ["--agent", name]
        self.standin = Standin(os.path.join(bindir, "brannox-standin"), args, os.path.join(self.dir, "standin.log"))
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "SHELL": "/bin/sh"}
        mark = os.path.join(self.dir, "mark_read.py")
        with open(mark, "w") as f:
            f.write(MARK % self.standin.origin)
        self.port = None
        if mode == "webhook":
            import socket
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
            s.close()
        for name in self.names:
            token = "tok-" + name
            tool = os.path.join(self.dir, name + ".sh")
            with open(tool, "w") as f:
                f.write(TOOL % {"log": self.read_log(name), "mark": mark, "token": token})
            os.chmod(tool, 0o700)
            cfg = {"token": token, "host": self.standin.origin,
                   "courier": {"provider": "claude", "command": tool, "session": "brannox-" + name,
                               "tmux": "tmux -S %s -f /dev/null" % self.sock, "cwd": self.project}}
            if mode == "webhook":
                url = "http://127.0.0.1:%d/wake/%s" % (self.port, name)
                answer = self.standin.mcp(token, "register_endpoint", {"url": url})
                secret = answer["result"]["structuredContent"]["secret"]
                cfg["endpoint"] = {"url": url, "secret": secret, "port": self.port, "bind": "127.0.0.1"}
            path = os.path.join(self.project, ".brannox", "agents", name + ".json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            os.chmod(path, 0o600)
        self.pool = None

    def read_log(self, name):
        return os.path.join(self.dir, name + ".read")

    def brannox(self, *args, **kw):
        return subprocess.Popen([os.path.join(self.bindir, "brannox")] + list(args) + ["--dir", self.project],
                                env=self.env, cwd=self.project, **kw)

    def start_pool(self):
        """Starts `run --all`; the seconds to the listening line."""
        began = time.time()
        self.events = open(os.path.join(self.dir, "events.log"), "w+")
        self.pool = self.brannox("run", "--all", stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "pool.err"), "a"))
        while True:
            line = self.pool.stdout.readline().decode()
            if not line:
                raise SystemExit("the pool ended: " + open(os.path.join(self.dir, "pool.err")).read()[-2000:])
            if line.startswith("listening"):
                return time.time() - began

    def wait_idle(self, mode, limit=60):
        """Waits until every courier is idle: its poll held, or its wake in place."""
        deadline = time.time() + limit
        while time.time() < deadline:
            if mode == "long-poll":
                if self.standin.call("GET", "/_standin/held")["held"] >= len(self.names):
                    return True
            else:
                # Each courier polled once and the pool's wake is in place.
                calls = self.standin.call("GET", "/_standin/calls?tool=await_messages")["calls"]
                polled = {c["agent"] for c in calls}
                if len(polled) >= len(self.names) and self.wake_ready(mode):
                    return True
            time.sleep(0.01)
        return False

    def wake_ready(self, mode):
        if mode == "webhook":
            return True
        # The hub subscribed every agent's channel: a push event now reaches them.
        err = open(os.path.join(self.dir, "pool.err")).read()
        return err.count("push wake active") >= len(self.names)

    def stop_pool(self):
        if self.pool:
            self.pool.send_signal(signal.SIGINT)
            try:
                self.pool.wait(30)
            except subprocess.TimeoutExpired:
                self.pool.kill()
                self.pool.wait()
            self.pool = None

    def close(self):
        self.stop_pool()
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "kill-server"], stderr=subprocess.DEVNULL)
        self.standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def latency(scene, rounds, spacing):
    out = []
    for i in range(rounds):
        name = scene.names[i % len(scene.names)]
        log = scene.read_log(name)
        before = os.path.getsize(log) if os.path.exists(log) else 0
        began = time.time()
        mid = scene.standin.call("POST", "/_standin/messages", {"to": name, "from": "bench", "text": "round %d" % i})["id"]
        deadline = began + 30
        while time.time() < deadline:
            if os.path.exists(log) and os.path.getsize(log) > before:
                with open(log) as f:
                    f.seek(before)
                    if mid in f.read():
                        break
            time.sleep(0.002)
        else:
            print("  round %d: no pointer within 30 s" % i, file=sys.stderr)
            continue
        out.append(time.time() - began)
        time.sleep(spacing)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    ap.add_argument("--agents", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--modes", default="long-poll,push,webhook")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bin)
    # Each agent gets a message every agents*spacing seconds: more than the courier's 15 s look
    # for the receipt, so each round finds its courier idle.
    spacing = max(0.0, 17.0 / a.agents)
    print("load average before: %s" % open("/proc/loadavg").read().strip())
    for mode in a.modes.split(","):
        scene = Scene(bindir, a.agents, mode)
        try:
            listening = scene.start_pool()
            began = time.time()
            idle = scene.wait_idle(mode)
            print("%-9s run --all, %d agents: listening %.0f ms, all idle %s" % (
                mode, a.agents, listening * 1000, "%.0f ms after it" % ((time.time() - began) * 1000) if idle else "NOT within 60 s"))
            xs = latency(scene, a.rounds, spacing)
            print("%-9s post -> pointer read by the tool: %s" % (mode, fmt(xs)))
            if mode == "long-poll":
                st = []
                for _ in range(20):
                    t = time.time()
                    scene.brannox("status", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).wait()
                    st.append(time.time() - t)
                print("status, %d agents: %s" % (a.agents, fmt(st)))
        finally:
            scene.close()
        print("load average: %s" % open("/proc/loadavg").read().strip())
    # Startup alone, repeated.
    scene = Scene(bindir, a.agents, "long-poll")
    try:
        ls, idles = [], []
        for _ in range(a.starts):
            ls.append(scene.start_pool())
            t = time.time()
            if scene.wait_idle("long-poll"):
                idles.append(ls[-1] + time.time() - t)
            scene.stop_pool()
        print("run --all, %d agents, to listening: %s" % (a.agents, fmt(ls)))
        print("run --all, %d agents, to all couriers idle: %s" % (a.agents, fmt(idles)))
    finally:
        scene.close()
    print("load average after: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
