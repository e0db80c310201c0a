#!/usr/bin/env python3
"""The benchmarks of the paths users feel, in one run: `python3 bench/run.py BUILD_DIR`.

Starts every daemon and peer it measures in a temporary HOME, drives them with
BUILD_DIR/bench/termbench, prints one table (Markdown, as bench/README.md shows it)
and writes every figure to BUILD_DIR/bench-results.json. Each figure is the
median of several rounds with their min and max, and is also given as a ratio
to its reference measured in the same run: absolute times on a shared machine
drift from run to run, ratios hold.

  1. output throughput: 256 MiB of generated text from a shell, until the
     client has it all, checked byte for byte (raw pty, dtach, dudave on its
     socket, dudave through `dudave attach`);
  2. keystroke echo round trip, p50 and p99 of 1,000 (same four roads);
  3. reattach catch-up: open with since 0 and a full 4 MiB replay, apart from
     the hello (reference: the same bytes through a Unix socket);
  4. idle cost: 50 idle sessions and one attached client subscribed to the
     three hook files for 30 s, CPU, wake-ups (voluntary context switches of
     every thread) and PSS of the daemon (references: dtach, `tmux -C`);
  5. one process watch pass with 50 live sessions (procwatch_bench), among
     the host's processes and again with 5,000 more;
  6. tool relay: a JSON-RPC request from `dudave mcp` through the daemon to
     the client and its answer back, one at a time (p50, p99) and in bursts
     of 1,000 in flight (time and relay CPU per message).

  7. live upgrade with 50 sessions: from the request to the hello reply of
     the first client that reconnects (reference: a plain hello).

`python3 bench/run.py BUILD_DIR --only relay` (or `--only upgrade`, `--only idle`, `--only watch`) runs that
measurement alone.

Python 3 standard library only.
"""

import datetime
import json
import os
import platform
import pty
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
THROUGHPUT_BYTES = 256 * MiB
THROUGHPUT_ROUNDS = 5       # at most; no round starts after THROUGHPUT_BUDGET_S
THROUGHPUT_MIN_ROUNDS = 2
THROUGHPUT_BUDGET_S = 150
ECHO_COUNT = 1000
ECHO_ROUNDS = 5
REPLAY_ROUNDS = 7           # each: one open at once after the hello, one 0.3 s later
IDLE_SESSIONS = 50
IDLE_WINDOW_S = 30
IDLE_ROUNDS = 3
RELAY_COUNT = 1000
RELAY_ROUNDS = 5
UPGRADE_SESSIONS = 50
UPGRADE_ROUNDS = 7

