#!/usr/bin/env bash
# Hostile local input, exhausted resources and overload against the real release executable:
# builds it, enters a network namespace that holds only `lo` and runs bench/hostile.py, which
# writes a Markdown table (probe, tried, survived, lost, RSS and descriptors before/peak/after).
# A measurement, not a test: nothing is asserted and ./test.sh never runs it.
#
# Usage: bench/hostile.sh [--quick] [--probe NAME]... [--settle SECONDS] [--out FILE]
#   --quick                  no settle waits (about 3 minutes in all)
#   --probe NAME             only this probe (repeatable): see bench/hostile.py --help
# Environment:
#   MOVRA_BENCH_BUILD        an existing build folder holding src/cmd/movradns/movradns (no build)
#   MOVRA_BENCH_RESULTS      where the table goes unless --out is given (build/bench-results)
#   MOVRA_BENCH_NO_NETNS=1   plain loopback instead of a network namespace
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

if [[ -z "${MOVRA_BENCH_INNER:-}" ]]; then
  scripts/deps.sh build test
  if [[ -n "${MOVRA_BENCH_BUILD:-}" ]]; then
    exe="$MOVRA_BENCH_BUILD/src/cmd/movradns/movradns"
  else
    cmake --preset release >/dev/null
    cmake --build --preset release --target movradns
    exe="$repo/build/release/src/cmd/movradns/movradns"
  fi
  [[ -x "$exe" ]] || { echo "hostile.sh: no executable at $exe" >&2; exit 1; }
  exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
  results=${MOVRA_BENCH_RESULTS:-$repo/build/bench-results}
  mkdir -p "$results"
  export MOVRA_BENCH_INNER=1 MOVRA_BENCH_EXE="$exe" \
    MOVRA_BENCH_OUT="$results/hostile-$(date +%Y%m%d-%H%M%S).md"

  # A private network namespace holding only lo; as a user without root, a user namespace maps
  # us to root (the unreadable-config probe then runs the product as ourselves).
  if [[ -z "${MOVRA_BENCH_NO_NETNS:-}" ]]; then
    for u in "unshare -n" "unshare -r -n"; do
      if $u true 2>/dev/null; then
        MOVRA_BENCH_NS=1 exec $u "$0" "$@"
      fi
    done
    echo "hostile.sh: WARNING: unshare failed; running on the machine's own loopback" >&2
  fi
  exec "$0" "$@"
fi

ns=()
if [[ -n "${MOVRA_BENCH_NS:-}" ]]; then
  ip link set lo up
  ns=(--in-namespace)
fi
exec /usr/bin/python3 "$repo/bench/hostile.py" --exe "$MOVRA_BENCH_EXE" --out "$MOVRA_BENCH_OUT" "${ns[@]}" "$@"
