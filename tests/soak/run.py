#!/usr/bin/env python3
"""Soak of the built daemon: a shell prints a numbered stream while a client
reconnects again and again at random points (inside frames too), a third of
the time by a new connection that replaces the old one, and every twentieth
time or so after a live upgrade of the daemon to its own executable.
Throughout, numbered lines are typed into a second pane, whose program
prints each back; a burst of them goes just ahead of every upgrade request,
so that some wait in the daemon's input queue when it executes its
successor. An agent's hook file is appended to throughout, and trimmed by the
daemon as it grows; the client follows it by subscription and resumes from
the last line it got at every reconnect.

Every number of the stream, every typed line and every hook line must arrive
exactly once and in order, no replay may be a reset, every connection must
be greeted (an upgrade must not cut one it accepted), and the daemon's
memory, descriptors and threads after the run must equal those before
within a small bound.

usage: run.py BUILD_DIR [RECONNECTS] [SEED]
"""
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

RSS_SLACK_KIB = 8 * 1024
FD_SLACK = 2
THREAD_SLACK = 2
UPGRADE_EVERY = 20
HOOK_SOURCE = "claude"
HOOK_FILE = "agent-sessions.jsonl"
# Lines of about 1 KB at about 200 a second: past the trim limit (512 KiB)
# every few seconds.
HOOK_PAD = "x" * 1000
HOOK_PERIOD = 0.005


def frame(obj):
    body = b"J" + json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def data_frame(ch, data):
    body = b"D" + struct.pack(">I", ch) + data
    return struct.pack(">I", len(body)) + body


