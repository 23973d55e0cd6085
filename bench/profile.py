#!/usr/bin/python3
"""Where MovraDNS spends its work per query, counted rather than timed (the machine is noisy).

Started by bench/profile.sh. Against the same local unbound upstream as bench/compare.py:
  1. callgrind: MovraDNS (built with -g) serves a fixed number of cache-miss queries, then of
     cache-hit queries; each phase is dumped on its own (callgrind_control -z / -d), so the
     start-up is left out. Per query: instructions, calls to malloc/operator new and to the
     mutex functions, and the top functions (inclusive and exclusive).
  2. strace -c -f attached to a normal run for the same two phases: system calls per query.
Everything on 127.0.0.1; writes PROFILE.md and the raw files to --out.
"""

import argparse
import json
import collections
import os
import re
import signal
import subprocess
import sys
import time
import types

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import compare  # noqa: E402


def callgrind_parse(path):
    """Exclusive instructions and calls received per function, from a callgrind output file."""
    names = {}
    self_cost = collections.Counter()
    calls = collections.Counter()
    by_caller = collections.Counter()  # (caller, callee) -> calls
    fn = None
    target = None
    after_calls = False

    def name_of(text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), m.group(1))

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                cost = int(line.split()[-1]) if len(line.split()) > 1 else 0
                if not after_calls and fn is not None:
                    self_cost[fn] += cost
                after_calls = False
            elif line.startswith("fn="):
                fn = name_of(line[3:])
            elif line.startswith("cfn="):
                target = name_of(line[4:])
            elif line.startswith("calls="):
                if target is not None:
                    calls[target] += int(line[6:].split()[0])
                    by_caller[(fn, target)] += int(line[6:].split()[0])
                after_calls = True
    return self_cost, calls, by_caller


def callgrind_total(path):
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return 0


def inclusive_top(path, n, only=None):
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path], capture_output=True,
                       text=True)
    rows = []
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)", line)
        if m and "PROGRAM TOTALS" not in line and (only is None or only in m.group(3)):
            rows.append((int(m.group(1).replace(",", "")), float(m.group(2)), m.group(3)))
    return rows[:n]


def short(name, width=110):
    name = re.sub(r"^\S*?:", "", name, count=1) if name.startswith("/") or name.startswith("???") else name
    name = re.sub(r"\s*\[[^\]]*\]$", "", name)
    return name if len(name) <= width else name[: width - 1] + "…"


# libc's entry points only: operator new calls malloc, aligned new and aligned_alloc _mid_memalign.
GROUPS = {
    "allocations": re.compile(r"^(malloc|calloc|realloc|_mid_memalign(\.constprop\.0)?)(@@GLIBC_[\d.]+)?$"),
    "frees": re.compile(r"^free(@@GLIBC_[\d.]+)?$"),
    "mutex locks": re.compile(r"^pthread_mutex_(lock|trylock)(@@GLIBC_[\d.]+)?$"),
    "shared-mutex locks": re.compile(r"^pthread_rwlock_(rd|wr|tryrd|trywr)lock(@@GLIBC_[\d.]+)?$"),
    "condition-variable ops": re.compile(r"^pthread_cond_(signal|broadcast|wait|timedwait|clockwait)"
                                         r"(@@GLIBC_[\d.]+)?$"),
}


def grouped_calls(calls):
    out = {}
    for label, rx in GROUPS.items():
        out[label] = sum(v for k, v in calls.items() if rx.match(k))
    return out


