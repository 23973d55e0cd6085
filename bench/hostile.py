#!/usr/bin/python3
"""Hostile local input, exhausted resources and overload, tried against the real executable.

Started by bench/hostile.sh (which builds the release executable and enters a network namespace
holding only `lo`); run alone it works on plain loopback. Everything talks to 127.0.0.1 only: a
real unbound answers the test zone hostile.test (and refuses everything else), a "hanging"
upstream of our own reads queries and, when told, never answers. Every probe starts a fresh
MovraDNS with a fresh data folder (the soft descriptor limit of a desktop, 1,024, unless
--nofile-soft says otherwise), adds its upstream through the API, warms one cached name and
records:

  tried     how many connections, queries, starts or files the probe used
  survived  whether the process lived, and control queries during and after the probe: a cached
            name (hit), a name never asked before (miss) and GET /api/state (panel)
  lost      what the probe took away (answers, backups, servers, memory, files)
  RSS, fds  /proc/PID/status VmRSS and the /proc/PID/fd count before, at peak and after

A dead or deaf product is a result, never a harness failure: it is recorded and the next probe
starts a fresh process. The Markdown table goes to stdout and to --out (raw figures beside it
as .json). This is a measurement, not a test: nothing here is asserted.
"""

import argparse
import concurrent.futures
import ctypes
import datetime
import fcntl
import http.client
import json
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ZONE = "hostile.test"
CACHED = f"c.{ZONE}"
CONFIG = "movradns.config.json"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d")
MEMORY_PROBES = ("big-headers", "overload", "tcp-churn-memory")


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---- Small helpers


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(100):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


def wire_query(name, qid, qtype=1):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + struct.pack("!HH", qtype, 1)


_miss_counter = [0]


def miss_name(tag="m"):
    _miss_counter[0] += 1
    return f"{tag}{_miss_counter[0]}-{random.randrange(1 << 30):x}.{ZONE}"


def ask(port, name, tcp=False, timeout=2.0):
    """The rcode name of the answer to NAME A, or 'timeout'/'reset'/an error text."""
    q = dns.message.make_query(name, "A")
    try:
        if tcp:
            r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=timeout)
        else:
            r = dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
        return dns.rcode.to_text(r.rcode())
    except dns.exception.Timeout:
        return "timeout"
    except ConnectionResetError:
        return "reset"
    except (OSError, EOFError, dns.exception.DNSException) as e:
        return type(e).__name__


def signame(rc):
    if rc is None:
        return "running"
    if rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"signal {-rc}"
    return f"exit {rc}"


def mb(kb):
    return "—" if kb is None else f"{kb / 1024:.0f}"


def proc_rss_kb(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def proc_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


_libc = ctypes.CDLL(None, use_errno=True)


def child_setup(nofile=None, user=None):
    """preexec_fn: dies with the harness, optional descriptor limit and user."""

    def setup():
        _libc.prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG: never outlive the harness
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        if user is not None:
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])

    return setup


# ---- Upstreams


class Unbound:
    def __init__(self, work):
        self.dir = os.path.join(work, "unbound")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "unbound.conf")
        with open(self.conf, "w") as f:
            f.write(f"""server:
  username: ""
  chroot: ""
  directory: "{self.dir}"
  pidfile: "{self.dir}/unbound.pid"
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  so-reuseport: no
  num-threads: 2
  do-ip6: no
  interface: 127.0.0.1@{self.port}
  port: {self.port}
  incoming-num-tcp: 1000
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "{ZONE}." static
  local-data: "{ZONE}. 3600 IN SOA ns.{ZONE}. admin.{ZONE}. 1 3600 600 86400 60"
  local-data: "{CACHED}. 3600 IN A 192.0.2.1"
""")
        self.log = open(os.path.join(self.dir, "unbound.log"), "ab")
        self.proc = subprocess.Popen(["unbound", "-d", "-c", self.conf], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=child_setup())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"unbound exited: see {self.dir}/unbound.log")
            if ask(self.port, f"ready.{ZONE}", timeout=0.3) == "NXDOMAIN":
                return
            time.sleep(0.05)
        raise RuntimeError("unbound does not answer")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Hang:
    """Our own UDP upstream in a process of its own: SIGUSR1 answers, SIGUSR2 hangs."""

    def __init__(self, work, answer):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", "hang", "--port", str(self.port)]
            + (["--answer"] if answer else []),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=child_setup())
        line = self.proc.stdout.readline()
        if not line.startswith(b"ready"):
            raise RuntimeError("hang upstream did not start")

    def answer(self, on):
        self.proc.send_signal(signal.SIGUSR1 if on else signal.SIGUSR2)
        time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def worker_hang(a):
    mode = {"answer": a.answer}
    signal.signal(signal.SIGUSR1, lambda *_: mode.update(answer=True))
    signal.signal(signal.SIGUSR2, lambda *_: mode.update(answer=False))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", a.port))
    print("ready", flush=True)
    while True:
        try:
            data, peer = s.recvfrom(4096)
        except InterruptedError:
            continue
        if not mode["answer"]:
            continue
        try:
            q = dns.message.from_wire(data)
            r = dns.message.make_response(q)
            name = q.question[0].name.to_text().rstrip(".")
            if name == CACHED:
                r.answer.append(dns.rrset.from_text(q.question[0].name, 3600, "IN", "A", "192.0.2.1"))
            else:
                r.set_rcode(dns.rcode.NXDOMAIN)
            s.sendto(r.to_wire(), peer)
        except Exception:  # noqa: BLE001 - a bad packet is dropped, the upstream goes on
            pass


# ---- Load workers (separate processes, so the GIL never slows the control queries)


def run_worker(kind, *args, timeout=120):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind] + [str(x) for x in args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=child_setup())
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": (r.stderr or r.stdout).strip()[-300:]}


def start_worker(kind, *args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind] + [str(x) for x in args]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=child_setup())


def collect_worker(p, timeout=120):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": (err or out).strip()[-300:]}


