#!/usr/bin/python3
"""MovraDNS side by side with dnsdist, unbound, pdns-recursor and dnsmasq, measured with dnsperf.

Started by bench/run.sh (which installs the peers, builds MovraDNS and enters a network namespace
holding only `lo`); run alone it works on plain loopback. Every server listens on 127.0.0.1 only,
is started under `timeout` and stopped by its PID. The only upstream is a local unbound that
answers n0.bench.test ... n99999.bench.test from local data over UDP, DoT and DoH; the peers
have no root hints that point anywhere but 127.0.0.2, no security polling, and forward
everything to it.

One instance of a proxy, per round and upstream transport, is started fresh and measured in
this order: misses (100,000 distinct names once), its RSS, hits (1,000 names already cached)
at full speed, then a fixed 10k QPS on hits for latency and CPU; for MovraDNS over UDP the 10k
QPS run is repeated while the control panel is polled. Each round runs every proxy in turn; the
order rotates between rounds. Raw numbers: raw.jsonl in the results folder; --report writes
the table (bench/RESULTS.md) from them.
"""

import argparse
import datetime
import http.client
import json
import os
import random
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
NAMES = 100_000
HIT_NAMES = 1_000
LATENCY_QPS = 10_000


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ---- Small helpers


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(100):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


def dns_query(name, qtype=1, qid=None):
    qid = random.randrange(65536) if qid is None else qid
    wire = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
    return qid, struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack("!HH", qtype, 1)


def ask(port, name, timeout=0.5):
    """The rcode of the answer to name A from 127.0.0.1:port, None when nothing came."""
    qid, q = dns_query(name)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(q, ("127.0.0.1", port))
        while True:
            data, _ = s.recvfrom(4096)
            if len(data) >= 12 and struct.unpack("!H", data[:2])[0] == qid:
                return data[3] & 0x0F
    except OSError:
        return None
    finally:
        s.close()