def parse_strace(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                try:
                    calls = int(parts[3])
                except ValueError:
                    continue
                errors = int(parts[4]) if len(parts) == 6 else 0
                rows.append((parts[-1], calls, errors))
    return sorted(rows, key=lambda r: -r[1])


def callgrind_report(phases):
    idle_path, idle_r = phases["idle"]
    idle_ir = callgrind_total(idle_path) / idle_r["seconds"]
    out = ["## Instructions per query (callgrind)", "",
           f"Background while idle (health checks, timers): {idle_ir:,.0f} instructions per second, subtracted "
           "below in proportion to each phase's length. Calls are counted at libc's entry points: "
           "allocations = malloc + calloc + realloc + memalign (operator new lands in malloc); locks = "
           "pthread_mutex_lock/trylock (std::mutex, Asio's scheduler and strand mutexes, shared_ptr's "
           "atomics do not lock).", "",
           "| phase | queries answered | instructions | per query | " + " | ".join(f"{g}/query" for g in GROUPS)
           + " |", "|---" * (4 + len(GROUPS)) + "|"]
    details = []
    for tag in ("misses", "hits"):
        path, r = phases[tag]
        n = r.get("completed") or 1
        total = callgrind_total(path) - idle_ir * r.get("runtime", 0)
        self_cost, calls, by_caller = callgrind_parse(path)
        g = grouped_calls(calls)
        out.append(f"| {tag} | {n:,.0f} | {total:,.0f} | {total / n:,.0f} | "
                   + " | ".join(f"{v / n:.1f}" for v in g.values()) + " |")
        details += [f"### {tag}: top MovraDNS functions, inclusive", "",
                    "| instructions/query | % | function |", "|---|---|---|"]
        details += [f"| {ir / n:,.0f} | {pct:.1f} | `{short(fn)}` |"
                    for ir, pct, fn in inclusive_top(path, 45, "movra::")]
        details += ["", f"### {tag}: top functions, exclusive", "", "| instructions/query | % | function |",
                    "|---|---|---|"]
        tot = sum(self_cost.values()) or 1
        details += [f"| {c / n:,.0f} | {100 * c / tot:.1f} | `{short(fn)}` |" for fn, c in self_cost.most_common(40)]
        details += ["", f"### {tag}: most called functions (calls per query)", "", "| calls/query | function |",
                    "|---|---|"]
        details += [f"| {c / n:.1f} | `{short(fn)}` |" for fn, c in calls.most_common(40)]
        alloc = re.compile(r"^(malloc|operator new\(unsigned long(, std::align_val_t)?\)|aligned_alloc|calloc)$")
        allocators = collections.Counter()
        for (caller, callee), c in by_caller.items():
            if alloc.match(callee or "") and not alloc.match(caller or ""):
                allocators[caller] += c
        details += ["", f"### {tag}: direct callers of malloc / operator new (allocations per query)", "",
                    "| per query | caller |", "|---|---|"]
        details += [f"| {c / n:.2f} | `{short(fn)}` |" for fn, c in allocators.most_common(30)]
        details.append("")
    return out + [""] + details


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--movradns", required=True, help="MovraDNS built with debug information")
    p.add_argument("--release", help="the release executable for the strace phase (default: --movradns)")
    p.add_argument("--out", required=True)
    p.add_argument("--misses", type=int, default=5000)
    p.add_argument("--hits", type=int, default=20000)
    p.add_argument("--cpu-server", default="2")
    p.add_argument("--cpu-load", default="3-5")
    p.add_argument("--cpu-upstream", default="6-7")
    p.add_argument("--report", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "PROFILE.md"),
                   help="where the tables go (also copied to --out)")
    p.add_argument("--no-dnsdist", dest="dnsdist", action="store_false", help="skip dnsdist under callgrind")
    p.add_argument("--analyze-only", action="store_true", help="only redo the callgrind tables from --out")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.analyze_only:
        with open(os.path.join(a.out, "phases.json")) as f:
            print("\n".join(callgrind_report(json.load(f))))
        return
    work = a.out
    names = [f"n{i}.bench.test A\n" for i in range(compare.NAMES)]
    q_miss = os.path.join(work, "misses.txt")
    q_miss2 = os.path.join(work, "misses2.txt")
    q_hit = os.path.join(work, "hits.txt")
    with open(q_miss, "w") as f:
        f.writelines(names[: a.misses])
    with open(q_miss2, "w") as f:
        f.writelines(names[a.misses: 2 * a.misses])
    with open(q_hit, "w") as f:
        f.writelines(names[:1000])

    certs = compare.make_certs(os.path.join(work, "certs"))
    ctx = types.SimpleNamespace(instance_bound=1800, movradns=a.movradns, ca=certs[0])
    ctx.upstream = compare.Upstream(work, certs, a.cpu_upstream, 3600)
    report = ["# MovraDNS: work per query", "",
              f"- Date: {time.strftime('%Y-%m-%d %H:%M')}; machine: {compare.machine()}",
              f"- Executable: `{a.movradns}`", ""]

    def perf(port, qfile, runs, qps, tag):
        args = ["-p", str(port), "-d", qfile, "-n", str(runs), "-c", "1", "-T", "1", "-q", "20", "-t", "10"]
        if qps:
            args += ["-Q", str(qps)]
        return compare.dnsperf(args, a.cpu_load, 1800, os.path.join(work, f"dnsperf-{tag}.txt"))

    try:
        # ---- callgrind
        def under_callgrind(proxy, label, misses_file):
            """Miss, hit and idle phases of one proxy, each dumped on its own."""
            d = os.path.join(work, f"callgrind-{label}")
            os.makedirs(d, exist_ok=True)
            port = compare.free_port()
            cmd, env = proxy.command("udp", port, 1, d)
            base = os.path.join(d, "callgrind.out")
            srv = compare.Server(f"{label}-callgrind", ["valgrind", "--tool=callgrind", f"--callgrind-out-file={base}",
                                                        "--separate-threads=no"] + cmd, a.cpu_server, 1800, d, env)
            phases = {}
            try:
                srv.wait_dns(port, seconds=180)

                def phase(tag, fn):
                    subprocess.run(["callgrind_control", "-z", str(srv.pid)], capture_output=True, check=True)
                    before = set(os.listdir(d))
                    r = fn()
                    subprocess.run(["callgrind_control", "-d", tag, str(srv.pid)], capture_output=True, check=True)
                    deadline = time.monotonic() + 60
                    new = []
                    while time.monotonic() < deadline and not new:
                        new = [x for x in os.listdir(d) if x.startswith("callgrind.out") and x not in before]
                        time.sleep(0.2)
                    time.sleep(1)  # the dump is written in one go; let it finish
                    phases[tag] = (os.path.join(d, sorted(new)[-1]), r)
                    compare.log(f"callgrind {label} {tag}: {r.get('completed')} answered, lost {r.get('lost')}")

                phase("misses", lambda: perf(port, misses_file, 1, 400, f"cg-{label}-misses"))
                phase("hits", lambda: perf(port, q_hit, a.hits // 1000, 1500, f"cg-{label}-hits"))
                phase("idle", lambda: (time.sleep(10), {"completed": 0, "seconds": 10})[1])
            finally:
                srv.stop()
            return phases

        mv = compare.MovraDNS(ctx)
        phases = under_callgrind(mv, "movradns", q_miss)
        if a.dnsdist:
            # The same counts for dnsdist (one listener, packet cache): the figure to beat.
            peer = under_callgrind(compare.Dnsdist(ctx), "dnsdist", q_miss)
            rows = []
            for tag in ("misses", "hits"):
                idle = callgrind_total(peer["idle"][0]) / peer["idle"][1]["seconds"]
                for label, ph in (("movradns", phases), ("dnsdist", peer)):
                    path, r = ph[tag]
                    n = r.get("completed") or 1
                    idle_l = idle if label == "dnsdist" else callgrind_total(phases["idle"][0]) / 10.0
                    total = callgrind_total(path) - idle_l * r.get("runtime", 0)
                    g = grouped_calls(callgrind_parse(path)[1])
                    rows.append(f"| {tag} | {label} | {total / n:,.0f} | {g['allocations'] / n:.1f} | "
                                f"{g['mutex locks'] / n:.1f} |")
            report += ["## MovraDNS and dnsdist side by side (callgrind, same queries)", "",
                       "| phase | proxy | instructions/query | allocations/query | mutex locks/query |",
                       "|---|---|---|---|---|"] + rows + [""]

        with open(os.path.join(work, "phases.json"), "w") as f:
            json.dump(phases, f)
        report += callgrind_report(phases)

        # ---- strace
        exe = a.release or a.movradns
        ctx.movradns = exe
        d = os.path.join(work, "strace")
        os.makedirs(d, exist_ok=True)
        port = compare.free_port()
        cmd, env = mv.command("udp", port, 1, d)
        srv = compare.Server("movradns-strace", cmd, a.cpu_server, 600, d, env)
        report += ["## System calls per query (strace -c -f, attached for the phase only)", ""]
        try:
            srv.wait_dns(port)
            for tag, qfile, runs in (("misses", q_miss2, 1), ("hits", q_hit, max(1, a.hits // 1000))):
                if tag == "hits":
                    perf(port, q_hit, 1, 2000, "strace-warm")  # the hit names into the cache first
                out = os.path.join(d, f"strace-{tag}.txt")
                st = subprocess.Popen(["timeout", "-k", "5", "600", "strace", "-c", "-f", "-o", out, "-p",
                                       str(srv.pid)], stderr=subprocess.DEVNULL)
                time.sleep(1.5)  # attached to every thread
                r = perf(port, qfile, runs, 2000, f"strace-{tag}")
                st.send_signal(signal.SIGINT)
                st.wait(30)
                n = r.get("completed") or 1
                rows = parse_strace(out)
                total = sum(c for _, c, _ in rows)
                report += [f"### {tag}: {n:,.0f} queries, {total / n:.2f} system calls per query", "",
                           "| system call | per query | errors |", "|---|---|---|"]
                report += [f"| {name} | {c / n:.3f} | {e} |" for name, c, e in rows[:15]]
                report.append("")
        finally:
            srv.stop()
    finally:
        ctx.upstream.stop()
    for dest in (os.path.join(work, "PROFILE.md"), a.report):
        with open(dest, "w") as f:
            f.write("\n".join(report) + "\n")
        compare.log(f"wrote {dest}")


if __name__ == "__main__":
    main()
