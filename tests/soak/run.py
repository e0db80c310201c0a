#!/usr/bin/env python3
"""Soak of the built daemon: a shell prints a numbered stream while a client
reconnects again and again at random points (inside frames too), a third of
the time by a new connection that replaces the old one. Every number must
arrive exactly once and in order, no replay may be a reset, and the daemon's
memory, descriptors and threads after the run must equal those before within
a small bound.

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
import time

RSS_SLACK_KIB = 8 * 1024
FD_SLACK = 2
THREAD_SLACK = 2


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
    """Checks the pane's output: the lines after the start marker are the
    numbers 1, 2, 3, ... and nothing else."""

    def __init__(self):
        self.pos = 0  # output position reached (what `since` asks for)
        self.text = b""
        self.started = False
        self.expect = 1

    def feed(self, data):
        self.pos += len(data)
        self.text += data
        if not self.started:
            i = self.text.find(b"S1K\r\n")
            if i < 0:
                return
            self.text = self.text[i + 5 :]
            self.started = True
        *lines, self.text = self.text.split(b"\r\n")
        for line in lines:
            if line != str(self.expect).encode():
                raise AssertionError(f"expected {self.expect}, got {line[:40]!r}")
            self.expect += 1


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


def attach(path, key, since, stream, first=False):
    l = Link(path)
    hid = l.request({"op": "hello", "protocol": 1, "role": "client"})
    oid = l.request({"op": "open", "key": key, "since": since, "cols": 80, "rows": 24})
    ch = None
    while ch is None:
        l.read_some()
        for t, p in l.frames():
            if t == b"J":
                m = json.loads(p)
                if m.get("id") == oid:
                    if not m.get("ok"):
                        raise AssertionError(f"open failed: {m}")
                    if m["reset"] or m["replay_from"] != since:
                        raise AssertionError(f"replay from {m['replay_from']} reset {m['reset']}, asked {since}")
                    ch = m["channel"]
            elif t == b"D" and ch is not None:
                stream.feed(p[4:])
    # Whatever came behind the reply in the same read.
    for t, p in l.frames():
        if t == b"D" and struct.unpack(">I", p[:4])[0] == ch:
            stream.feed(p[4:])
    return l, ch


def drain(l, ch, stream, budget):
    """Reads about `budget` bytes of the socket in reads of random sizes."""
    got = 0
    while got < budget:
        before = len(l.buf)
        l.read_some(random.randint(1, 70000))
        got += len(l.buf) - before
        for t, p in l.frames():
            if t == b"D" and struct.unpack(">I", p[:4])[0] == ch:
                stream.feed(p[4:])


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
    try:
        for _ in range(500):
            if os.path.exists(path):
                break
            time.sleep(0.02)
        stream = Stream()
        link, ch = attach(path, "soak", 0, stream, first=True)
        # Under 100 KB/s: even a reconnect stalled for half a minute on a
        # loaded machine does not outrun the 4 MiB ring.
        link.send(data_frame(ch, b"echo S$((1))K; i=0; while :; do seq $((i+1)) $((i+100)); i=$((i+100)); sleep 0.01; done\n"))
        drain(link, ch, stream, 100_000)

        replaced = 0
        before = None
        for r in range(rounds):
            if r == 20:
                time.sleep(0.5)
                before = proc_figures(daemon.pid)
            drain(link, ch, stream, random.randint(0, 20_000))
            if random.random() < 1 / 3:
                # The new link replaces the old, which is still open.
                new, nch = attach(path, "soak", stream.pos, stream)
                link.close()
                replaced += 1
            else:
                link.close()
                new, nch = attach(path, "soak", stream.pos, stream)
            link, ch = new, nch
        drain(link, ch, stream, 100_000)
        # Let the replaced links' threads finish.
        after = proc_figures(daemon.pid)
        for _ in range(100):
            if after["threads"] <= before["threads"] and after["fds"] <= before["fds"]:
                break
            time.sleep(0.05)
            drain(link, ch, stream, 1)
            after = proc_figures(daemon.pid)

        numbers = stream.expect - 1
        print(f"soak: seed {seed}, {rounds} reconnects ({replaced} by replacement), "
              f"{numbers} numbers / {stream.pos / 1e6:.1f} MB in order, none lost or repeated, no reset")
        for k in ("rss_kib", "fds", "threads"):
            print(f"soak: {k:8} before {before[k]:8} after {after[k]:8}")
        ok = (after["rss_kib"] - before["rss_kib"] <= RSS_SLACK_KIB and after["fds"] - before["fds"] <= FD_SLACK
              and after["threads"] - before["threads"] <= THREAD_SLACK)
        link.request({"op": "shutdown", "force": True})
        link.close()
        daemon.wait(timeout=10)
        if not ok:
            print("soak: FAILED: resources grew beyond the bound")
            return 1
        print("soak: ok")
        return 0
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGKILL)
            daemon.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