def cpu_seconds(pid):
    """utime + stime of the whole process (all threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


class Server:
    """A process started as `timeout BOUND taskset -c CPUS cmd`; pid is the server itself."""

    def __init__(self, name, cmd, cpus, bound, workdir, env=None):
        self.name = name
        out = open(os.path.join(workdir, f"{name}.log"), "ab")
        full = ["timeout", "-k", "5", str(int(bound))]
        if cpus:
            full += ["taskset", "-c", cpus]
        full += cmd
        with open(os.path.join(workdir, f"{name}.cmd"), "w") as f:
            f.write(" ".join(full) + "\n")
        self.proc = subprocess.Popen(full, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env, cwd=workdir)
        out.close()
        self.logfile = os.path.join(workdir, f"{name}.log")
        self.pid = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    kids = f.read().split()
                if kids:
                    self.pid = int(kids[0])
                    break
            except OSError:
                pass
            time.sleep(0.01)
        if self.pid is None:
            raise RuntimeError(f"{name}: did not start: {self.tail()}")

    def tail(self, n=15):
        try:
            with open(self.logfile, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def alive(self):
        return self.proc.poll() is None

    def wait_dns(self, port, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError(f"{self.name} exited: {self.tail()}")
            # A name the upstream does not hold: its NXDOMAIN shows the whole path works
            # without caching a name the workloads use.
            if ask(port, "ready.bench.test") == 3:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name}: no answer on port {port}: {self.tail()}")

    def stop(self):
        if self.proc.poll() is None:
            # timeout passes the signal on to the server.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                for pid in (self.pid, self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.wait(5)


# ---- dnsperf


def dnsperf(args, cpus, timeout_s, outfile):
    cmd = ["timeout", "-k", "5", str(int(timeout_s)), "taskset", "-c", cpus, "dnsperf", "-s", "127.0.0.1"] + args
    with open(outfile, "w") as f:
        f.write(" ".join(cmd) + "\n")
        f.flush()
        subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, check=False)
    return parse_dnsperf(outfile)


def parse_dnsperf(path):
    r = {}
    lat = []
    pats = {
        "sent": r"Queries sent:\s+(\d+)",
        "completed": r"Queries completed:\s+(\d+)",
        "lost": r"Queries lost:\s+(\d+)",
        "runtime": r"Run time \(s\):\s+([\d.]+)",
        "qps": r"Queries per second:\s+([\d.]+)",
        "avg_latency": r"Average Latency \(s\):\s+([\d.]+)",
    }
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("> "):
                parts = line.split()
                try:
                    lat.append(float(parts[-1]))
                except ValueError:
                    pass
                continue
            for k, p in pats.items():
                m = re.search(p, line)
                if m:
                    r[k] = float(m.group(1))
            m = re.search(r"Response codes:\s+(.*)", line)
            if m:
                r["rcodes"] = m.group(1).strip()
    if lat:
        lat.sort()
        r["lat_avg"] = sum(lat) / len(lat)
        r["lat_p50"] = lat[len(lat) // 2]
        r["lat_p99"] = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    elif "avg_latency" in r:
        r["lat_avg"] = r["avg_latency"]
    return r


# ---- Certificates and the upstream


def make_certs(d):
    os.makedirs(d, exist_ok=True)

    def run(*a):
        subprocess.run(list(a), cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=MovraDNS bench CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        "server.key", "-out", "server.csr", "-subj", "/CN=dns.test")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:dns.test,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "30", "-extfile", "ext.cnf")
    return os.path.join(d, "ca.pem"), os.path.join(d, "server.pem"), os.path.join(d, "server.key")


def trust_ca(ca, workdir):
    """Makes the system bundle trust the bench CA, inside this mount namespace only."""
    system = "/etc/ssl/certs/ca-certificates.crt"
    bundle = os.path.join(workdir, "ca-bundle.crt")
    with open(bundle, "w") as out:
        if os.path.exists(system):
            with open(system) as f:
                out.write(f.read())
        with open(ca) as f:
            out.write(f.read())
    r = subprocess.run(["mount", "--bind", bundle, system], capture_output=True, text=True)
    if r.returncode != 0:
        log(f"warning: could not bind-mount the CA bundle: {r.stderr.strip()}")
        return False
    return True


def root_hints(path):
    # Nothing listens on 127.0.0.2: a resolver that ignored its forwarder would stay on loopback.
    with open(path, "w") as f:
        f.write(".  3600000  NS  a.root.bench.\na.root.bench.  3600000  A  127.0.0.2\n")
    return path


class Upstream:
    def __init__(self, work, certs, cpus, bound):
        self.dir = os.path.join(work, "upstream")
        os.makedirs(self.dir, exist_ok=True)
        self.udp, self.tls, self.https, self.ctl = free_port(), free_port(), free_port(), free_port()
        ca, pem, key = certs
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
  interface: 127.0.0.1@{self.udp}
  interface: 127.0.0.1@{self.tls}
  interface: 127.0.0.1@{self.https}
  port: {self.udp}
  tls-port: {self.tls}
  https-port: {self.https}
  http-endpoint: "/dns-query"
  tls-service-key: "{key}"
  tls-service-pem: "{pem}"
  incoming-num-tcp: 1000
  access-control: 127.0.0.0/8 allow
  extended-statistics: yes
  statistics-cumulative: yes
  local-zone: "." refuse
  local-zone: "bench.test." static
""")
            for i in range(NAMES):
                f.write(f'  local-data: "n{i}.bench.test. 3600 IN A 192.0.2.{i % 250 + 1}"\n')
            f.write(f"""remote-control:
  control-enable: yes
  control-interface: 127.0.0.1
  control-port: {self.ctl}
  control-use-cert: no
""")
        self.server = Server("upstream-unbound", ["unbound", "-d", "-c", self.conf], cpus, bound, self.dir)
        self.server.wait_dns(self.udp)

    def counts(self):
        """Queries the upstream has seen per transport."""
        r = subprocess.run(["unbound-control", "-c", self.conf, "stats_noreset"], capture_output=True, text=True)
        out = {}
        for line in r.stdout.splitlines():
            k, _, v = line.partition("=")
            if k in ("total.num.queries", "num.query.tcp", "num.query.tls", "num.query.https"):
                out[k] = int(float(v))
        return out

    def stop(self):
        self.server.stop()


# ---- Proxies


class Proxy:
    """Writes a proxy's configuration and starts it; subclasses know one program."""

    name = "?"
    transports = ("udp",)

    def __init__(self, ctx):
        self.ctx = ctx

    def start(self, transport, cpus, threads, workdir):
        port = free_port()
        cmd, env = self.command(transport, port, threads, workdir)
        srv = Server(self.name, cmd, cpus, self.ctx.instance_bound, workdir, env)
        try:
            srv.wait_dns(port)
        except Exception:
            srv.stop()
            raise
        return srv, port