def worker_flood(a):
    """Misses at a fixed rate for a fixed time from 16 sockets; counts what came back."""
    socks = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setblocking(False)
        s.connect(("127.0.0.1", a.port))
        socks.append(s)
    sent = errors = 0
    rcodes = {}
    tag = f"f{random.randrange(1 << 20):x}"
    start = time.monotonic()
    end = start + a.secs

    def drain():
        for s in socks:
            while True:
                try:
                    d = s.recv(4096)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                if len(d) >= 4:
                    rc = dns.rcode.to_text(d[3] & 0x0F)
                    rcodes[rc] = rcodes.get(rc, 0) + 1

    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * a.qps)
        while sent < due:
            try:
                socks[sent % 16].send(wire_query(f"{tag}-{sent}.{ZONE}", sent & 0xFFFF))
            except OSError:
                errors += 1
            sent += 1
        drain()
        time.sleep(0.001)
    linger = time.monotonic() + 5
    while time.monotonic() < linger:
        drain()
        time.sleep(0.05)
    print(json.dumps({"sent": sent, "send_errors": errors, "answered": sum(rcodes.values()), "rcodes": rcodes,
                      "secs": round(time.monotonic() - start - 5, 2)}))


def worker_tcp_churn(a):
    """COUNT TCP connections in batches of BATCH: connect all, one query each, read, close."""
    q = dns.message.make_query(a.name, "A").to_wire()
    frame = struct.pack("!H", len(q)) + q
    ok = failed = 0
    left = a.count
    while left > 0:
        n = min(a.batch, left)
        left -= n
        socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(3)
            try:
                s.connect(("127.0.0.1", a.port))
                s.sendall(frame)
                socks.append(s)
            except OSError:
                failed += 1
                s.close()
        for s in socks:
            try:
                head = s.recv(2)
                ok += 1 if len(head) == 2 else 0
                failed += 0 if len(head) == 2 else 1
            except OSError:
                failed += 1
            s.close()
    print(json.dumps({"ok": ok, "failed": failed}))


