#!/usr/bin/env bash
# bench/floor.sh UDP_FLOOR_BIN [SECS] [ROUNDS] -> cache-miss QPS per CPU-second of udp_floor --fresh,
# udp_floor --persistent and dnsdist (plain forwarder, no packet cache; default and with
# recvmmsg/sendmmsg vectors of 32), interleaved rounds, against one unbound; then strace -c.
# Everything on 127.0.0.1, every server time-bounded. Pinning: unbound 6-7, dnsperf 4-5, the
# forwarder CPU 0. Build the forwarder first: cmake --build --preset release --target udp_floor
# (then: bench/floor.sh build/release/bench/udp_floor). Needs unbound, dnsdist, dnsperf, strace.
set -euo pipefail
bin=$1; secs=${2:-8}; rounds=${3:-3}
w=$(mktemp -d /tmp/floorb.XXXX)
upid=""; fpid=""; tpid=""
cleanup() {
  for p in $fpid $tpid $upid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$w"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
up=$(free_port)
cat >"$w/unbound.conf" <<U
server:
  interface: 127.0.0.1@$up
  port: $up
  username: ""
  chroot: ""
  directory: "$w"
  pidfile: "$w/unbound.pid"
  do-daemonize: no
  so-reuseport: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 2
  msg-cache-size: 64m
  rrset-cache-size: 64m
  local-zone: "." refuse
  local-zone: "test." static
  local-data: "www.test. 3600 IN A 192.0.2.1"
  local-zone: "bench." redirect
  local-data: "bench. 3600 IN A 192.0.2.9"
U
timeout 3600 taskset -c 6-7 unbound -d -c "$w/unbound.conf" >"$w/unbound.log" 2>&1 & upid=$!
for i in $(seq 1 50); do dig +time=1 +tries=1 @127.0.0.1 -p $up www.test A +short 2>/dev/null | grep -q 192.0.2.1 && break; sleep 0.1; done
/usr/bin/python3 -c "
import random
for i in range(2000000): print('m%d-%d.bench A' % (random.randrange(10**9), i))" >"$w/q.txt"
tck=$(getconf CLK_TCK)
results="$w/results.txt"; : >"$results"

# start CONFIG PORT -> sets fpid (the forwarder's own pid) and tpid (a wrapper to kill, if any)
start() {
  local cfg=$1 lp=$2 limit=$((secs + 30))
  tpid=""
  case $cfg in
  fresh|persistent)
    taskset -c 0 "$bin" --listen 127.0.0.1:$lp --upstream 127.0.0.1:$up --$cfg --seconds $limit \
      2>"$w/$cfg.err" & fpid=$! ;;
  dnsdist|dnsdist-mmsg)
    {
      echo "setLocal('127.0.0.1:$lp')"
      echo "newServer({address='127.0.0.1:$up'}):setUp()"
      echo "setSecurityPollSuffix('')"
      [ $cfg = dnsdist-mmsg ] && echo "setUDPMultipleMessagesVectorSize(32)"
      true
    } >"$w/$cfg.conf"
    timeout $limit taskset -c 0 dnsdist -C "$w/$cfg.conf" --supervised --disable-syslog \
      >"$w/$cfg.err" 2>&1 & tpid=$!
    fpid=""
    for i in $(seq 1 50); do fpid=$(pgrep -P $tpid || true); [ -n "$fpid" ] && break; sleep 0.05; done ;;
  esac
  for i in $(seq 1 100); do dig +time=1 +tries=1 @127.0.0.1 -p $lp www.test A +short 2>/dev/null | grep -q 192.0.2.1 && return 0; sleep 0.1; done
  echo "$cfg did not answer" >&2; cat "$w/$cfg.err" >&2; return 1
}
stop() {
  kill $fpid 2>/dev/null || true
  [ -n "$tpid" ] && { wait $tpid 2>/dev/null || true; }
  wait $fpid 2>/dev/null || true
  fpid=""; tpid=""
}
measure() {
  local cfg=$1 round=$2 lp; lp=$(free_port)
  start $cfg $lp
  read -r u0 s0 < <(awk '{print $14, $15}' /proc/$fpid/stat)
  out=$(taskset -c 4-5 dnsperf -s 127.0.0.1 -p $lp -d "$w/q.txt" -l $secs -c 4 -T 2 -q 200 2>&1)
  read -r u1 s1 < <(awk '{print $14, $15}' /proc/$fpid/stat)
  stop
  q=$(echo "$out" | awk '/Queries completed/{print $3}')
  lost=$(echo "$out" | awk '/Queries lost/{print $3}')
  qps=$(echo "$out" | awk '/Queries per second/{print $4}')
  us=$(echo "($u1-$u0)/$tck" | bc -l); ss=$(echo "($s1-$s0)/$tck" | bc -l)
  printf "%s %s %s %s %.0f %.2f %.2f\n" $cfg $round $q $lost $qps $us $ss | tee -a "$results"
}

