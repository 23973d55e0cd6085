#!/usr/bin/env bash
# Load test of the query pipeline with dnsperf: cache hits (one name asked again and again) and
# the miss path to unbound (the cache switched off), 10 seconds each, everything on loopback.
# The server and dnsperf are pinned to different CPUs when taskset is present.
# Usage: bench/dnsperf.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
scripts/deps.sh build test bench
build=${MOVRA_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target pipeline_server

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 200); do echo "www.test A"; done >"$work/hits.txt"
for i in $(seq 1 200); do echo "www.test A"; echo "v4only.test A"; echo "a.chain.test A"; done >"$work/misses.txt"

run() {  # label, server flags, query file
  local fifo="$work/in.$1"
  mkfifo "$fifo"
  local out="$work/out.$1"
  taskset -c 0-1 "$build/bench/pipeline_server" $2 <"$fifo" >"$out" &
  local pid=$!
  exec 3>"$fifo"
  for _ in $(seq 1 100); do grep -q '^PORT ' "$out" 2>/dev/null && break; sleep 0.1; done
  local port
  port=$(awk '/^PORT /{print $2}' "$out")
  echo "== $1 (127.0.0.1:$port, $secs s)"
  taskset -c 2-3 dnsperf -s 127.0.0.1 -p "$port" -d "$3" -l "$secs" -c 4 -T 2 -q 100 |
    grep -E 'Queries sent|Queries completed|Queries lost|Queries per second|Average Latency|Response codes'
  exec 3>&-
  wait "$pid"
}
run hits "" "$work/hits.txt"
run misses "--no-cache" "$work/misses.txt"