class Link:
    """One client connection; frames are taken only whole, so a link closed
    after a partial read has counted exactly the bytes of its whole frames."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self.next_id = 1

    def send(self, b):
        self.s.sendall(b)

    def request(self, obj):
        self.next_id += 1
        obj = dict(obj, t="req", id=self.next_id)
        self.send(frame(obj))
        return self.next_id

    def read_some(self, limit=65536, timeout=30.0):
        self.s.settimeout(timeout)
        chunk = self.s.recv(limit)
        if not chunk:
            raise EOFError("daemon closed the link")
        self.buf += chunk
        return len(chunk)

    def frames(self):
        out = []
        while len(self.buf) >= 4:
            n = struct.unpack(">I", self.buf[:4])[0]
            if len(self.buf) < 4 + n:
                break
            out.append((self.buf[4:5], self.buf[5 : 4 + n]))
            self.buf = self.buf[4 + n :]
        return out

    def close(self):
        self.s.close()


class Stream:
    """Checks a pane's output: the lines after the start marker are the
    numbers 1, 2, 3, ... (with the pane's prefix) and nothing else."""

    def __init__(self, key, marker, prefix=b""):
        self.key = key
        self.marker = marker
        self.prefix = prefix
        self.pos = 0  # output position reached (what `since` asks for)
        self.text = b""
        self.started = False
        self.expect = 1

    def feed(self, data):
        self.pos += len(data)
        self.text += data
        if not self.started:
            i = self.text.find(self.marker)
            if i < 0:
                return
            self.text = self.text[i + len(self.marker) :]
            self.started = True
        *lines, self.text = self.text.split(b"\r\n")
        for line in lines:
            if line != self.prefix + str(self.expect).encode():
                raise AssertionError(f"{self.key}: expected {self.expect}, got {line[:40]!r}")
            self.expect += 1


class Hooks:
    """Checks the hook lines of one source: numbers 1, 2, 3, ... each once,
    across trims, reconnects and upgrades; keeps the position to resume from."""

    def __init__(self):
        self.gen = None
        self.offset = None
        self.expect = 1
        self.gens = set()  # one more per trim

    def feed(self, m):
        if m.get("source") != HOOK_SOURCE:
            return
        n = json.loads(m["line"])["n"]
        if n != self.expect:
            raise AssertionError(f"hook: expected line {self.expect}, got {n}")
        self.expect += 1
        self.gen, self.offset = m["gen"], m["offset"]
        self.gens.add(self.gen)

    def request(self):
        if self.offset is None:
            return {"op": "hooks.subscribe"}
        return {"op": "hooks.subscribe", "offsets": {HOOK_SOURCE: self.offset}, "gens": {HOOK_SOURCE: self.gen}}


class HookWriter(threading.Thread):
    """Appends numbered lines to the hook file the way hook commands do: open
    in append mode, one write, close, so that a trim's rename is followed."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.n = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(HOOK_PERIOD):
            self.n += 1
            line = json.dumps({"n": self.n, "pad": HOOK_PAD}, separators=(",", ":")) + "\n"
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_kib": rss, "fds": fds, "threads": threads}


class Conn:
    """A client link with its panes: dispatches every whole frame it reads."""

    def __init__(self, path, panes, hooks):
        self.l = Link(path)
        self.panes = panes
        self.hooks = hooks
        self.chans = {}
        self.opening = {}
        self.replies = {}
        hid = self.l.request({"op": "hello", "protocol": 1, "role": "client"})
        for p in panes:
            self.opening[self.l.request({"op": "open", "key": p.key, "since": p.pos, "cols": 80, "rows": 24})] = p
        self.sub = self.l.request(hooks.request()) if hooks is not None else None
        self.wait_reply(hid)
        self.until(lambda: not self.opening, "open replies")
        if self.sub is not None:
            self.wait_reply(self.sub)

    def dispatch(self):
        for t, p in self.l.frames():
            if t == b"D":
                ch = struct.unpack(">I", p[:4])[0]
                if ch in self.chans:
                    self.chans[ch].feed(p[4:])
            elif t == b"J":
                m = json.loads(p)
                if m.get("t") == "res" and m.get("id") in self.opening:
                    pane = self.opening.pop(m["id"])
                    if not m.get("ok"):
                        raise AssertionError(f"open failed: {m}")
                    if m["reset"] or m["replay_from"] != pane.pos:
                        raise AssertionError(
                            f"{pane.key}: replay from {m['replay_from']} reset {m['reset']}, asked {pane.pos}")
                    self.chans[m["channel"]] = pane
                elif m.get("t") == "res":
                    self.replies[m.get("id")] = m
                elif m.get("t") == "ev" and m.get("ev") == "hook" and self.hooks is not None:
                    self.hooks.feed(m)

    def read_some(self, limit=65536):
        n = self.l.read_some(limit)
        self.dispatch()
        return n

    def until(self, done, what, limit=60.0):
        """Reads until `done()` holds; a hang, not the pace, ends it."""
        deadline = time.monotonic() + limit
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {limit:.0f} s")
            self.read_some()

    def wait_reply(self, rid):
        self.until(lambda: rid in self.replies, f"reply to request {rid}")
        m = self.replies.pop(rid)
        if not m.get("ok"):
            raise AssertionError(f"request {rid} failed: {m}")
        return m

    def channel(self, pane):
        return next(ch for ch, p in self.chans.items() if p is pane)

    def drain(self, budget):
        """Reads about `budget` bytes of the socket in reads of random sizes."""
        got = 0
        while got < budget:
            got += self.read_some(random.randint(1, 70000))

    def drain_to_eof(self):
        try:
            while True:
                self.read_some()
        except EOFError:
            pass
        self.l.close()

    def close(self):
        self.l.close()


class Typist:
    """Types numbered lines into the typed pane and knows how many it sent."""

    def __init__(self, pane):
        self.pane = pane
        self.sent = 0

    def type(self, conn, lines):
        text = b"".join(b"t%d\n" % (self.sent + i + 1) for i in range(lines))
        self.sent += lines
        conn.l.send(data_frame(conn.channel(self.pane), text))

    def wait_echoed(self, conn):
        conn.until(lambda: self.pane.expect > self.sent, f"echo of typed line {self.pane.expect} of {self.sent}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
    random.seed(seed)
    exe = os.path.abspath(os.path.join(build, "dudave"))
    home = tempfile.mkdtemp(prefix="dudave-soak-")
    env = {"HOME": home, "SHELL": "/bin/sh", "PATH": "/usr/local/bin:/usr/bin:/bin"}
    daemon = subprocess.Popen([exe, "serve"], env=env)
    path = os.path.join(home, ".kelmo/dudave/dudave.sock")
    writer = HookWriter(os.path.join(home, ".kelmo", HOOK_FILE))
    try:
        for _ in range(500):
            if os.path.exists(path):
                break
            time.sleep(0.02)
        stream = Stream("soak", b"S1K\r\n")
        typed = Stream("typed", b"T1K\r\n", b"t")
        panes = [stream, typed]
        hooks = Hooks()
        conn = Conn(path, panes, hooks)
        # Under 100 KB/s: even a reconnect stalled for half a minute on a
        # loaded machine does not outrun the 4 MiB ring.
        conn.l.send(data_frame(conn.channel(stream), b"echo S$((1))K; i=0; while :; do seq $((i+1)) $((i+100)); i=$((i+100)); sleep 0.01; done\n"))
        # Each line back as it is read; `read` takes a byte per call, so a
        # burst waits in the terminal and in the daemon's queue a while.
        conn.l.send(data_frame(conn.channel(typed), b"stty -echo; echo T$((1))K; while IFS= read -r l; do echo \"$l\"; done\n"))
        typist = Typist(typed)
        # The subscription began at the file's end; the writer starts now,
        # and the first line is awaited so that every resume has a position.
        writer.start()
        conn.until(lambda: hooks.expect > 1, "first hook line")
        conn.drain(100_000)

        replaced = upgrades = 0
        before = None
        for r in range(rounds):
            if r == 20:
                time.sleep(0.5)
                before = proc_figures(daemon.pid)
            conn.drain(random.randint(0, 20_000))
            typist.type(conn, random.randint(1, 5))
            if r % UPGRADE_EVERY == UPGRADE_EVERY // 2:
                # A burst just ahead of the request, on the same link: what
                # the pane has not read yet goes with the exec.
                typist.type(conn, random.randint(200, 1500))
                uid = conn.l.request({"op": "upgrade"})
                reply = conn.wait_reply(uid)
                if reply.get("sessions") != 2:
                    raise AssertionError(f"upgrade handed over {reply.get('sessions')} sessions, want 2")
                conn.drain_to_eof()
                conn = Conn(path, panes, hooks)
                upgrades += 1
                continue
            # A replaced link's data goes nowhere: what was typed on it is
            # echoed before it goes.
            typist.wait_echoed(conn)
            if random.random() < 1 / 3:
                # The new link replaces the old, which is still open.
                new = Conn(path, panes, hooks)
                conn.close()
                replaced += 1
            else:
                conn.close()
                new = Conn(path, panes, hooks)
            conn = new
        conn.drain(100_000)
        typist.wait_echoed(conn)
        writer.stopping.set()
        writer.join()
        conn.until(lambda: hooks.expect > writer.n, f"hook line {hooks.expect} of {writer.n}")
        # Let the replaced links' threads finish.
        after = proc_figures(daemon.pid)
        for _ in range(100):
            if after["threads"] <= before["threads"] and after["fds"] <= before["fds"]:
                break
            time.sleep(0.05)
            conn.drain(1)
            after = proc_figures(daemon.pid)

        numbers = stream.expect - 1
        print(f"soak: seed {seed}, {rounds} reconnects ({replaced} by replacement, {upgrades} after an upgrade), "
              f"{numbers} numbers / {stream.pos / 1e6:.1f} MB in order, none lost or repeated, no reset")
        print(f"soak: {typist.sent} typed lines and {writer.n} hook lines (across {len(hooks.gens) - 1} trims) "
              f"each once and in order")
        for k in ("rss_kib", "fds", "threads"):
            print(f"soak: {k:8} before {before[k]:8} after {after[k]:8}")
        ok = (after["rss_kib"] - before["rss_kib"] <= RSS_SLACK_KIB and after["fds"] - before["fds"] <= FD_SLACK
              and after["threads"] - before["threads"] <= THREAD_SLACK)
        conn.l.request({"op": "shutdown", "force": True})
        conn.close()
        daemon.wait(timeout=10)
        if not ok:
            print("soak: FAILED: resources grew beyond the bound")
            return 1
        print("soak: ok")
        return 0
    finally:
        writer.stopping.set()
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGKILL)
            daemon.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
