#!/usr/bin/env bash
# MovraDNS against dnsdist, unbound, pdns-recursor and dnsmasq under dnsperf, everything on
# loopback inside a network namespace that holds only `lo`. Installs what is missing, builds the
# release executable, runs bench/compare.py and writes the table to bench/RESULTS.md.
#
# Usage: bench/run.sh [--quick] [compare.py options...]
#   --quick                  one round, 2 s per timed workload (a check of the harness)
#   --rounds N --secs S      the full run: 3 rounds of 8 s (about 12 minutes)
#   --proxies a,b --transports udp,dot,doh --no-four
# Environment:
#   MOVRA_BENCH_BUILD        an existing build folder holding src/cmd/movradns/movradns (no build)
#   MOVRA_BENCH_RESULTS      where the raw numbers go (build/bench-results)
#   MOVRA_BENCH_NO_NETNS=1   plain loopback instead of a network namespace
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

if [[ -z "${MOVRA_BENCH_INNER:-}" ]]; then
  scripts/deps.sh build bench
  if [[ -n "${MOVRA_BENCH_BUILD:-}" ]]; then
    exe="$MOVRA_BENCH_BUILD/src/cmd/movradns/movradns"
  else
    cmake --preset release >/dev/null
    cmake --build --preset release --target movradns
    exe="$repo/build/release/src/cmd/movradns/movradns"
  fi
  [[ -x "$exe" ]] || { echo "run.sh: no executable at $exe" >&2; exit 1; }
  exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
  results=${MOVRA_BENCH_RESULTS:-$repo/build/bench-results}
  out="$results/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$out"
  export MOVRA_BENCH_INNER=1 MOVRA_BENCH_EXE="$exe" MOVRA_BENCH_OUT="$out"

  # A private network namespace (only lo) and mount namespace (the bench CA is added to the
  # system bundle there only). As a user without root, a user namespace maps us to root.
  if [[ -z "${MOVRA_BENCH_NO_NETNS:-}" ]]; then
    for u in "unshare -n -m --propagation private" "unshare -r -n -m --propagation private"; do
      if $u true 2>/dev/null; then
        MOVRA_BENCH_NS=1 exec $u "$0" "$@"
      fi
    done
    echo "run.sh: WARNING: unshare failed; running on the machine's own loopback" >&2
  fi
  exec "$0" "$@"
fi

# Inside the namespace (or on plain loopback).
ns=()
if [[ -n "${MOVRA_BENCH_NS:-}" ]]; then
  ip link set lo up
  ns=(--in-namespace)
  # Nothing here may reach the system resolver: with only lo there is no route anyway.
fi
exec /usr/bin/python3 "$repo/bench/compare.py" --movradns "$MOVRA_BENCH_EXE" --out "$MOVRA_BENCH_OUT" \
  "${ns[@]}" "$@"
