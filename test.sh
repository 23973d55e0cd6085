#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the concurrent components under
# ThreadSanitizer, then the format and lint checks.
set -euo pipefail
cd "$(dirname "$0")"
start=$SECONDS
scripts/deps.sh build test lint

for preset in release asan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done

echo "== tsan (concurrent components)"
cmake --preset tsan
cmake --build --preset tsan --target all
ctest --preset tsan -L concurrent -j "$(nproc)"

echo "== lint"
scripts/lint.sh

echo "test.sh: all passed in $((SECONDS - start)) s"