def worker_tcp_reset(a):
    """COUNT TCP clients that send a query for a new name and reset (SO_LINGER 0) before the answer."""
    done = failed = 0
    tag = f"r{random.randrange(1 << 20):x}"
    for i in range(a.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", a.port))
            q = wire_query(f"{tag}-{i}.{ZONE}", i & 0xFFFF)
            s.sendall(struct.pack("!H", len(q)) + q)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            done += 1
        except OSError:
            failed += 1
        s.close()
    print(json.dumps({"reset": done, "failed": failed}))


# ---- The product


class Instance:
    """One MovraDNS process on free loopback ports."""

    def __init__(self, ctx, tag, data=None, nofile="default", user=None, stderr=None, wait=True, ready_secs=15):
        self.ctx = ctx
        self.dir = ctx.newdir(tag)
        self.data = data or os.path.join(self.dir, "data")
        os.makedirs(self.data, exist_ok=True)
        self.port, self.fallback, self.api_port = free_port(), free_port(), free_port()
        runtime = ctx.runtime_dir(user)
        env = dict(os.environ, MOVRADNS_NO_DIALOG="1", MOVRA_NO_DIALOG="1", XDG_RUNTIME_DIR=runtime,
                   TMPDIR=runtime)
        if nofile == "default":
            nofile = ctx.desktop_nofile
        self.nofile = nofile
        cmd = [ctx.exe, "--no-tray", "--no-ipv6", "--data-dir", self.data, "--listen", f"127.0.0.1:{self.port}",
               "--fallback-listen", f"127.0.0.1:{self.fallback}", "--api-port", str(self.api_port)]
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb") if stderr is None else None
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=out, stderr=err if err is not None else stderr,
                                     stdin=subprocess.DEVNULL, env=env, cwd=self.dir,
                                     preexec_fn=child_setup(nofile, user))
        out.close()
        if err is not None:
            err.close()
        self.pid = self.proc.pid
        self.token = None
        self.stopped_by_us = False
        ctx.instances.append(self)
        self.ready = self.wait_ready(ready_secs) if wait else None

    # -- life

    def alive(self):
        return self.proc.poll() is None

    def rc(self):
        return self.proc.poll()

    def wait_ready(self, secs):
        """True once DNS answers and the panel hands out its token; False when it ended or stayed deaf."""
        deadline = time.monotonic() + secs
        self.deaf = "DNS silent"
        while time.monotonic() < deadline:
            if not self.alive():
                return False
            if ask(self.port, f"ready.{ZONE}", timeout=0.2) not in ("timeout", "ConnectionRefusedError"):
                self.deaf = "panel silent"
                tok = self.fetch_token(timeout=1)
                if tok:
                    self.token = tok
                    return True
            time.sleep(0.03)
        return False

    def fetch_token(self, timeout=5):
        st, body = self.http("GET", "/", timeout=timeout, auth=False)
        if st != 200:
            return None
        m = re.search(r'<meta name="movra-token" content="([0-9a-f]+)"', body)
        return m.group(1) if m else None

    def stop(self, secs=5):
        """SIGTERM, then SIGKILL after SECS; returns (how it ended, seconds it took to stop)."""
        if not self.alive():
            return signame(self.rc()), 0.0
        self.stopped_by_us = True
        t0 = time.monotonic()
        self.proc.terminate()
        try:
            self.proc.wait(secs)
            return signame(self.rc()), time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            return f"did not stop in {secs:g} s (SIGKILL)", time.monotonic() - t0

    def kill9(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait(5)

    def stderr_lines(self):
        try:
            with open(self.err_path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def first_error_line(self):
        """The first standard-error line that is not a log line (else the last log line)."""
        lines = self.stderr_lines()
        for line in lines:
            if line.strip() and not LOG_LINE.match(line):
                return line.strip()
        return LOG_LINE.sub("", lines[-1]).strip() if lines else ""

    # -- measurement

    def sample(self):
        return proc_rss_kb(self.pid), proc_fds(self.pid)

    # -- API

    def http(self, method, path, body=None, timeout=5, auth=True):
        """(status, text) or (None, error text); never raises."""
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        headers = {}
        if auth and self.token:
            headers["X-Movra-Token"] = self.token
        if body is not None:
            headers["Content-Type"] = "application/json"
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
        try:
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        except socket.timeout:
            return None, "timeout"
        except (OSError, http.client.HTTPException) as e:
            return None, type(e).__name__
        finally:
            conn.close()

    def state(self, timeout=5):
        st, body = self.http("GET", "/api/state", timeout=timeout)
        if st != 200:
            return None
        try:
            return json.loads(body)
        except ValueError:
            return None

    def add_server(self, name, port):
        st, body = self.http("POST", "/api/servers", {"name": name, "protocol": "udp", "address": f"127.0.0.1:{port}"})
        if st != 200:
            raise RuntimeError(f"adding server {name}: {st} {body[:200]}")

    def warm(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if ask(self.port, CACHED, timeout=1) == "NOERROR":
                return True
            time.sleep(0.1)
        return False

    def control(self, tcp=False):
        """Control queries: a cached name, a miss, the panel (and over TCP when asked)."""
        c = {"hit": ask(self.port, CACHED), "miss": ask(self.port, miss_name())}
        if tcp:
            c["tcp hit"] = ask(self.port, CACHED, tcp=True)
            c["tcp miss"] = ask(self.port, miss_name(), tcp=True)
        t0 = time.monotonic()
        st, _ = self.http("GET", "/api/state", timeout=5)
        c["panel"] = "200" if st == 200 else (str(st) if st else "timeout")
        c["panel_s"] = round(time.monotonic() - t0, 2)
        return c

    def unhealthy(self):
        s = self.state()
        if not s:
            return "state unavailable"
        bad = [f"{x.get('name')}: {x.get('health')} ({x.get('last_error', '')})" for x in s.get("servers", [])
               if x.get("health") != "healthy"]
        return "; ".join(bad)


def fmt_control(c):
    """hit✓ miss✗(SERVFAIL) panel✓"""
    if c is None:
        return "—"
    parts = []
    for k, v in c.items():
        if k == "panel_s":
            continue
        good = v in ("NOERROR", "NXDOMAIN", "200")
        if k == "panel" and good and c.get("panel_s", 0) > 1:
            parts.append(f"panel✓({c['panel_s']}s)")
            continue
        parts.append(f"{k}✓" if good else f"{k}✗({v})")
    return " ".join(parts)


def control_ok(c):
    return c is not None and all(v in ("NOERROR", "NXDOMAIN", "200") for k, v in c.items() if k != "panel_s")


class Sampler:
    """Peak RSS and descriptor count of one process, sampled every 50 ms."""

    def __init__(self, inst):
        self.inst = inst
        self.peak_rss = self.peak_fds = None
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_event.is_set():
            rss, fds = self.inst.sample()
            if rss is not None:
                self.peak_rss = max(self.peak_rss or 0, rss)
            if fds is not None:
                self.peak_fds = max(self.peak_fds or 0, fds)
            self.stop_event.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()


class Row(dict):
    def __init__(self, probe):
        super().__init__(probe=probe, tried="", survived="", lost="", rss=[None, None, None],
                         fds=[None, None, None], notes=[])

    def before(self, inst):
        self["rss"][0], self["fds"][0] = inst.sample()

    def peak(self, sampler):
        self["rss"][1], self["fds"][1] = sampler.peak_rss, sampler.peak_fds

    def peak_max(self, sampler):
        for key, v in (("rss", sampler.peak_rss), ("fds", sampler.peak_fds)):
            if v is not None:
                self[key][1] = max(self[key][1] or 0, v)

    def after(self, inst):
        if inst.alive():
            self["rss"][2], self["fds"][2] = inst.sample()

    def note(self, text):
        self["notes"].append(text)


# ---- The probes


class Ctx:
    def __init__(self, a):
        self.a = a
        self.exe = a.exe
        self.work = tempfile.mkdtemp(prefix="movra-hostile-", dir=a.work)
        os.chmod(self.work, 0o755)
        self.instances = []
        self.n = 0
        self.lock = threading.Lock()
        self.unbound = Unbound(self.work)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.desktop_nofile = None if a.nofile_soft <= 0 else (min(a.nofile_soft, hard), hard)
        self._runtime = {}

    def newdir(self, tag):
        with self.lock:
            self.n += 1
            d = os.path.join(self.work, f"{self.n:02d}-{tag}")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o755)
        return d

    def runtime_dir(self, user):
        key = user[0] if user else None
        if key not in self._runtime:
            d = os.path.join(self.work, f"run-{key if key is not None else 'self'}")
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o700)
            if user:
                os.chown(d, user[0], user[1])
            self._runtime[key] = d
        return self._runtime[key]

    def settle(self, probe):
        if self.a.quick:
            return 0
        return self.a.settle if probe in MEMORY_PROBES else min(5, self.a.settle)

    def standard(self, tag, servers=("unbound",), hang=None, **kw):
        """A running instance with its upstream(s) added through the API and CACHED in its cache."""
        inst = Instance(self, tag, **kw)
        if not inst.ready:
            raise RuntimeError(f"movradns did not start ({signame(inst.rc())}): {inst.first_error_line()}")
        for s in servers:
            if s == "unbound":
                inst.add_server("Yerel", self.unbound.port)
            elif s == "hang":
                inst.add_server("Askida", hang.port)
        if not inst.warm():
            raise RuntimeError("the cached name could not be warmed")
        time.sleep(0.3)
        return inst

    def cleanup(self):
        for inst in self.instances:
            if inst.alive():
                inst.kill9()
        self.instances = []


def survived_text(inst, during, after, extra=""):
    alive = "alive" if inst.alive() or inst.stopped_by_us else f"DIED ({signame(inst.rc())})"
    s = f"{alive}; during: {fmt_control(during)}"
    if after is not None:
        s += f"; after: {fmt_control(after)}"
    return s + (f"; {extra}" if extra else "")


def finish(ctx, row, inst, probe, after_fn=None):
    """Settles, takes the 'after' sample and control, and stops the instance."""
    secs = ctx.settle(probe)
    if secs and inst.alive():
        log(f"  settling {secs} s")
        time.sleep(secs)
    after = inst.control(tcp=True) if inst.alive() else None
    row.after(inst)
    if after_fn:
        after_fn(after)
    how, took = inst.stop()
    row.note(f"stop: {how} after {took:.2f} s; settle {secs} s")
    return after


def probe_deep_json(ctx):
    row = Row("deep-json")
    depth = 90_000
    deep = "[" * depth + "]" * depth
    bodies = [("bare array", deep),
              ("as the pattern", '{"pattern":' + deep + ',"action":"block"}'),
              ("in an unknown member", '{"pattern":"deep.test","action":"block","x":' + deep + "}"),
              ("nested objects", '{"a":' * depth + "1" + "}" * depth)]
    row["tried"] = f"{len(bodies)} POST /api/rules nesting {depth:,} levels ({len(deep) // 1024} KB)"
    results, deaths = [], 0
    inst = None
    for label, body in bodies:
        if inst is None or not inst.alive():
            inst = ctx.standard("deep-json")
            if row["rss"][0] is None:
                row.before(inst)
        with Sampler(inst) as s:
            st, text = inst.http("POST", "/api/rules", body, timeout=10)
            time.sleep(0.3)
        row.peak_max(s)
        died = not inst.alive()
        deaths += died
        results.append(f"{label}: " + (f"process {signame(inst.rc())}" if died else f"{st} {text.strip()[:90]}"))
    row.note("; ".join(results))
    during = inst.control() if inst.alive() else None
    after = finish(ctx, row, inst, "deep-json")
    row["survived"] = survived_text(inst, during, after, f"{len(bodies) - deaths}/{len(bodies)} requests lived")
    row["lost"] = "nothing" if deaths == 0 else f"the process, {deaths} of {len(bodies)} times"
    return row


def deep_config_text(ctx, depth, where):
    deep = "[" * depth + "]" * depth
    server = {"id": "srv_00000000beef", "name": "Yerel", "protocol": "udp",
              "address": f"127.0.0.1:{ctx.unbound.port}", "enabled": True, "ignored": "DEEP"}
    doc = {"version": 1, "servers": [server], "rules": [], "settings": {"cache_size": 5000}}
    if where == "top level":
        doc["ignored"] = "DEEP"
        del server["ignored"]
    elif where == "settings":
        doc["settings"]["ignored"] = "DEEP"
        del server["ignored"]
    return json.dumps(doc).replace('"DEEP"', deep) + "\n"


def probe_deep_config(ctx):
    row = Row("deep-config")
    depth = 100_000
    places = ("top level", "settings", "a server entry")
    starts_each = 2
    summary, bad = [], 0
    starts = 0
    for where in places:
        d = ctx.newdir("deep-config-data")
        with open(os.path.join(d, CONFIG), "w") as f:
            f.write(deep_config_text(ctx, depth, where))
        outcomes = []
        for _ in range(starts_each):
            starts += 1
            inst = Instance(ctx, "deep-config", data=d, ready_secs=10)
            if inst.ready:
                c = inst.control()
                outcomes.append("ran" + ("" if control_ok(c) else f" ({fmt_control(c)})"))
                inst.stop()
                break
            if inst.alive():
                inst.kill9()
                outcomes.append("deaf (killed)")
            else:
                outcomes.append(signame(inst.rc()))
        backups = backups_in(d)
        ok = outcomes[-1].startswith("ran")
        bad += not ok
        summary.append(f"{where}: {' then '.join(outcomes)}, {'set aside' if backups else 'not set aside'}")
    row["tried"] = f"{len(places)} config files nesting {depth:,} arrays in an ignored member ({starts} starts)"
    row["survived"] = "; ".join(summary)
    row["lost"] = "nothing" if not bad else f"every start on {bad} of {len(places)} files"
    return row


def probe_low_fd(ctx):
    row = Row("low-fd")
    limits = list(range(8, 61))
    row["tried"] = f"{len(limits)} starts, nofile soft=hard={limits[0]}..{limits[-1]}"

    def start(n):
        inst = Instance(ctx, f"low-fd-{n}", nofile=(n, n), ready_secs=5)
        if inst.ready:
            inst.stop()
            return n, "ran"
        if inst.alive():
            inst.kill9()
            return n, f"deaf ({inst.deaf}; killed)"
        line = inst.first_error_line()
        return n, signame(inst.rc()) + (f": {line[:100]}" if line else "")

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = sorted(pool.map(start, limits))
    # Runs of limits with the same outcome.
    groups = []
    for n, o in results:
        key = re.sub(r"\d+", "#", o) if "Too many" in o else o
        if groups and groups[-1][2] == key:
            groups[-1][1] = n
        else:
            groups.append([n, n, key, o])
    for lo, hi, _, o in groups:
        row.note(f"N={lo}" + (f"..{hi}" if hi != lo else "") + f": {o}")
    clean = sum(1 for _, o in results if o == "ran" or (o.startswith("exit 1:") and "MovraDNS:" in o))
    ran = sum(1 for _, o in results if o == "ran")
    bad = [(n, o) for n, o in results if not (o == "ran" or (o.startswith("exit 1:") and "MovraDNS:" in o))]
    row["survived"] = f"{ran} ran, {clean - ran} ended with exit 1 \"MovraDNS: …\", {len(bad)} other"
    kinds = {}
    for _, o in bad:
        k = o.split(":")[0]
        kinds[k] = kinds.get(k, 0) + 1
    row["lost"] = "nothing" if not bad else ", ".join(f"{v} × {k}" for k, v in kinds.items())
    return row


def connect_many(port, count, secs=10):
    """COUNT non-blocking connects to 127.0.0.1:PORT; returns the connected sockets and the failures."""
    pending, done, failed = [], [], 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err in (0, 115):  # EINPROGRESS
            pending.append(s)
        else:
            failed += 1
            s.close()
    sel = selectors.DefaultSelector()
    for s in pending:
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + secs
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            sel.unregister(s)
            pending.remove(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                done.append(s)
            else:
                failed += 1
                s.close()
    for s in pending:
        failed += 1
        s.close()
    sel.close()
    return done, failed


def count_closed(socks):
    """How many of SOCKS the peer closed or reset."""
    closed = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def burst_misses(port, n):
    """N misses at once; a tally of their outcomes."""
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        outcomes = list(pool.map(lambda _: ask(port, miss_name("b"), timeout=3), range(n)))
    tally = {}
    for o in outcomes:
        tally[o] = tally.get(o, 0) + 1
    return ", ".join(f"{k} {v}" for k, v in sorted(tally.items()))


def nofile_note(inst):
    return (f"started with nofile soft {inst.nofile[0]}, hard {inst.nofile[1]}" if inst.nofile
            else "started with the harness's descriptor limit")


def probe_idle_tcp(ctx):
    row = Row("idle-tcp")
    count = 1000
    inst = ctx.standard("idle-tcp")
    row.before(inst)
    row.note(nofile_note(inst))
    with Sampler(inst) as s:
        t0 = time.monotonic()
        socks, failed = connect_many(inst.port, count)
        time.sleep(1.0)
        closed_early = count_closed(socks)
        during = inst.control(tcp=True)
        misses = burst_misses(inst.port, 20)
        health = inst.unhealthy()
        closed = count_closed(socks)
        held_s = time.monotonic() - t0
    row.peak(s)
    row["tried"] = f"{count} idle DNS TCP connections ({len(socks)} connected, {failed} failed)"
    row.note(f"idle connections closed by the server: {closed_early} after 1 s, {closed} after {held_s:.0f} s; "
             f"20 more misses during: {misses}; unhealthy upstreams: {health or 'none'}")
    for x in socks:
        x.close()
    after = finish(ctx, row, inst, "idle-tcp", lambda a: row.note(f"after: unhealthy upstreams: {inst.unhealthy() or 'none'}"))
    row["survived"] = survived_text(inst, during, after)
    lost = [] if control_ok(during) else ["control queries during"]
    if health:
        lost.append(f"upstream health ({health[:80]})")
    if closed:
        lost.append(f"{closed} idle connections closed by the server")
    row["lost"] = "; ".join(lost) or "nothing"
    return row


def probe_idle_panel(ctx):
    row = Row("idle-panel")
    count = 1000
    inst = ctx.standard("idle-panel")
    row.before(inst)
    row.note(nofile_note(inst))
    req = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{inst.api_port}\r\nConnection: keep-alive\r\n\r\n".encode()
    with Sampler(inst) as s:
        socks, failed = connect_many(inst.api_port, count)
        sel = selectors.DefaultSelector()
        for x in socks:
            try:
                x.send(req)
                sel.register(x, selectors.EVENT_READ)
            except OSError:
                failed += 1
        answered = 0
        waiting = len(sel.get_map())
        deadline = time.monotonic() + 10
        while waiting and time.monotonic() < deadline:
            for key, _ in sel.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 200"):
                    answered += 1
                sel.unregister(key.fileobj)
                waiting -= 1
        sel.close()
        time.sleep(0.5)
        during = inst.control(tcp=True)
        misses = burst_misses(inst.port, 20)
        health = inst.unhealthy()
        closed = count_closed(socks)
    row.peak(s)
    row["tried"] = f"{count} keep-alive panel connections ({len(socks)} connected, {answered} answered)"
    row.note(f"keep-alive connections closed by the server: {closed}; 20 more misses during: {misses}; "
             f"unhealthy upstreams: {health or 'none'}")
    for x in socks:
        x.close()
    after = finish(ctx, row, inst, "idle-panel",
                   lambda a: row.note(f"after: unhealthy upstreams: {inst.unhealthy() or 'none'}"))
    row["survived"] = survived_text(inst, during, after)
    lost = [] if control_ok(during) else ["control queries during"]
    if answered < len(socks):
        lost.append(f"{len(socks) - answered} idle clients got no answer")
    if closed:
        lost.append(f"{closed} idle connections closed")
    row["lost"] = "; ".join(lost) or "nothing"
    return row


def probe_big_headers(ctx):
    row = Row("big-headers")
    count, size = 300, (1 << 20) - 4096  # just under the per-connection header limit of 1 MiB
    inst = ctx.standard("big-headers")
    row.before(inst)
    line = b"X-Pad: " + b"a" * 1000 + b"\r\n"
    head = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{inst.api_port}\r\n".encode()
    with Sampler(inst) as s:
        socks, failed = connect_many(inst.api_port, count)
        sent = {x: 0 for x in socks}
        for x in socks:
            try:
                sent[x] += x.send(head)
            except OSError:
                pass
        closed = set()
        deadline = time.monotonic() + 60
        active = list(socks)
        while active and time.monotonic() < deadline:
            nxt = []
            for x in active:
                try:
                    sent[x] += x.send(line)
                except BlockingIOError:
                    pass
                except OSError:
                    closed.add(x)
                    continue
                if sent[x] + len(line) <= size:
                    nxt.append(x)
            if len(nxt) == len(active) and all(sent[x] + len(line) <= size for x in nxt):
                pass
            active = nxt
            time.sleep(0)
        time.sleep(2)
        during = inst.control()
        held_rss, _ = inst.sample()
    row.peak(s)
    total = sum(sent.values())
    row["tried"] = f"{count} connections × {size // 1024} KiB unfinished headers ({total / 2**20:.0f} MiB sent)"
    row.note(f"RSS while held: {mb(held_rss)} MB; connections the server closed: {len(closed)}; "
             f"unfinished after 60 s: {len(active)}")
    for x in socks:
        x.close()
    after = finish(ctx, row, inst, "big-headers")
    row["survived"] = survived_text(inst, during, after)
    b, p, a = row["rss"]
    row["lost"] = (f"RSS +{(p - b) / 1024:.0f} MB at peak, +{(a - b) / 1024:.0f} MB still held after settle"
                   if None not in (b, p, a) else "—")
    return row


def cached_watch(port, stop, interval=0.02, timeout=1.0):
    """Sends CACHED every INTERVAL until STOP; returns {answered, servfail, silent, sent, slowest}."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    s.connect(("127.0.0.1", port))
    out = {}
    stats = {"sent": 0, "answered": 0, "other": 0, "silent": 0, "slowest_ms": 0}
    qid = random.randrange(65536)
    next_send = time.monotonic()
    while True:
        now = time.monotonic()
        if stop.is_set() and not out:
            break
        if not stop.is_set() and now >= next_send:
            qid = (qid + 1) & 0xFFFF
            try:
                s.send(wire_query(CACHED, qid))
                out[qid] = now
                stats["sent"] += 1
            except OSError:
                stats["silent"] += 1
            next_send += interval
        while True:
            try:
                d = s.recv(4096)
            except (BlockingIOError, ConnectionRefusedError):
                break
            if len(d) < 4:
                continue
            rid = struct.unpack("!H", d[:2])[0]
            t = out.pop(rid, None)
            if t is None:
                continue
            if d[3] & 0x0F == 0:
                stats["answered"] += 1
                stats["slowest_ms"] = max(stats["slowest_ms"], round((time.monotonic() - t) * 1000))
            else:
                stats["other"] += 1
        for k, t in list(out.items()):
            if now - t > timeout:
                del out[k]
                stats["silent"] += 1
        time.sleep(0.002)
    s.close()
    return stats


def probe_overload(ctx):
    row = Row("overload")
    qps, secs = 20_000, 10
    hang = Hang(ctx.work, answer=True)
    try:
        inst = ctx.standard("overload", servers=("hang",), hang=hang)
        hang.answer(False)
        row.before(inst)
        stop = threading.Event()
        res = {}
        watcher = threading.Thread(target=lambda: res.update(cached_watch(inst.port, stop)), daemon=True)
        with Sampler(inst) as s:
            flood = start_worker("flood", "--port", inst.port, "--qps", qps, "--secs", secs)
            watcher.start()
            time.sleep(secs / 2)
            t0 = time.monotonic()
            st, _ = inst.http("GET", "/api/state", timeout=5)
            panel = ("200" if st == 200 else str(st or "timeout")) + f" in {time.monotonic() - t0:.2f} s"
            f = collect_worker(flood, timeout=secs + 60)
            stop.set()
            watcher.join(10)
        row.peak(s)
        row["tried"] = (f"{f.get('sent', 0):,} misses at {qps:,} q/s for {secs} s, every upstream hanging; "
                        f"{res.get('sent', 0)} cached queries every 20 ms")
        row.note(f"flood answers: {f.get('answered')} {f.get('rcodes')}; panel during: {panel}; "
                 f"cached: {res}")
        during_panel_ok = panel.startswith("200")
        hang.answer(True)
        after = finish(ctx, row, inst, "overload")
        ok = res.get("answered", 0)
        row["survived"] = survived_text(
            inst, None, after, f"cached answered during: {ok}/{res.get('sent', 0)}; panel during: {panel}")
        row["survived"] = row["survived"].replace("during: —; ", "")
        lost = res.get("sent", 0) - ok
        row["lost"] = (f"{lost} of {res.get('sent', 0)} cached answers ({res.get('other', 0)} SERVFAIL, "
                       f"{res.get('silent', 0)} silent)") + ("" if during_panel_ok else "; panel")
        b, a = row["rss"][0], row["rss"][2]
        if b and a:
            row.note(f"RSS after settle: {a / b:.1f}× idle")
    finally:
        hang.stop()
    return row


def probe_stderr_pipe(ctx):
    row = Row("stderr-pipe")
    resets = 1500
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: the smallest pipe fills sooner, nothing else changes
    except OSError:
        pass
    try:
        inst = Instance(ctx, "stderr-pipe", stderr=w)
        os.close(w)
        w = None
        if not inst.ready:
            row["tried"] = "start with stderr on an unread pipe"
            row["survived"] = f"did not become ready ({signame(inst.rc())})"
            row["lost"] = "start"
            inst.kill9()
            return row
        inst.add_server("Yerel", ctx.unbound.port)
        inst.warm()
        row.before(inst)
        with Sampler(inst) as s:
            workers = [start_worker("tcp-reset", "--port", inst.port, "--count", resets // 5) for _ in range(5)]
            res = [collect_worker(p, timeout=120) for p in workers]
            time.sleep(0.5)
            during = inst.control(tcp=True)
        row.peak(s)
        done = sum(x.get("reset", 0) for x in res)
        row["tried"] = f"stderr on an unread 4 KiB pipe + {resets} TCP clients that send a miss and reset ({done} done)"
        row.after(inst)
        how, took = inst.stop(5)
        row.note(f"SIGTERM: {how} after {took:.2f} s")
        stopped = took <= 5 and not how.startswith("did not")
        row["survived"] = survived_text(inst, during, None, f"SIGTERM stop: {'yes' if stopped else 'NO'} ({took:.1f} s)")
        lost = [] if control_ok(during) else ["control queries"]
        if not stopped:
            lost.append("SIGTERM")
        row["lost"] = "; ".join(lost) or "nothing"
    finally:
        if w is not None:
            os.close(w)
        os.close(r)
    return row


def probe_checks(ctx):
    row = Row("checks")
    n = 12
    hang = Hang(ctx.work, answer=False)
    try:
        inst = ctx.standard("checks", servers=("unbound", "hang"), hang=hang)
        row.before(inst)
        times = []
        lock = threading.Lock()

        def check():
            t0 = time.monotonic()
            st, _ = inst.http("POST", "/api/servers/check", timeout=60)
            with lock:
                times.append((st, time.monotonic() - t0))

        with Sampler(inst) as s:
            threads = [threading.Thread(target=check, daemon=True) for _ in range(n)]
            for t in threads:
                t.start()
            time.sleep(0.2)
            t0 = time.monotonic()
            st, _ = inst.http("GET", "/api/state", timeout=30)
            state_s = time.monotonic() - t0
            during = inst.control()
            for t in threads:
                t.join(90)
        row.peak(s)
        codes = sorted({str(st) for st, _ in times})
        spread = (f"{min(t for _, t in times):.2f}..{max(t for _, t in times):.2f} s" if times else "none ended")
        row["tried"] = f"{n} concurrent POST /api/servers/check (one upstream hangs), GET /api/state timed"
        row.note(f"GET /api/state: {st} in {state_s:.2f} s; {len(times)} checks ended: status {','.join(codes)}, "
                 f"{spread}")
        after = finish(ctx, row, inst, "checks")
        row["survived"] = survived_text(inst, during, after, f"GET /api/state in {state_s:.1f} s")
        row["lost"] = f"panel blocked {state_s:.1f} s" if state_s > 1 else "nothing"
    finally:
        hang.stop()
    return row


def backups_in(d):
    return sorted(x for x in os.listdir(d) if ".bozuk-" in x)


def probe_backups(ctx):
    row = Row("backups")
    rounds = 3
    d = ctx.newdir("backups-data")
    claims = 0
    spans = []
    # Start at the top of a second so that all three fit in it.
    time.sleep(1 - (time.time() % 1) + 0.01)
    t_first = time.time()
    for i in range(rounds):
        with open(os.path.join(d, CONFIG), "w") as f:
            f.write('{"version": 1, "servers": [ damaged\n')
        inst = Instance(ctx, f"backups-{i}", data=d, wait=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and inst.alive():
            try:
                with open(os.path.join(d, CONFIG), errors="replace") as f:
                    if "damaged" not in f.read():
                        break  # set aside (or overwritten) and defaults written
            except FileNotFoundError:
                break  # set aside, defaults not written yet
            time.sleep(0.002)
        spans.append(time.time() - t_first)
        inst.stop()
        claims += sum(1 for line in inst.stderr_lines() if "yedek dosyası oluşturuldu" in line)
    have = backups_in(d)
    row["tried"] = f"{rounds} starts on damaged config files within {spans[-1]:.2f} s"
    row.note(f"backups: {have}; log lines claiming a backup: {claims}")
    row["survived"] = f"{len(have)} of {rounds} backups exist; the log claims {claims}"
    row["lost"] = "nothing" if len(have) >= rounds else f"{rounds - len(have)} backups overwritten"
    return row


def config_text(ctx, extra_port):
    return json.dumps({
        "version": 1,
        "servers": [{"id": "srv_0000000000a1", "name": "Yerel", "protocol": "udp",
                     "address": f"127.0.0.1:{ctx.unbound.port}", "enabled": True},
                    {"id": "srv_0000000000a2", "name": "Ikinci", "protocol": "udp",
                     "address": f"127.0.0.1:{extra_port}", "enabled": True}],
        "rules": [{"id": "rule_000000000a1", "pattern": "blocked.test", "action": "block", "enabled": True,
                   "priority": 0}],
    }, indent=2) + "\n"


def uid_mapped(uid):
    """Whether UID exists in this user namespace (always, outside one)."""
    try:
        with open("/proc/self/uid_map") as f:
            for line in f:
                inside, _, count = (int(x) for x in line.split())
                if inside <= uid < inside + count:
                    return True
        return False
    except OSError:
        return True


def probe_unreadable_config(ctx):
    row = Row("unreadable-config")
    as_root = os.geteuid() == 0
    user = (65534, 65534) if as_root else None
    if as_root and not uid_mapped(65534):
        row["tried"] = "0 starts"
        row["survived"] = "skipped: root in a user namespace cannot drop to another user; run hostile.sh as root"
        return row
    uid, gid = user if user else (os.getuid(), os.getgid())
    d = ctx.newdir("unreadable-data")
    os.chown(d, uid, gid)
    os.chmod(d, 0o700)
    path = os.path.join(d, CONFIG)
    original = config_text(ctx, free_port())
    with open(path, "w") as f:
        f.write(original)
    os.chown(path, uid, gid)
    os.chmod(path, 0)
    # Setting aside renames the file to CONFIG.bozuk-<local time>, or that name with -2 .. -1000
    # when it is taken: a directory already at each of those names for the next 15 seconds makes
    # every rename fail.
    now = time.time()
    for t in range(int(now) - 2, int(now) + 15):
        stamp = CONFIG + ".bozuk-" + time.strftime("%Y%m%d-%H%M%S", time.localtime(t))
        for suffix in [""] + [f"-{i}" for i in range(2, 1001)]:
            b = os.path.join(d, stamp + suffix)
            os.makedirs(b, exist_ok=True)
            open(os.path.join(b, "keep"), "w").close()
    probe = subprocess.run(["head", "-c", "1", path], capture_output=True, preexec_fn=child_setup(None, user))
    method = (f"config mode 000 read as uid {uid}" + (" (nobody; root ignores permissions)" if as_root else "")
              + ", directories at every backup name for 15 s; read as that user: "
              + ("refused" if probe.returncode else "WORKED (probe invalid)"))
    row.note(method)
    row["tried"] = "1 start on a config that can be neither read nor set aside (2 servers, 1 rule)"
    inst = Instance(ctx, "unreadable", data=d, user=user)
    state = inst.state() if inst.ready else None
    row.before(inst)
    mem_servers = len(state.get("servers", [])) if state else None
    during = inst.control() if inst.ready else None
    notes = [line for line in inst.stderr_lines() if "Yapılandırma" in line or "yapılandırma" in line]
    how, _ = inst.stop()
    os.chmod(path, 0o600)
    with open(path, errors="replace") as f:
        now_text = f.read()
    try:
        disk = json.loads(now_text)
        disk_servers, disk_rules = len(disk.get("servers", [])), len(disk.get("rules", []))
    except ValueError:
        disk_servers = disk_rules = None
    intact = now_text == original
    row.note("log: " + (" | ".join(x[27:] for x in notes)[:400] or "nothing about the configuration"))
    row["survived"] = (f"{'ran' if inst.ready else signame(inst.rc())}; servers in memory: {mem_servers}; "
                       f"file on disk {'intact' if intact else 'REWRITTEN'}; {fmt_control(during)}")
    row["lost"] = ("nothing on disk" if intact
                   else f"file overwritten: {disk_servers} of 2 servers, {disk_rules} of 1 rule left")
    row.note(f"stop: {how}")
    return row


def probe_kill9_saves(ctx):
    row = Row("kill9-saves")
    rounds = 15
    inst = ctx.standard("kill9")
    d = inst.data
    inst.stop()
    saves = kills = 0
    seen_tmp = 0
    rng = random.Random(7)
    for i in range(rounds):
        inst = Instance(ctx, f"kill9-{i}", data=d)
        if not inst.ready:
            row.note(f"round {i}: did not start ({signame(inst.rc())})")
            inst.kill9()
            continue
        stop = threading.Event()
        counts = [0]

        def saver(k, inst=inst, stop=stop, counts=counts):
            j = 0
            while not stop.is_set():
                j += 1
                st, _ = inst.http("POST", "/api/rules", {"pattern": f"r{k}-{j}-{rng.randrange(1 << 30)}.kill.test",
                                                         "action": "block"}, timeout=2)
                if st == 200:
                    counts[0] += 1
                elif st is None:
                    return

        threads = [threading.Thread(target=saver, args=(k,), daemon=True) for k in range(8)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.15, 0.6))
        inst.kill9()
        kills += 1
        stop.set()
        for t in threads:
            t.join(5)
        saves += counts[0]
        seen_tmp = max(seen_tmp, sum(1 for x in os.listdir(d) if x.endswith(".tmp")))
        # The config kept only the rules up to the last save; trim it so saves stay quick.
    before_restart = sorted(x for x in os.listdir(d) if x.endswith(".tmp"))
    inst = Instance(ctx, "kill9-final", data=d)
    time.sleep(1)
    left = sorted(x for x in os.listdir(d) if x.endswith(".tmp"))
    state = inst.state() if inst.ready else None
    servers = len(state.get("servers", [])) if state else None
    row.before(inst)
    row.after(inst)
    inst.stop()
    row["tried"] = f"{kills} kill -9 during {saves} config saves (8 writers), then a restart"
    row.note(f"temp files before the restart: {len(before_restart)}; after: {left[:5]}{' …' if len(left) > 5 else ''}")
    row["survived"] = (f"restart {'ran' if inst.ready else 'FAILED'}; servers kept: {servers}; "
                       f"temp files before restart: {len(before_restart)}")
    row["lost"] = f"{len(left)} stale temp files left after the restart" if left else "nothing"
    return row


def probe_tcp_churn_memory(ctx):
    row = Row("tcp-churn-memory")
    total, procs, batch = 20_000, 4, 100
    inst = ctx.standard("tcp-churn")
    time.sleep(1)
    row.before(inst)
    with Sampler(inst) as s:
        workers = [start_worker("tcp-churn", "--port", inst.port, "--count", total // procs, "--batch", batch,
                                "--name", CACHED) for _ in range(procs)]
        res = [collect_worker(p, timeout=300) for p in workers]
        during = inst.control(tcp=True)
    row.peak(s)
    ok = sum(x.get("ok", 0) for x in res)
    failed = sum(x.get("failed", 0) for x in res)
    row["tried"] = f"{total:,} TCP connections ({procs}×{batch} at a time), one cached query each"
    after = finish(ctx, row, inst, "tcp-churn-memory")
    b, p, a = row["rss"]
    ratio = f"{a / b:.1f}× idle" if b and a else "—"
    row["survived"] = survived_text(inst, during, after, f"{ok:,} answered, {failed} failed")
    row["lost"] = f"RSS after settle {ratio}" + (f"; {failed} connections unanswered" if failed else "")
    return row


PROBES = {
    "deep-json": probe_deep_json,
    "deep-config": probe_deep_config,
    "low-fd": probe_low_fd,
    "idle-tcp": probe_idle_tcp,
    "idle-panel": probe_idle_panel,
    "big-headers": probe_big_headers,
    "overload": probe_overload,
    "stderr-pipe": probe_stderr_pipe,
    "checks": probe_checks,
    "backups": probe_backups,
    "unreadable-config": probe_unreadable_config,
    "kill9-saves": probe_kill9_saves,
    "tcp-churn-memory": probe_tcp_churn_memory,
}


# ---- Report


def esc(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def triple(v, f=str):
    return "/".join("—" if x is None else f(x) for x in v)


def table(rows, a):
    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    head = [f"# MovraDNS under hostile local input ({datetime.datetime.now().isoformat(timespec='seconds')})", "",
            f"Executable: `{a.exe}` (worktree commit {commit or '?'}); loopback only"
            f"{' in a network namespace' if a.in_namespace else ''}; settle: "
            + ("none (--quick)" if a.quick else f"{a.settle:g} s for the memory probes "
               f"({', '.join(MEMORY_PROBES)}), {min(5, a.settle):g} s for the others")
            + f"; instances start with nofile soft {a.nofile_soft} (a desktop's default) unless the probe sets it.",
            "",
            "| probe | tried | survived | lost | RSS MB before/peak/after | fds before/peak/after |",
            "|---|---|---|---|---|---|"]
    lines = [f"| {r['probe']} | {esc(r['tried'])} | {esc(r['survived'])} | {esc(r['lost'])} | "
             f"{triple(r['rss'], mb)} | {triple(r['fds'])} |" for r in rows]
    notes = ["", "Details:", ""]
    for r in rows:
        for n in r["notes"]:
            notes.append(f"- {r['probe']}: {n}")
    return "\n".join(head + lines + notes) + "\n"


def main_workers(a):
    {"hang": worker_hang, "flood": worker_flood, "tcp-churn": worker_tcp_churn,
     "tcp-reset": worker_tcp_reset}[a.worker](a)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", default=os.path.join(REPO, "build/release/src/cmd/movradns/movradns"))
    p.add_argument("--probe", action="append", help=f"one of {', '.join(PROBES)} (repeatable; default all)")
    p.add_argument("--out", help="where the Markdown table goes (raw figures beside it as .json)")
    p.add_argument("--settle", type=float, default=60,
                   help="seconds the memory probes wait before their 'after' figures (default 60; the others "
                   "wait 5, or less when this is less)")
    p.add_argument("--quick", action="store_true", help="no settle waits")
    p.add_argument("--nofile-soft", type=int, default=1024,
                   help="soft descriptor limit of each instance (hard stays); 0 keeps the harness's own")
    p.add_argument("--work", default=None, help="parent of the scratch folder (default: the system temp folder)")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    p.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    # Load workers run as processes of their own.
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--answer", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--qps", type=int, default=20000, help=argparse.SUPPRESS)
    p.add_argument("--secs", type=float, default=10, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, default=1000, help=argparse.SUPPRESS)
    p.add_argument("--batch", type=int, default=100, help=argparse.SUPPRESS)
    p.add_argument("--name", default=CACHED, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        return main_workers(a)

    names = a.probe or list(PROBES)
    unknown = [n for n in names if n not in PROBES]
    if unknown:
        p.error(f"unknown probe(s): {', '.join(unknown)}; known: {', '.join(PROBES)}")
    if not os.access(a.exe, os.X_OK):
        p.error(f"no executable at {a.exe}")
    a.exe = os.path.abspath(a.exe)
    # The harness itself holds thousands of sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    ctx = Ctx(a)
    rows = []
    t_all = time.monotonic()
    try:
        for name in names:
            log(f"probe {name}")
            t0 = time.monotonic()
            try:
                row = PROBES[name](ctx)
            except Exception as e:  # noqa: BLE001 - a failed probe is a row, the run goes on
                row = Row(name)
                row["survived"] = f"harness: {type(e).__name__}: {e}"[:300]
                row.note(traceback.format_exc().strip().splitlines()[-1])
                log(traceback.format_exc())
            finally:
                ctx.cleanup()
            row.note(f"probe took {time.monotonic() - t0:.1f} s")
            rows.append(row)
            log(f"  {row['survived']} | lost: {row['lost']}")
    finally:
        ctx.cleanup()
        ctx.unbound.stop()
    text = table(rows, a)
    text += f"\nTotal time: {time.monotonic() - t_all:.0f} s\n"
    print(text)
    if a.out:
        os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
        with open(a.out, "w") as f:
            f.write(text)
        with open(os.path.splitext(a.out)[0] + ".json", "w") as f:
            json.dump(rows, f, indent=1, ensure_ascii=False)
        log(f"written: {a.out}")
    if not a.keep:
        shutil.rmtree(ctx.work, ignore_errors=True)
    else:
        log(f"scratch kept: {ctx.work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
