#!/usr/bin/env bash
# Counts MovraDNS's work per query on the hit and miss paths: instructions, allocations and
# locks (callgrind on a build with -g), system calls (strace). Counts, unlike times, repeat on a
# busy machine. Writes PROFILE.md and the raw files under the results folder.
# Usage: bench/profile.sh [profile.py options]   (e.g. --misses 5000 --hits 20000)
# Environment: MOVRA_BENCH_PROFILE_BUILD (build/relwithdebinfo, configured here with -g),
#   MOVRA_BENCH_BUILD (release build for the strace phase; default: the -g build),
#   MOVRA_BENCH_RESULTS (build/bench-results).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if [[ -z "${MOVRA_BENCH_INNER:-}" ]]; then
  scripts/deps.sh build bench
  build=${MOVRA_BENCH_PROFILE_BUILD:-$repo/build/relwithdebinfo}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVRA_TESTS=OFF >/dev/null
  cmake --build "$build" --target movradns
  exe="$build/src/cmd/movradns/movradns"
  release="${MOVRA_BENCH_BUILD:+$MOVRA_BENCH_BUILD/src/cmd/movradns/movradns}"
  out="${MOVRA_BENCH_RESULTS:-$repo/build/bench-results}/profile-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$out"
  export MOVRA_BENCH_INNER=1 MOVRA_BENCH_EXE="$exe" MOVRA_BENCH_RELEASE="${release:-$exe}" MOVRA_BENCH_OUT="$out"
  # Only lo in a namespace of its own, as in bench/run.sh.
  for u in "unshare -n" "unshare -r -n"; do
    if $u true 2>/dev/null; then
      MOVRA_BENCH_NS=1 exec $u "$0" "$@"
    fi
  done
  echo "profile.sh: WARNING: unshare failed; running on the machine's own loopback" >&2
  exec "$0" "$@"
fi
[[ -n "${MOVRA_BENCH_NS:-}" ]] && ip link set lo up
exec /usr/bin/python3 "$repo/bench/profile.py" --movradns "$MOVRA_BENCH_EXE" --release "$MOVRA_BENCH_RELEASE" \
  --out "$MOVRA_BENCH_OUT" "$@"
