#!/usr/bin/env bash
# Builds the optimised micro-benchmarks and runs them pinned to one CPU, five repetitions each,
# printing mean, median, spread and coefficient of variation.
# Usage: bench/run-micro.sh [benchmark flags...]   (e.g. --benchmark_filter=Unpack)
# MOVRA_BENCH_BUILD picks the build folder (build/release), MOVRA_BENCH_CPU the CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOVRA_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target dns_bench

pin=()
if command -v taskset >/dev/null; then
  # The last CPU this process may run on (the first often serves interrupts).
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  pin=(taskset -c "${MOVRA_BENCH_CPU:-${allowed##*[,-]}}")
fi
"${pin[@]}" "$build/bench/dns_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