class MovraDNS(Proxy):
    name = "movradns"
    transports = ("udp", "dot", "doh")

    def command(self, transport, port, threads, workdir):
        up = self.ctx.upstream
        server = {
            "udp": {"protocol": "udp", "address": f"127.0.0.1:{up.udp}"},
            "dot": {"protocol": "dot", "address": f"dns.test:{up.tls}", "bootstrap": ["127.0.0.1"]},
            "doh": {"protocol": "doh", "address": f"https://dns.test:{up.https}/dns-query",
                    "bootstrap": ["127.0.0.1"]},
        }[transport]
        self.api_port = free_port()
        fallback = free_port()
        data = os.path.join(workdir, "data")
        os.makedirs(data, exist_ok=True)
        cfg = {
            "version": 1,
            "servers": [dict(id="srv_0000000000b1", name="Yerel", enabled=True, **server)],
            "rules": [],
            "settings": {"auto_apply_dns": False, "filter_aaaa": False, "rtt_interval_sec": 15,
                         "cache_size": 200000, "min_ttl_sec": 30, "max_ttl_sec": 3600, "serve_stale": True,
                         "stale_ttl_sec": 43200, "hedge_ms": 300, "query_timeout_ms": 4000,
                         "start_with_windows": False},
            "network": {"listen_addr": f"127.0.0.1:{port}", "fallback_addr": f"127.0.0.1:{fallback}",
                        "listen_ipv6": False, "api_port": self.api_port},
        }
        with open(os.path.join(data, "movradns.config.json"), "w") as f:
            json.dump(cfg, f, indent=2)
        # As many network threads as the others get workers (one, or four in the 4-CPU case).
        env = dict(os.environ, MOVRADNS_NO_DIALOG="1", MOVRA_NET_THREADS=str(threads))
        return [self.ctx.movradns, "--no-tray", "--no-ipv6", "--data-dir", data, "--listen", f"127.0.0.1:{port}",
                "--fallback-listen", f"127.0.0.1:{fallback}", "--api-port", str(self.api_port)], env


class Dnsdist(Proxy):
    name = "dnsdist"
    transports = ("udp", "dot", "doh")

    def command(self, transport, port, threads, workdir):
        up = self.ctx.upstream
        tls = f'tls="openssl", subjectName="dns.test", validateCertificates=true, caStore="{self.ctx.ca}"'
        backend = {
            "udp": f'newServer({{address="127.0.0.1:{up.udp}", checkName="n0.bench.test."}})',
            "dot": f'newServer({{address="127.0.0.1:{up.tls}", {tls}, checkName="n0.bench.test."}})',
            "doh": f'newServer({{address="127.0.0.1:{up.https}", {tls}, dohPath="/dns-query", '
                   f'checkName="n0.bench.test."}})',
        }[transport]
        # One listener is one UDP thread; more share the port with SO_REUSEPORT.
        listeners = [f'setLocal("127.0.0.1:{port}", {{reusePort={"true" if threads > 1 else "false"}}})']
        listeners += [f'addLocal("127.0.0.1:{port}", {{reusePort=true}})'] * (threads - 1)
        conf = os.path.join(workdir, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                'setSecurityPollSuffix("")',
                *listeners,
                "setMaxTCPClientThreads(1)",
                "setOutgoingDoHWorkerThreads(1)" if transport == "doh" else "",
                "setMaxUDPOutstanding(65535)",
                backend,
                "pc = newPacketCache(200000, {maxTTL=86400, minTTL=0})",
                'getPool(""):setCache(pc)',
                "",
            ]))
        return ["dnsdist", "--supervised", "--disable-syslog", "-C", conf], None


class UnboundPeer(Proxy):
    name = "unbound"
    transports = ("udp", "dot")

    def command(self, transport, port, threads, workdir):
        up = self.ctx.upstream
        fwd = {
            "udp": f"  forward-addr: 127.0.0.1@{up.udp}\n",
            "dot": f"  forward-addr: 127.0.0.1@{up.tls}#dns.test\n  forward-tls-upstream: yes\n",
        }[transport]
        conf = os.path.join(workdir, "unbound.conf")
        with open(conf, "w") as f:
            f.write(f"""server:
  username: ""
  chroot: ""
  directory: "{workdir}"
  pidfile: "{workdir}/unbound.pid"
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  so-reuseport: no
  num-threads: {threads}
  do-ip6: no
  interface: 127.0.0.1@{port}
  port: {port}
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  do-not-query-localhost: no
  root-hints: "{root_hints(os.path.join(workdir, 'root.hints'))}"
  local-zone: "test." nodefault
  msg-cache-size: 128m
  rrset-cache-size: 256m
  tls-cert-bundle: "{self.ctx.ca}"
  num-queries-per-thread: 4096
  outgoing-range: 8192
forward-zone:
  name: "."
{fwd}""")
        return ["unbound", "-d", "-c", conf], None


class PdnsRecursor(Proxy):
    name = "pdns-recursor"

    def command(self, transport, port, threads, workdir):
        up = self.ctx.upstream
        conf = os.path.join(workdir, "recursor.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                f"config-dir={workdir}",
                f"socket-dir={workdir}",
                "local-address=127.0.0.1",
                f"local-port={port}",
                f"threads={threads}",
                "pdns-distributes-queries=no",
                f"forward-zones-recurse=.=127.0.0.1:{up.udp}",
                f"hint-file={root_hints(os.path.join(workdir, 'root.hints'))}",
                "dont-query=",
                "query-local-address=127.0.0.1",
                "dnssec=off",
                "security-poll-suffix=",
                "max-cache-entries=400000",
                "max-packetcache-entries=200000",
                "daemon=no",
                "write-pid=no",
                "disable-syslog=yes",
                "quiet=yes",
                "loglevel=3",
                "",
            ]))
        return ["pdns_recursor", f"--config-dir={workdir}"], None