# Targets, as ratios or absolute bounds.
TARGET_THROUGHPUT_VS_DTACH = 1.0
TARGET_ECHO_WAKEUPS = 5.0
TARGET_REPLAY_MS = 20.0
TARGET_IDLE_CPU_PCT = 0.005
TARGET_IDLE_WAKEUPS = 3      # per 30 s, every thread of the daemon
TARGET_IDLE_PSS_MIB = 10.0
TARGET_WATCH_MS = 0.5
TARGET_WATCH_SCALE = 2.0    # the pass among 5,000 more processes, against the pass without them
TARGET_UPGRADE_MS = 300.0
TARGET_FULL_UPGRADE_MS = 200.0
RING_BYTES = 4 * 1024 * 1024


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Run:
    """Everything started here, so that one place stops it all."""

    def __init__(self, build, peers=True):
        self.build = os.path.abspath(build)
        self.dudave = os.path.join(self.build, "dudave")
        self.termbench = os.path.join(self.build, "bench", "termbench")
        self.watchbench = os.path.join(self.build, "bench", "procwatch_bench")
        self.dtach = shutil.which("dtach")
        self.tmux = shutil.which("tmux")
        for p, what in ((self.dudave, "dudave"), (self.termbench, "termbench"), (self.watchbench, "procwatch_bench"),
                        (self.dtach, "dtach"), (self.tmux, "tmux"))[:None if peers else 2]:
            if not p or not os.access(p, os.X_OK):
                sys.exit(f"run.py: {what} not found (build with -DDUDAVE_BENCH=ON; `make bench` installs dtach and tmux)")
        self.tmp = tempfile.mkdtemp(prefix="dudave-bench-", dir="/tmp")
        self.procs = []     # Popen objects to end at the end
        self.daemons = []   # (Popen, socket path)
        self.tmux_socks = []

    def env(self, home, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith(("TMUX", "DUDAVE", "KELMO"))}
        e.update(HOME=home, SHELL="/bin/sh", TERM="xterm-256color")
        e.update(extra)
        return e

    def home(self, name):
        h = os.path.join(self.tmp, name)
        os.makedirs(h, exist_ok=True)
        return h

    def start_daemon(self, name):
        home = self.home(name)
        sock = os.path.join(home, ".kelmo", "dudave", "dudave.sock")
        logf = open(os.path.join(self.tmp, name + ".log"), "wb")
        p = subprocess.Popen([self.dudave, "serve"], env=self.env(home), stdin=subprocess.DEVNULL,
                             stdout=logf, stderr=logf, start_new_session=True)
        logf.close()
        self.daemons.append((p, sock))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if p.poll() is not None:
                sys.exit(f"run.py: dudave serve exited with {p.returncode}; see {self.tmp}/{name}.log")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(sock)
                return p, home, sock
            except OSError:
                time.sleep(0.05)
        sys.exit("run.py: dudave serve did not listen within 15 s")

    def stop_daemon(self, p, sock):
        if p.poll() is None:
            try:
                subprocess.run([self.termbench, "stop", sock], timeout=10, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.daemons = [d for d in self.daemons if d[0] is not p]

    def termbench_json(self, args, home, timeout):
        r = subprocess.run([self.termbench] + args, env=self.env(home), cwd=home, stdout=subprocess.PIPE,
                           timeout=timeout)
        if r.returncode != 0:
            sys.exit(f"run.py: termbench {args[0]} failed")
        return json.loads(r.stdout)

    def cleanup(self):
        for p, sock in list(self.daemons):
            self.stop_daemon(p, sock)
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for s in self.tmux_socks:
            subprocess.run([self.tmux, "-S", s, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- statistics -------------------------------------------------------------

def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "rounds": values}


def paired(a, b, f):
    """Median of f(a[i], b[i]) over rounds measured side by side."""
    return statistics.median(f(x, y) for x, y in zip(a, b))


# --- process figures --------------------------------------------------------

def cpu_ns(pid):
    """CPU time of every thread of the process, exact to the nanosecond (schedstat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def cpu_ticks_ns(pid):
    """utime + stime from /proc/PID/stat, in ns (tick resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """Voluntary context switches of every thread of the process, by thread name: each is a
    sleep the thread went into, so the times it woke and ran."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                st = dict(line.split(":", 1) for line in f if ":" in line)
            name = f"{st['Name'].strip()}/{tid}"
            out[name] = int(st["voluntary_ctxt_switches"])
        except (OSError, KeyError, ValueError):
            pass
    return out


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def worker_of(pid):
    """The worker that serves for the keeper `dudave serve` became (its child started as `serve --worker`)."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        for c in children(pid):
            try:
                with open(f"/proc/{c}/cmdline", "rb") as f:
                    if b"--worker" in f.read().split(b"\0"):
                        return c
            except OSError:
                pass
        time.sleep(0.02)
    sys.exit(f"run.py: no worker under the daemon {pid}")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


# --- the benchmarks ---------------------------------------------------------

def bench_roads(run):
    """Throughput and echo on the four roads, rounds interleaved."""
    log(f"throughput ({THROUGHPUT_BYTES // MiB} MiB, {THROUGHPUT_MIN_ROUNDS} to {THROUGHPUT_ROUNDS} rounds) and echo "
        f"({ECHO_COUNT} x {ECHO_ROUNDS} rounds): raw pty, dtach, dudave socket, dudave attach")
    pa, _, sock_a = run.start_daemon("dudave-socket")
    pb, home_b, sock_b = run.start_daemon("dudave-attach")
    home = run.home("roads")
    out = run.termbench_json(["run", "--bytes", str(THROUGHPUT_BYTES), "--rounds", str(THROUGHPUT_ROUNDS),
                              "--min-rounds", str(THROUGHPUT_MIN_ROUNDS), "--budget", str(THROUGHPUT_BUDGET_S),
                              "--sock-pid", str(worker_of(pa.pid)), "--attach-pid", str(worker_of(pb.pid)),
                              "--echo", str(ECHO_COUNT), "--echo-rounds", str(ECHO_ROUNDS),
                              "--dtach", run.dtach, "--dtach-sock", os.path.join(home, "dtach.sock"),
                              "--cat-file", os.path.join(home, "payload.txt"),
                              "--sock", sock_a, "--attach-home", home_b, "--dudave", run.dudave],
                             home, timeout=600)
    run.stop_daemon(pb, sock_b)
    return out, (pa, sock_a)


def bench_replay(run, daemon):
    log(f"reattach catch-up ({REPLAY_ROUNDS} rounds)")
    p, sock = daemon
    out = run.termbench_json(["replay", sock, "--rounds", str(REPLAY_ROUNDS)], run.home("replay"), timeout=120)
    run.stop_daemon(p, sock)
    return out


def bench_idle(run):
    log(f"idle cost: {IDLE_SESSIONS} sessions and one client, {IDLE_ROUNDS} windows of {IDLE_WINDOW_S} s, "
        "dudave, dtach and tmux side by side")
    # dudave: the daemon and one client that opened every session and
    # subscribed to the agents' hook files, which exist as on a user's host,
    # so the idle figure includes the tailer's polls.
    pd, home_d, sock_d = run.start_daemon("idle-dudave")
    for name in ("agent-sessions.jsonl", "codex-events.jsonl", "antigravity-events.jsonl"):
        with open(os.path.join(home_d, ".kelmo", name), "a") as f:
            f.write('{"event":"SessionStart"}\n')
    client = subprocess.Popen([run.termbench, "idle-client", sock_d, str(IDLE_SESSIONS)], env=run.env(home_d),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    run.procs.append(client)
    if client.stdout.readline().strip() != b"ready":
        sys.exit("run.py: idle client did not get ready")

    # dtach: one master per session (in the foreground, so ours), one attached client on a terminal.
    home_t = run.home("idle-dtach")
    masters = []
    for i in range(IDLE_SESSIONS):
        s = os.path.join(home_t, f"s{i}.sock")
        p = subprocess.Popen([run.dtach, "-N", s, "-E", "-z", "/bin/sh", "-l"], env=run.env(home_t),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        run.procs.append(p)
        masters.append(p)
    s0 = os.path.join(home_t, "s0.sock")
    deadline = time.monotonic() + 10
    while not os.path.exists(s0) and time.monotonic() < deadline:
        time.sleep(0.02)
    master_fd, slave_fd = pty.openpty()
    dclient = subprocess.Popen([run.dtach, "-a", s0, "-E", "-z", "-r", "none"], env=run.env(home_t),
                               stdin=slave_fd, stdout=slave_fd, stderr=slave_fd, start_new_session=True)
    os.close(slave_fd)
    run.procs.append(dclient)

    # tmux: one server with every session, one control-mode client.
    home_x = run.home("idle-tmux")
    tsock = os.path.join(home_x, "tmux.sock")
    run.tmux_socks.append(tsock)
    tenv = run.env(home_x)
    for i in range(IDLE_SESSIONS):
        subprocess.run([run.tmux, "-S", tsock, "-f", "/dev/null", "new-session", "-d", "-s", f"s{i}", "-x", "80",
                        "-y", "24", "/bin/sh -l"], env=tenv, check=True)
    tpid = int(subprocess.run([run.tmux, "-S", tsock, "display-message", "-p", "-t", "s0", "#{pid}"], env=tenv,
                              stdout=subprocess.PIPE, check=True).stdout)
    tclient = subprocess.Popen([run.tmux, "-S", tsock, "-C", "attach-session", "-t", "s0"], env=tenv,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.procs.append(tclient)

    # The keeper and the worker that serves: the daemon is both.
    groups = {"dudave": [pd.pid, worker_of(pd.pid)], "dtach": [m.pid for m in masters], "tmux": [tpid]}
    # Login shells start, replays and first reports go out: none of that is idling.
    time.sleep(3)
    res = {k: {"cpu_pct": [], "cpu_ticks_pct": [], "pss_mib": [], "wakeups_30s": []} for k in groups}
    res["wakeups_by_thread"] = []
    for w in range(IDLE_ROUNDS):
        before = {k: (sum(cpu_ns(p) for p in v), sum(cpu_ticks_ns(p) for p in v)) for k, v in groups.items()}
        woke = {p: wakeups(p) for v in groups.values() for p in v}
        t0 = time.monotonic()
        time.sleep(IDLE_WINDOW_S)
        dt = (time.monotonic() - t0) * 1e9
        for k, v in groups.items():
            exact = sum(cpu_ns(p) for p in v) - before[k][0]
            ticks = sum(cpu_ticks_ns(p) for p in v) - before[k][1]
            res[k]["cpu_pct"].append(100.0 * exact / dt)
            res[k]["cpu_ticks_pct"].append(100.0 * ticks / dt)
            res[k]["pss_mib"].append(sum(pss_kib(p) for p in v) / 1024.0)
            n = 0
            for p in v:
                now = wakeups(p)
                n += sum(c - woke[p].get(t, 0) for t, c in now.items())
                if k == "dudave":
                    res["wakeups_by_thread"].append({t: c - woke[p].get(t, 0) for t, c in now.items()
                                                     if c != woke[p].get(t, 0)})
            res[k]["wakeups_30s"].append(n * 30e9 / dt)
        log("  window %d: " % (w + 1) + ", ".join(
            f"{k} {res[k]['cpu_pct'][-1]:.4f}% {res[k]['pss_mib'][-1]:.1f} MiB {res[k]['wakeups_30s'][-1]:.0f} wake-ups"
            for k in groups) + f"; dudave's threads that woke: {res['wakeups_by_thread'][-1]}")
    res["threads_dudave"] = sum(len(os.listdir(f"/proc/{p}/task")) for p in groups["dudave"])

    client.stdin.close()
    client.wait(timeout=10)
    run.stop_daemon(pd, sock_d)
    tclient.stdin.close()
    subprocess.run([run.tmux, "-S", tsock, "kill-server"], env=tenv, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    run.tmux_socks.remove(tsock)
    for p in masters + [dclient]:
        p.kill()
        p.wait()
    os.close(master_fd)
    return res


def bench_watch(run):
    log("process watch pass (procwatch_bench, 50 sessions; then among 5,000 more processes)")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    out = {}
    for name, reps in (("BM_Pass/200", 5), ("BM_Pass/5000", 3), ("BM_FullPass/200", 3)):
        r = subprocess.run([run.watchbench, f"--benchmark_filter={name}$", f"--benchmark_repetitions={reps}",
                            "--benchmark_min_time=0.3", "--benchmark_format=json"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        if r.returncode != 0:
            sys.exit("run.py: procwatch_bench failed")
        data = json.loads(r.stdout)
        reps = [b for b in data["benchmarks"] if b.get("run_type") == "iteration"]
        out[name] = {"cpu_ms": [b["cpu_time"] * scale[b["time_unit"]] for b in reps],
                     "wall_ms": [b["real_time"] * scale[b["time_unit"]] for b in reps],
                     "processes": reps[0].get("processes"), "ports": reps[0].get("ports"),
                     "full_passes": [b.get("full_passes", 0) for b in reps],
                     "iterations": [b.get("iterations", 0) for b in reps]}
    return out


def bench_relay(run):
    log(f"tool relay ({RELAY_COUNT} requests one at a time, then {RELAY_COUNT} in flight, {RELAY_ROUNDS} rounds)")
    p, home, sock = run.start_daemon("relay")
    out = run.termbench_json(["relay", sock, "--dudave", run.dudave, "--home", home, "--sock-pid", str(worker_of(p.pid)),
                              "--count", str(RELAY_COUNT), "--rounds", str(RELAY_ROUNDS)], home, timeout=300)
    run.stop_daemon(p, sock)
    return out


def relay_rows(relay, row):
    row("tool relay round trip, µs", "one request at a time, p50", relay["sequential_p50_us"], 0, "—")
    row("tool relay round trip, µs", "one request at a time, p99", relay["sequential_p99_us"], 0, "—")
    row("tool relay per message, µs", f"{relay['count']} in flight", relay["burst_us_per_msg"], 1,
        f"{paired(relay['sequential_p50_us'], relay['burst_us_per_msg'], lambda a, b: a / b):.1f} × faster than one at a time")
    row("tool relay CPU per message, µs", "daemon + bridge, in flight", relay["relay_cpu_us_per_msg"], 1, "—")


def bench_upgrade(run):
    log(f"live upgrade with {UPGRADE_SESSIONS} sessions ({UPGRADE_ROUNDS} rounds)")
    p, home, sock = run.start_daemon("upgrade")
    out = run.termbench_json(["upgrade", sock, "--sessions", str(UPGRADE_SESSIONS), "--rounds", str(UPGRADE_ROUNDS)],
                             home, timeout=300)
    run.stop_daemon(p, sock)

    # The same with every ring full, the daemon's memory (the keeper and its
    # worker, proportional set size) sampled through the rounds.
    log(f"live upgrade with {UPGRADE_SESSIONS} full rings ({UPGRADE_ROUNDS} rounds)")
    p, home, sock = run.start_daemon("upgrade-full")
    pids = [p.pid, worker_of(p.pid)]
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], sum(pss_kib(q) for q in pids))
            except OSError:
                pass
            time.sleep(0.002)

    base_kib = sum(pss_kib(q) for q in pids)
    sampler = threading.Thread(target=sample)
    sampler.start()
    full = run.termbench_json(["upgrade", sock, "--sessions", str(UPGRADE_SESSIONS), "--rounds", str(UPGRADE_ROUNDS),
                               "--fill", str(RING_BYTES + RING_BYTES // 8)], home, timeout=900)
    done.set()
    sampler.join()
    run.stop_daemon(p, sock)
    # The peak covers the filling too: a bound on the upgrades' own.
    out["full"] = {"sessions": UPGRADE_SESSIONS, "upgrade_ms": full["upgrade_ms"],
                   "rings_mib": UPGRADE_SESSIONS * RING_BYTES / MiB, "start_pss_mib": base_kib / 1024,
                   "peak_pss_mib": peak[0] / 1024}
    return out


def upgrade_rows(upgrade, row, targets):
    n = upgrade["sessions"]
    row(f"live upgrade, {n} sessions, ms", "request to the next client's hello reply", upgrade["upgrade_ms"], 1,
        f"{paired(upgrade['upgrade_ms'], upgrade['hello_ms'], lambda a, b: a / b):.1f} × a plain hello")
    row(f"live upgrade, {n} sessions, ms", "a plain hello (reference)", upgrade["hello_ms"], 1, "—")
    um = statistics.median(upgrade["upgrade_ms"])
    targets.append((f"live upgrade with {n} sessions < 300 ms", f"{um:.1f} ms", um < TARGET_UPGRADE_MS))
    full = upgrade.get("full")
    if full:
        rings = full["rings_mib"]
        row(f"live upgrade, {n} full rings, ms", "request to the next client's hello reply", full["upgrade_ms"], 1, "—")
        row(f"live upgrade, {n} full rings, PSS MiB", "daemon (keeper + worker), peak while filling and upgrading",
            [full["peak_pss_mib"]], 1, f"{full['peak_pss_mib'] / rings:.2f} × the rings' {rings:.0f} MiB")
        fm = statistics.median(full["upgrade_ms"])
        targets.append((f"live upgrade with {n} full rings < 200 ms", f"{fm:.1f} ms", fm < TARGET_FULL_UPGRADE_MS))
        targets.append((f"its peak memory < 1.2 × the rings' bytes", f"{full['peak_pss_mib']:.0f} MiB",
                        full["peak_pss_mib"] < 1.2 * rings))


def target_table(targets):
    tl = ["| target | now | met |", "|---|---|---|"]
    tl += [f"| {t} | {v} | {'yes' if ok else 'no'} |" for t, v, ok in targets]
    return "\n".join(tl)


# --- report -----------------------------------------------------------------

def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "date": datetime.date.today().isoformat()}


def fmt(x, nd=1):
    return f"{x:.{nd}f}"


def table(rows):
    head = ("benchmark", "subject", "median", "min", "max", "vs reference (same run)")
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def make_row(rows):
    def row(bench, subject, vals, nd, ref):
        s = summary(vals)
        rows.append((bench, subject, fmt(s["median"], nd), fmt(s["min"], nd), fmt(s["max"], nd), ref))
    return row


def idle_rows(idle, row, targets):
    ratio = lambda a, b: a / b
    for k, name in (("dudave", "dudave daemon"), ("dtach", "dtach, 50 masters"), ("tmux", "tmux server")):
        ref = "—" if k != "dudave" else (f"{paired(idle['dudave']['cpu_pct'], idle['tmux']['cpu_pct'], lambda a, b: a / b if b else float('inf')):.2f} × tmux")
        row(f"idle {IDLE_SESSIONS} sessions + client, % of a core", name, idle[k]["cpu_pct"], 4, ref)
    for k, name in (("dudave", "dudave daemon (all threads)"), ("dtach", "dtach, 50 masters"),
                    ("tmux", "tmux server")):
        row(f"idle {IDLE_SESSIONS} sessions + client, wake-ups per 30 s", name, idle[k]["wakeups_30s"], 1, "—")
    for k, name in (("dudave", "dudave daemon"), ("dtach", "dtach, 50 masters"), ("tmux", "tmux server")):
        ref = "—" if k != "dudave" else (f"{paired(idle['dudave']['pss_mib'], idle['dtach']['pss_mib'], ratio):.2f} × dtach, "
                                         f"{paired(idle['dudave']['pss_mib'], idle['tmux']['pss_mib'], ratio):.2f} × tmux")
        row(f"idle {IDLE_SESSIONS} sessions + client, PSS MiB", name, idle[k]["pss_mib"], 1, ref)
    ic = statistics.median(idle["dudave"]["cpu_pct"])
    iw = statistics.median(idle["dudave"]["wakeups_30s"])
    ip = statistics.median(idle["dudave"]["pss_mib"])
    targets.append(("idle: ≤ 0.005 % of a core", f"{ic:.4f} %", ic <= TARGET_IDLE_CPU_PCT))
    targets.append(("idle: ≤ 3 wake-ups of the daemon per 30 s", f"{iw:.1f}", iw <= TARGET_IDLE_WAKEUPS))
    targets.append(("idle: < 10 MiB PSS", f"{ip:.1f} MiB", ip < TARGET_IDLE_PSS_MIB))


def watch_rows(watch, row, targets):
    base, big, ref = watch["BM_Pass/200"], watch["BM_Pass/5000"], watch["BM_FullPass/200"]
    wm = statistics.median(base["cpu_ms"])
    bm = statistics.median(big["cpu_ms"])
    row("process watch pass, CPU ms", f"50 sessions, {base['processes']:.0f} processes", base["cpu_ms"], 3,
        f"{wm / TARGET_WATCH_MS:.2f} × the {TARGET_WATCH_MS} ms budget")
    row("process watch pass, CPU ms", f"the same among {big['processes']:.0f} processes", big["cpu_ms"], 3,
        f"{bm / wm:.2f} × the pass above")
    row("process watch pass, CPU ms", f"full scan, {ref['processes']:.0f} processes (first pass, fallback)",
        ref["cpu_ms"], 3, f"{statistics.median(ref['cpu_ms']) / wm:.1f} × the pass")
    targets.append(("watch pass ≤ 0.5 ms CPU", f"{wm:.3f} ms", wm <= TARGET_WATCH_MS))
    targets.append(("watch pass among 5,000 more processes ≤ 2 × the pass", f"{bm / wm:.2f} ×",
                    bm / wm <= TARGET_WATCH_SCALE))


def report(roads, replay, idle, watch, relay, upgrade):
    B = roads["bytes"]
    tp = {k: [B / MiB / s for s in v] for k, v in roads["throughput_s"].items()}
    p50 = roads["echo_p50_us"]
    p99 = roads["echo_p99_us"]
    rows = []
    targets = []
    row = make_row(rows)

    # 1. throughput, ratios per round (the roads ran side by side)
    ratio = lambda a, b: a / b
    for k, name in (("raw", "raw pty (limit)"), ("dtach", "dtach"), ("dudave", "dudave socket"),
                    ("attach", "dudave attach")):
        ref = "1.00 × raw" if k == "raw" else f"{paired(tp[k], tp['raw'], ratio):.2f} × raw"
        if k in ("dudave", "attach"):
            ref += f", {paired(tp[k], tp['dtach'], ratio):.2f} × dtach"
        row("output throughput, MiB/s", name, tp[k], 0, ref)
    # the same with a producer as fast as the terminal: cat of a file
    tc = {k: [B / MiB / s for s in v] for k, v in roads.get("throughput_cat_s", {}).items()}
    for k, name in (("raw", "raw pty (limit)"), ("dtach", "dtach"), ("dudave", "dudave socket"),
                    ("attach", "dudave attach")):
        if k not in tc:
            continue
        ref = "1.00 × raw" if k == "raw" else f"{paired(tc[k], tc['raw'], ratio):.2f} × raw"
        if k in ("dudave", "attach"):
            ref += f", {paired(tc[k], tc['dtach'], ratio):.2f} × dtach"
        row("output throughput, cat of a file, MiB/s", name, tc[k], 0, ref)
    for key, what in (("relay_cpu_s", "generator"), ("relay_cpu_cat_s", "cat")):
        cpu = {k: [1000.0 * c / (B / MiB) for c in v] for k, v in roads.get(key, {}).items()}
        if not cpu:
            continue
        for k, name in (("dtach", "dtach (master + client)"), ("dudave", "dudave socket (daemon)"),
                        ("attach", "dudave attach (daemon + attach)")):
            ref = "—" if k == "dtach" else f"{paired(cpu[k], cpu['dtach'], ratio):.2f} × dtach"
            row(f"relay CPU per MiB, {what}, ms", name, cpu[k], 2, ref)
    if tc:
        r_att = paired(tc["attach"], tc["dtach"], ratio)
        targets.append(("throughput through `dudave attach`, cat of a file, ≥ 1.0 × dtach", f"{r_att:.2f} × dtach",
                        r_att >= TARGET_THROUGHPUT_VS_DTACH))

    # 2. echo: how far above the raw pty each road is
    over = lambda a, b: a - b
    for k, name in (("raw", "raw pty (limit)"), ("dtach", "dtach"), ("dudave", "dudave socket"),
                    ("attach", "dudave attach")):
        ref = "—" if k == "raw" else f"+{paired(p50[k], p50['raw'], over):.0f} µs over raw"
        row("echo p50, µs", name, p50[k], 0, ref)
    for k, name in (("raw", "raw pty (limit)"), ("dtach", "dtach"), ("dudave", "dudave socket"),
                    ("attach", "dudave attach")):
        ref = "—" if k == "raw" else f"{paired(p99[k], p99['raw'], ratio):.1f} × raw"
        row("echo p99, µs", name, p99[k], 0, ref)
    zz = roads["echo_relay_sleeps"]
    for k, name in (("dtach", "dtach (master + client)"), ("dudave", "dudave socket (daemon)"),
                    ("attach", "dudave attach (daemon + attach)")):
        ref = "—" if k == "dtach" else f"{paired(zz[k], zz['dtach'], ratio):.2f} × dtach"
        row("echo: relay wake-ups per keystroke", name, zz[k], 1, ref)
    zz_att = statistics.median(zz["attach"])
    targets.append(("echo: relay wake-ups per keystroke through attach ≤ 5", f"{zz_att:.1f}",
                    zz_att <= TARGET_ECHO_WAKEUPS))
    ex_att = paired(p50["attach"], p50["raw"], over)
    ex_dt = paired(p50["dtach"], p50["raw"], over)
    targets.append(("echo p50 through attach no more above raw pty than dtach's",
                    f"+{ex_att:.0f} µs vs dtach's +{ex_dt:.0f} µs", ex_att <= ex_dt))

    # 3. replay
    rb = replay["replay_bytes"]
    row("reattach: open + replay, ms", f"dudave, {rb / MiB:.2f} MiB, since 0", replay["replay_ms"], 2,
        f"{paired(replay['replay_ms'], replay['socket_ms'], ratio):.1f} × socket")
    row("reattach: open + replay, ms", "the same, opened 0.3 s after the hello", replay["replay_after_watch_ms"], 2,
        f"{paired(replay['replay_after_watch_ms'], replay['socket_ms'], ratio):.1f} × socket")
    row("reattach: open + replay, ms", "same bytes through a Unix socket (limit)", replay["socket_ms"], 2, "—")
    row("reattach: open reply, ms", "dudave, opened at once after the hello", replay["reply_ms"], 2, "—")
    row("reattach: hello, ms", "dudave (runs a login shell)", replay["hello_ms"], 1, "—")
    rm = statistics.median(replay["replay_ms"])
    targets.append(("4 MiB open-and-replay < 20 ms", f"{rm:.1f} ms", rm < TARGET_REPLAY_MS))

    # 4. idle
    idle_rows(idle, row, targets)

    # 5. watch pass
    watch_rows(watch, row, targets)

    # 6. tool relay
    relay_rows(relay, row)

    # 7. live upgrade
    upgrade_rows(upgrade, row, targets)

    return table(rows), target_table(targets), targets


def main():
    args = sys.argv[1:]
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = args[i + 1] if i + 1 < len(args) else ""
        del args[i:i + 2]
    build = args[0] if args else "build-bench"
    run = Run(build, peers=only in (None, "idle"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    t0 = time.monotonic()
    if only is not None:
        benches = {"relay": bench_relay, "upgrade": bench_upgrade, "idle": bench_idle, "watch": bench_watch}
        if only not in benches:
            sys.exit("run.py: --only takes: " + ", ".join(benches))
        try:
            figures = benches[only](run)
        finally:
            run.cleanup()
        rows, targets = [], []
        if only == "relay":
            relay_rows(figures, make_row(rows))
        elif only == "idle":
            idle_rows(figures, make_row(rows), targets)
        elif only == "watch":
            watch_rows(figures, make_row(rows), targets)
        else:
            upgrade_rows(figures, make_row(rows), targets)
        m = machine()
        print(f"\nMeasured {m['date']} on {m['nproc']} × {m['cpu']} (Linux {m['kernel']}), "
              f"{time.monotonic() - t0:.0f} s.\n")
        print(table(rows))
        if targets:
            print()
            print(target_table(targets))
        return
    try:
        roads, daemon_a = bench_roads(run)
        replay = bench_replay(run, daemon_a)
        idle = bench_idle(run)
        watch = bench_watch(run)
        relay = bench_relay(run)
        upgrade = bench_upgrade(run)
    finally:
        run.cleanup()
    rows_table, targets_table, targets = report(roads, replay, idle, watch, relay, upgrade)
    m = machine()
    results = {"machine": m, "seconds": time.monotonic() - t0, "throughput_echo": roads, "replay": replay,
               "idle": idle, "watch": watch, "relay": relay, "upgrade": upgrade,
               "targets": [{"target": t, "now": v, "met": ok} for t, v, ok in targets]}
    path = os.path.join(run.build, "bench-results.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=1)
    print(f"\nMeasured {m['date']} on {m['nproc']} × {m['cpu']} (Linux {m['kernel']}), "
          f"{results['seconds']:.0f} s.\n")
    print(rows_table)
    print()
    print(targets_table)
    print(f"\nFigures: {path}")


if __name__ == "__main__":
    main()