echo "# cfg round completed lost qps user_s sys_s"
for r in $(seq 1 $rounds); do
  for cfg in fresh persistent dnsdist dnsdist-mmsg; do measure $cfg $r; done
done

echo
/usr/bin/python3 - "$results" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    cfg, rnd, q, lost, qps, us, ss = line.split()
    q, qps, us, ss = int(q), float(qps), float(us), float(ss)
    cpu = us + ss
    rows.setdefault(cfg, []).append(dict(qps=qps, cpu=cpu, us=us, ss=ss, usr=us / cpu * 100,
        per=q / cpu, sysq=ss / q * 1e6, cpuq=cpu / q * 1e6, lost=int(lost)))
def cell(v, k, f):
    xs = [r[k] for r in v]
    return (f % statistics.median(xs)) + " [" + (f % min(xs)) + "-" + (f % max(xs)) + "]"
cols = [("qps", "QPS", "%.0f"), ("cpu", "CPU-s", "%.2f"), ("us", "user-s", "%.2f"),
        ("ss", "sys-s", "%.2f"), ("usr", "user%", "%.0f"), ("per", "QPS/CPU-s", "%.0f"),
        ("cpuq", "CPU us/q", "%.2f"), ("sysq", "sys us/q", "%.2f"), ("lost", "lost", "%d")]
print("| config | " + " | ".join(c[1] for c in cols) + " |")
print("|---" * (len(cols) + 1) + "|")
for cfg, v in rows.items():
    print("| " + cfg + " | " + " | ".join(cell(v, k, f) for k, _, f in cols) + " |")
PY

# System calls per query: strace -c over a fixed set of 50,000 distinct names sent once each
# (-n 1), so calls / completed queries is exact; per-query calls (socket, connect, ...) do not
# depend on strace's slowdown, amortised ones (epoll_wait, recvmmsg, sendmmsg) do somewhat.
head -n 50000 "$w/q.txt" | sed 's/^m/s/' >"$w/q50k.txt"
echo
for cfg in ${STRACE_CFGS:-fresh persistent dnsdist}; do
  lp=$(free_port); start $cfg $lp
  strace -c -f -p $fpid -o "$w/strace.$cfg" >/dev/null 2>&1 & sp=$!
  sleep 1
  out=$(taskset -c 4-5 dnsperf -s 127.0.0.1 -p $lp -d "$w/q50k.txt" -n 1 -c 4 -T 2 -q 50 2>&1)
  kill -INT $sp; wait $sp 2>/dev/null || true
  stop
  q=$(echo "$out" | awk '/Queries completed/{print $3}')
  echo "== strace -c -f $cfg: completed $q, calls per completed query:"
  awk -v q=$q '$1 ~ /^[0-9.]+$/ && NF>=5 && $NF != "total" { name=$NF; calls=$4; if (NF==5) calls=$4; printf "  %-16s %8d  %.3f/q\n", name, calls, calls/q; t+=calls } END { printf "  %-16s %8d  %.3f/q\n", "TOTAL", t, t/q }' "$w/strace.$cfg"
done