class Dnsmasq(Proxy):
    name = "dnsmasq"

    def command(self, transport, port, threads, workdir):
        up = self.ctx.upstream
        # 2.90 takes 200000 (it warns above 10000).
        return ["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--no-poll", f"--server=127.0.0.1#{up.udp}",
                f"--port={port}", "--listen-address=127.0.0.1", "--bind-interfaces", "--cache-size=200000",
                "--dns-forward-max=1000", "--pid-file=", "--log-facility=-", "--user=root"], None


# ---- Control-panel polling, as the page does it


class Poller(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop_event = threading.Event()
        self.requests = 0
        self.errors = 0
        self.bytes = 0

    def get(self, conn, path, token):
        headers = {"Host": f"127.0.0.1:{self.port}"}
        if token:
            headers["X-Movra-Token"] = token
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        self.requests += 1
        self.bytes += len(body)
        if resp.status != 200:
            self.errors += 1
        return body

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        page = self.get(conn, "/", None).decode(errors="replace")
        m = re.search(r'<meta name="movra-token" content="([0-9a-f]+)"', page)
        token = m.group(1) if m else ""
        after = 0
        now = time.monotonic()
        next_state, next_logs = now, now
        while not self.stop_event.is_set():
            now = time.monotonic()
            try:
                if now >= next_state:
                    self.get(conn, "/api/state", token)
                    next_state += 1.5
                if now >= next_logs:
                    body = self.get(conn, f"/api/logs?after={after}", token)
                    try:
                        after = json.loads(body).get("last_seq", after)
                    except ValueError:
                        self.errors += 1
                    next_logs += 0.65
            except (OSError, http.client.HTTPException):
                self.errors += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            self.stop_event.wait(max(0.0, min(next_state, next_logs) - time.monotonic()))
        conn.close()


# ---- Workloads


class Bench:
    def __init__(self, a):
        self.a = a
        self.out = a.out
        self.raw = open(os.path.join(self.out, "raw.jsonl"), "a")
        self.cpus = dict(proxy=a.cpu_proxy, proxy4=a.cpu_proxy4, load=a.cpu_load, load4=a.cpu_load4,
                         upstream=a.cpu_upstream)
        self.instance_bound = 60 + a.miss_limit + 6 * a.secs
        self.movradns = a.movradns
        self.queries = os.path.join(self.out, "queries")
        os.makedirs(self.queries, exist_ok=True)
        self.misses = os.path.join(self.queries, "misses.txt")
        self.hits = os.path.join(self.queries, "hits.txt")
        rnd = random.Random(1)
        order = list(range(NAMES))
        rnd.shuffle(order)
        with open(self.misses, "w") as f:
            f.writelines(f"n{i}.bench.test A\n" for i in order)
        with open(self.hits, "w") as f:
            f.writelines(f"n{i}.bench.test A\n" for i in order[:HIT_NAMES])
        # Fewer distinct names over DoT/DoH: a proxy that opens a connection per query would
        # otherwise take minutes. The hit names are among them.
        self.tls_misses = os.path.join(self.queries, "misses-tls.txt")
        with open(self.tls_misses, "w") as f:
            f.writelines(f"n{i}.bench.test A\n" for i in order[: a.tls_misses])

    def record(self, **kw):
        kw["time"] = datetime.datetime.now().isoformat(timespec="seconds")
        self.raw.write(json.dumps(kw) + "\n")
        self.raw.flush()

    def perf(self, srv, tag, args, timeout_s, load_cpus=None):
        """One dnsperf run with the proxy's CPU time around it."""
        c0, t0 = cpu_seconds(srv.pid), time.monotonic()
        r = dnsperf(args, load_cpus or self.cpus["load"], timeout_s, os.path.join(self.dir, f"{tag}.txt"))
        if not srv.alive():
            raise RuntimeError(f"{srv.name} ended during {tag}: {srv.tail()}")
        r["cpu_s"] = cpu_seconds(srv.pid) - c0
        r["wall_s"] = time.monotonic() - t0
        if r.get("completed") and r["cpu_s"] > 0:
            r["qps_per_cpu_s"] = r["completed"] / r["cpu_s"]
        return r

    def instance(self, rnd, proxy, transport):
        tag = f"r{rnd}-{proxy.name}-{transport}"
        self.dir = os.path.join(self.out, "runs", tag)
        os.makedirs(self.dir, exist_ok=True)
        base = dict(round=rnd, proxy=proxy.name, transport=transport, cpus=self.cpus["proxy"])
        before = self.upstream.counts()
        try:
            srv, port = proxy.start(transport, self.cpus["proxy"], 1, self.dir)
        except Exception as e:  # noqa: BLE001 - a peer that fails is reported, the run goes on
            log(f"{tag}: start failed: {e}")
            self.record(**base, workload="start", error=str(e))
            return
        secs = self.a.secs
        common = ["-p", str(port), "-c", str(self.a.clients), "-T", str(self.a.load_threads), "-q",
                  str(self.a.outstanding), "-t", "3"]
        try:
            threads = status_field(srv.pid, "Threads")
            names = self.misses if transport == "udp" else self.tls_misses
            r = self.perf(srv, "misses", common + ["-d", names, "-n", "1", "-l", str(self.a.miss_limit)],
                          self.a.miss_limit + 30)
            r["rss_kib"] = int(status_field(srv.pid, "VmRSS") or 0)
            r["threads"] = threads
            r["names"] = NAMES if transport == "udp" else self.a.tls_misses
            self.record(**base, workload="misses", **r)
            log(f"{tag}: misses {r.get('qps', 0):.0f} QPS, {r.get('qps_per_cpu_s', 0):.0f}/CPU-s, "
                f"lost {r.get('lost', 0):.0f}, RSS {r['rss_kib'] / 1024:.1f} MiB")
            dnsperf(common + ["-d", self.hits, "-n", "1"], self.cpus["load"], 60, os.path.join(self.dir, "warm.txt"))
            r = self.perf(srv, "hits", common + ["-d", self.hits, "-l", str(secs)], secs + 30)
            self.record(**base, workload="hits", **r)
            log(f"{tag}: hits {r.get('qps', 0):.0f} QPS, {r.get('qps_per_cpu_s', 0):.0f}/CPU-s")
            lat_args = common + ["-d", self.hits, "-l", str(secs), "-Q", str(LATENCY_QPS), "-v"]
            r = self.perf(srv, "latency", lat_args, secs + 30)
            r["cpu_per_s"] = r["cpu_s"] / r["wall_s"]
            self.record(**base, workload="latency", **r)
            log(f"{tag}: 10k QPS avg {r.get('lat_avg', 0) * 1e3:.3f} ms p99 {r.get('lat_p99', 0) * 1e3:.3f} ms, "
                f"CPU {r['cpu_per_s'] * 100:.1f}%")
            if proxy.name == "movradns" and transport == "udp":
                poller = Poller(proxy.api_port)
                poller.start()
                r = self.perf(srv, "latency-polled", lat_args, secs + 30)
                poller.stop_event.set()
                poller.join(10)
                r["cpu_per_s"] = r["cpu_s"] / r["wall_s"]
                r.update(poll_requests=poller.requests, poll_errors=poller.errors, poll_bytes=poller.bytes)
                self.record(**base, workload="latency-polled", **r)
                log(f"{tag}: 10k QPS with panel polling: CPU {r['cpu_per_s'] * 100:.1f}% "
                    f"({poller.requests} requests, {poller.errors} errors, {poller.bytes} bytes)")
        finally:
            srv.stop()
            after = self.upstream.counts()
            self.record(**base, workload="upstream",
                        **{k: after.get(k, 0) - before.get(k, 0) for k in set(after) | set(before)})

    def instance4(self, rnd, proxy):
        """Hits with four CPUs: MovraDNS with four network threads, dnsdist with four listeners."""
        tag = f"r{rnd}-{proxy.name}-udp-4cpu"
        self.dir = os.path.join(self.out, "runs", tag)
        os.makedirs(self.dir, exist_ok=True)
        base = dict(round=rnd, proxy=proxy.name, transport="udp", cpus=self.cpus["proxy4"])
        try:
            srv, port = proxy.start("udp", self.cpus["proxy4"], 4, self.dir)
        except Exception as e:  # noqa: BLE001
            log(f"{tag}: start failed: {e}")
            self.record(**base, workload="hits4", error=str(e))
            return
        common = ["-p", str(port), "-c", str(2 * self.a.clients), "-T", str(self.a.load_threads), "-q",
                  str(self.a.outstanding), "-t", "3"]
        try:
            dnsperf(common + ["-d", self.hits, "-n", "2"], self.cpus["load4"], 60, os.path.join(self.dir, "warm.txt"))
            r = self.perf(srv, "hits4", common + ["-d", self.hits, "-l", str(self.a.secs)], self.a.secs + 30,
                          load_cpus=self.cpus["load4"])
            r["threads"] = status_field(srv.pid, "Threads")
            self.record(**base, workload="hits4", **r)
            log(f"{tag}: hits {r.get('qps', 0):.0f} QPS, {r.get('qps_per_cpu_s', 0):.0f}/CPU-s")
        finally:
            srv.stop()

    def run(self):
        a = self.a
        certs = make_certs(os.path.join(self.out, "certs"))
        self.ca = certs[0]
        trusted = a.in_namespace and trust_ca(self.ca, self.out)
        if not trusted:
            log("warning: the bench CA is not in the system bundle; MovraDNS over DoT/DoH is skipped")
        self.upstream = Upstream(self.out, certs, self.cpus["upstream"], a.rounds * (900 + 20 * a.secs))
        try:
            proxies = [cls(self) for cls in (MovraDNS, Dnsdist, UnboundPeer, PdnsRecursor, Dnsmasq)
                       if cls.name in a.proxies]
            plan = [(p, t) for p in proxies for t in p.transports if t in a.transports]
            if not trusted:
                plan = [(p, t) for p, t in plan if not (p.name == "movradns" and t != "udp")]
            for rnd in range(1, a.rounds + 1):
                shift = (rnd - 1) % len(plan)
                log(f"round {rnd}/{a.rounds}")
                for p, t in plan[shift:] + plan[:shift]:
                    self.instance(rnd, p, t)
                if a.four:
                    for p in proxies:
                        if p.name in ("movradns", "dnsdist"):
                            self.instance4(rnd, p)
        finally:
            self.upstream.stop()


# ---- Report


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} CPUs, Linux {os.uname().release}"


def versions(movradns):
    def first(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    return {
        "movradns": first([movradns, "--version"]),
        "dnsdist": first(["dnsdist", "--version"]),
        "unbound": first(["unbound", "-V"]),
        "pdns-recursor": re.sub(r"^.*?PowerDNS", "PowerDNS", first(["pdns_recursor", "--version"])),
        "dnsmasq": first(["dnsmasq", "--version"]),
        "dnsperf": next((ln for ln in subprocess.run(["dnsperf", "-h"], capture_output=True, text=True,
                                                     stdin=subprocess.DEVNULL).stdout.splitlines()
                         if ln.startswith("Version")), "?"),
    }


def fmt_num(v, digits=0):
    if v is None:
        return "–"
    return f"{v:,.{digits}f}"


def med_spread(vals, scale=1.0, digits=0):
    vals = [v * scale for v in vals if v is not None]
    if not vals:
        return "–"
    m = statistics.median(vals)
    if len(vals) == 1:
        return fmt_num(m, digits)
    return f"{fmt_num(m, digits)} ({fmt_num(min(vals), digits)}–{fmt_num(max(vals), digits)})"


def ratio(rows, metric, proxy):
    """Median over rounds of proxy/dnsdist measured in the same round."""
    by_round = {}
    for r in rows:
        if r.get(metric) is not None:
            by_round.setdefault(r["round"], {})[r["proxy"]] = r[metric]
    rs = [d[proxy] / d["dnsdist"] for d in by_round.values() if proxy in d and d.get("dnsdist")]
    return f"{statistics.median(rs):.2f}" if rs else "–"


def report(out, dest, movradns, meta):
    rows = []
    with open(os.path.join(out, "raw.jsonl")) as f:
        for line in f:
            rows.append(json.loads(line))
    rounds = max((r["round"] for r in rows), default=0)
    order = ["movradns", "dnsdist", "unbound", "pdns-recursor", "dnsmasq"]
    load = (f"`-c {meta.get('clients')} -T {meta.get('load_threads')} -q {meta.get('outstanding')}`")
    load4 = (f"`-c {2 * (meta.get('clients') or 0)} -T {meta.get('load_threads')} -q {meta.get('outstanding')}`")
    lines = [
        "# MovraDNS and peer DNS proxies under dnsperf",
        "",
        "Written by `bench/run.sh` (a full run: `bench/run.sh`, about 12 minutes on an otherwise idle machine; "
        "a check of the harness: `bench/run.sh --quick`). Where MovraDNS spends its work per query: "
        "`bench/profile.sh` writes bench/PROFILE.md.",
        "",
        f"- Date: {meta.get('date', '?')}",
        f"- Machine: {machine()}",
        f"- Mode: {meta.get('mode', '?')}; {rounds} round(s), {meta.get('secs', '?')} s per timed workload; "
        f"network namespace: {'yes' if meta.get('in_namespace') else 'no (plain loopback)'}",
        f"- CPUs: proxy {meta.get('cpu_proxy')}, dnsperf {meta.get('cpu_load')}, upstream unbound "
        f"{meta.get('cpu_upstream')}; 4-CPU case: proxy {meta.get('cpu_proxy4')}, dnsperf "
        f"{meta.get('cpu_load4', meta.get('cpu_load'))}",
        f"- Raw numbers: `{out}` (raw.jsonl, dnsperf outputs, configurations)",
        "- Versions: " + "; ".join(f"{k}: {v}" for k, v in versions(movradns).items()),
        "",
        "Each figure is the median over rounds with the range in brackets; `÷dnsdist` is the median of the "
        "ratio to dnsdist measured in the same round (above 1 is better for QPS, worse for RSS and CPU %). CPU-s is utime+stime of the proxy process "
        f"(all its threads) from /proc. Hits: 1,000 cached names at full speed ({load}). "
        f"Misses: {NAMES:,} distinct names once on a freshly started proxy ({meta.get('tls_misses', 0):,} over "
        f"DoT/DoH, at most {meta.get('miss_limit', '?')} s). RSS: VmRSS after those answers. Latency: 10,000 QPS "
        "on hits (`-Q 10000`), p99 from dnsperf's per-query times (`-v`). One worker thread each: dnsdist one "
        "listener (+ one TCP worker, + one outgoing DoH worker), unbound and pdns-recursor `threads=1`, dnsmasq "
        "is single-threaded; MovraDNS `MOVRA_NET_THREADS=1` (one network thread; its process, with its few "
        "housekeeping threads, pinned to the same single CPU).",
        "",
        *([] if meta.get("in_namespace") else [
            "Without a private mount namespace the bench CA cannot be added to the system bundle that MovraDNS "
            "trusts, so MovraDNS over DoT/DoH was not measured.", ""]),
        "The machine is shared with other work while measuring; only ratios within one round mean much, "
        "and a run with `--quick` is a check of the harness, not a result.",
        "",
    ]
    for transport, title in (("udp", "Upstream over UDP"), ("dot", "Upstream over DoT"),
                             ("doh", "Upstream over DoH")):
        sel = [r for r in rows if r.get("transport") == transport and "error" not in r]
        if not sel:
            continue
        lines += [f"## {title}", "",
                  "| proxy | hits QPS | ÷dnsdist | hits QPS/CPU-s | ÷dnsdist | misses QPS | ÷dnsdist "
                  "| misses QPS/CPU-s | ÷dnsdist | lost (misses) | RSS MiB | ÷dnsdist | avg ms @10k | p99 ms @10k "
                  "| CPU % @10k | ÷dnsdist |",
                  "|---" * 16 + "|"]
        for p in order:
            h = [r for r in sel if r["proxy"] == p and r["workload"] == "hits"]
            m = [r for r in sel if r["proxy"] == p and r["workload"] == "misses"]
            lt = [r for r in sel if r["proxy"] == p and r["workload"] == "latency"]
            if not (h or m or lt):
                continue
            H = [r for r in sel if r["workload"] == "hits"]
            M = [r for r in sel if r["workload"] == "misses"]
            L = [r for r in sel if r["workload"] == "latency"]
            lines.append("| " + " | ".join([
                p,
                med_spread([r.get("qps") for r in h]), ratio(H, "qps", p),
                med_spread([r.get("qps_per_cpu_s") for r in h]), ratio(H, "qps_per_cpu_s", p),
                med_spread([r.get("qps") for r in m]), ratio(M, "qps", p),
                med_spread([r.get("qps_per_cpu_s") for r in m]), ratio(M, "qps_per_cpu_s", p),
                med_spread([r.get("lost") for r in m]),
                med_spread([r.get("rss_kib") for r in m], 1 / 1024, 1), ratio(M, "rss_kib", p),
                med_spread([r.get("lat_avg") for r in lt], 1e3, 3),
                med_spread([r.get("lat_p99") for r in lt], 1e3, 3),
                med_spread([r.get("cpu_per_s") for r in lt], 100, 1), ratio(L, "cpu_per_s", p),
            ]) + " |")
        up = [r for r in rows if r.get("transport") == transport and r.get("workload") == "upstream"]
        if transport != "udp" and up:
            key = {"dot": "num.query.tls", "doh": "num.query.https"}[transport]
            seen = {}
            for r in up:
                seen.setdefault(r["proxy"], []).append(r.get(key, 0))
            lines += ["", f"Queries the upstream received over {transport.upper()} per instance (shows the "
                      "transport was really used): " + ", ".join(f"{p} {min(v):,}–{max(v):,}"
                                                                  for p, v in sorted(seen.items()))]
        lines.append("")
    h4 = [r for r in rows if r.get("workload") == "hits4" and "error" not in r]
    if h4:
        lines += ["## Hits with four CPUs", "",
                  "MovraDNS with `MOVRA_NET_THREADS=4` on four CPUs; dnsdist has "
                  f"four UDP listeners with SO_REUSEPORT on the same four CPUs; dnsperf {load4}.", "",
                  "| proxy | threads | QPS | ÷dnsdist | QPS/CPU-s | ÷dnsdist |", "|---|---|---|---|---|---|"]
        for p in order:
            x = [r for r in h4 if r["proxy"] == p]
            if x:
                lines.append(f"| {p} | {x[0].get('threads')} | {med_spread([r.get('qps') for r in x])} | "
                             f"{ratio(h4, 'qps', p)} | {med_spread([r.get('qps_per_cpu_s') for r in x])} | "
                             f"{ratio(h4, 'qps_per_cpu_s', p)} |")
        lines.append("")
    base = [r for r in rows if r.get("workload") == "latency" and r["proxy"] == "movradns"
            and r["transport"] == "udp"]
    polled = [r for r in rows if r.get("workload") == "latency-polled"]
    if base and polled:
        extra = []
        for p in polled:
            b = [r for r in base if r["round"] == p["round"]]
            if b:
                extra.append((p["cpu_per_s"] - b[0]["cpu_per_s"]) * 100)
        lines += ["## Control-panel polling", "",
                  "MovraDNS over UDP at 10,000 QPS on hits, without and with a loop doing GET /api/state every 1.5 s "
                  "and GET /api/logs?after=N every 0.65 s (N = the last sequence number seen; token from the "
                  "page's meta element).", "",
                  "| | CPU % of one core | avg ms | p99 ms |", "|---|---|---|---|",
                  f"| without polling | {med_spread([r['cpu_per_s'] for r in base], 100, 1)} | "
                  f"{med_spread([r.get('lat_avg') for r in base], 1e3, 3)} | "
                  f"{med_spread([r.get('lat_p99') for r in base], 1e3, 3)} |",
                  f"| with polling | {med_spread([r['cpu_per_s'] for r in polled], 100, 1)} | "
                  f"{med_spread([r.get('lat_avg') for r in polled], 1e3, 3)} | "
                  f"{med_spread([r.get('lat_p99') for r in polled], 1e3, 3)} |",
                  "",
                  f"Extra CPU for polling: {med_spread(extra, 1, 1)} percentage points of one core "
                  f"({polled[0].get('poll_requests')} requests, {polled[0].get('poll_bytes'):,} bytes of JSON "
                  f"in the first round).", ""]
    errors = [r for r in rows if "error" in r]
    if errors:
        lines += ["## Failures", ""] + [f"- round {r['round']} {r['proxy']} {r['transport']}: {r['error'][:300]}"
                                        for r in errors] + [""]
    with open(dest, "w") as f:
        f.write("\n".join(lines))
    log(f"wrote {dest}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--movradns", required=True, help="the MovraDNS executable")
    p.add_argument("--out", required=True, help="results folder (created)")
    p.add_argument("--report", default=os.path.join(HERE, "RESULTS.md"), help="where the table goes")
    p.add_argument("--report-only", action="store_true", help="only write the table from --out")
    p.add_argument("--quick", action="store_true", help="one round, 2 s per timed workload")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--secs", type=int, default=6, help="seconds per timed workload")
    p.add_argument("--tls-misses", type=int, default=10000, help="distinct names over DoT/DoH")
    p.add_argument("--miss-limit", type=int, default=90, help="seconds at most for the misses run")
    p.add_argument("--proxies", default="movradns,dnsdist,unbound,pdns-recursor,dnsmasq")
    p.add_argument("--transports", default="udp,dot,doh")
    p.add_argument("--no-four", dest="four", action="store_false", help="skip the 4-CPU hits case")
    p.add_argument("--in-namespace", action="store_true", help="running in a private net+mount namespace")
    p.add_argument("--cpu-proxy", default="2")
    p.add_argument("--cpu-proxy4", default="0-3")
    p.add_argument("--cpu-load", default="3-5")
    # Apart from the four proxy CPUs; the upstream's CPUs idle while hits are measured.
    p.add_argument("--cpu-load4", default="4-7")
    p.add_argument("--load-threads", type=int, default=3, help="dnsperf -T")
    p.add_argument("--clients", type=int, default=6, help="dnsperf -c (twice that with four CPUs)")
    p.add_argument("--outstanding", type=int, default=150,
                   help="dnsperf -q; below ~160, what one server socket's default buffer holds")
    p.add_argument("--cpu-upstream", default="6-7")
    a = p.parse_args()
    if a.quick:
        a.rounds, a.secs, a.miss_limit = 1, 2, 45
    a.proxies = a.proxies.split(",")
    a.transports = a.transports.split(",")
    meta_path = os.path.join(a.out, "meta.json")
    if a.report_only:
        with open(meta_path) as f:
            meta = json.load(f)
        report(a.out, a.report, a.movradns, meta)
        return
    os.makedirs(a.out, exist_ok=True)
    meta = dict(date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), mode="quick" if a.quick else "full",
                secs=a.secs, rounds=a.rounds, in_namespace=a.in_namespace, cpu_proxy=a.cpu_proxy,
                cpu_proxy4=a.cpu_proxy4, cpu_load=a.cpu_load, cpu_load4=a.cpu_load4, cpu_upstream=a.cpu_upstream, clients=a.clients,
                load_threads=a.load_threads, outstanding=a.outstanding, tls_misses=a.tls_misses,
                miss_limit=a.miss_limit)
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    # The harness's own work (the panel poller, bookkeeping) stays off the proxy's CPUs.
    os.sched_setaffinity(0, {int(c) for c in expand_cpus(a.cpu_load)})
    t0 = time.monotonic()
    Bench(a).run()
    log(f"done in {time.monotonic() - t0:.0f} s")
    report(a.out, a.report, a.movradns, meta)


def expand_cpus(cpu_list):
    out = []
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
