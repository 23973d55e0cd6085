#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the concurrent components under
# ThreadSanitizer, a short libFuzzer run of each fuzz target, the Windows cross build with its
# tests under Wine, then the format and lint checks.
#
# MOVRA_SKIP_WINDOWS=1 skips the Windows stage for a quick local loop (never in CI).
set -euo pipefail
cd "$(dirname "$0")"
start=$SECONDS
scripts/deps.sh build test lint fuzz web
# The browser tests' Node.js: the machine's own when it has one, else Debian's.
command -v node >/dev/null && command -v npm >/dev/null || scripts/deps.sh node
# Their packages, installed again only when the lock file changed since the last install.
if ! cmp -s tests/web/package-lock.json tests/web/node_modules/.movra-lock; then
  npm ci --prefix tests/web --no-audit --no-fund --loglevel=error >/dev/null
  cp tests/web/package-lock.json tests/web/node_modules/.movra-lock
fi

for preset in release asan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done

echo "== tsan (concurrent components)"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -L concurrent -j "$(nproc)"

echo "== fuzz (libFuzzer + ASan/UBSan, ${MOVRA_FUZZ_SECONDS:-30} s per target)"
cmake --preset fuzz
cmake --build --preset fuzz
# target:seed-folder pairs; each run starts from the seeds in fuzz/corpus/<seed-folder>.
for target in config_load_fuzz:config dns_unpack_fuzz:dns dns_quick_fuzz:quick rule_pattern_fuzz:pattern \
  api_body_fuzz:api doh_response_fuzz:doh; do
  name=${target%%:*}
  corpus=$(mktemp -d)
  if ! "build/fuzz/fuzz/$name" -max_total_time="${MOVRA_FUZZ_SECONDS:-30}" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "fuzz/corpus/${target#*:}" \
    >"$corpus.log" 2>&1; then
    cat "$corpus.log"
    echo "fuzz: $name failed (the crashing input is in the working directory)" >&2
    exit 1
  fi
  echo "$name: $(grep -E '^Done' "$corpus.log")"
  rm -rf "$corpus" "$corpus.log"
done

if [[ ${MOVRA_SKIP_WINDOWS:-0} == 1 && ${CI:-} != true ]]; then
  echo "== windows: skipped (MOVRA_SKIP_WINDOWS=1)"
else
  echo "== windows (mingw-w64 cross build, tests under Wine)"
  win_start=$SECONDS
  scripts/deps.sh windows
  MOVRA_WINDEPS_PREFIX=$(scripts/windows-deps.sh | tail -n 1)
  export MOVRA_WINDEPS_PREFIX
  # Libraries found in an earlier prefix stay in CMake's cache: start afresh when it moved.
  fresh=()
  if [[ "$(cat build/windows/.windeps-prefix 2>/dev/null)" != "$MOVRA_WINDEPS_PREFIX" ]]; then
    fresh=(--fresh)
  fi
  cmake --preset windows "${fresh[@]}"
  echo "$MOVRA_WINDEPS_PREFIX" >build/windows/.windeps-prefix
  cmake --build --preset windows
  # Windows and the notification-area icon need an X display: a private virtual one.
  display=99
  while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -S /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
  [[ -S /tmp/.X11-unix/X$display ]] || { echo "test.sh: Xvfb did not start on :$display" >&2; exit 1; }
  export DISPLAY=:$display
  export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all
  [[ -f $WINEPREFIX/system.reg ]] || wineboot -i
  # One wineserver for the whole run; every test process attaches to it.
  wineserver -f -p &
  wineserver_pid=$!
  trap 'kill "$wineserver_pid" "$xvfb_pid" 2>/dev/null || true' EXIT
  # The first program in a new session starts Wine's own services; let that finish before
  # many test programs start at once (they stall otherwise).
  scripts/wine-run.sh cmd /c exit
  # Under load a Wine process now and then dies before the test starts (no output at all); a
  # failed test gets one more run, so an emulator hiccup does not fail the stage.
  ctest --preset windows -j "$(nproc)" --repeat until-pass:2
  kill "$wineserver_pid" "$xvfb_pid" 2>/dev/null || true
  wait "$wineserver_pid" "$xvfb_pid" 2>/dev/null || true
  trap - EXIT
  echo "windows stage: $((SECONDS - win_start)) s"
fi

echo "== lint"
scripts/lint.sh

echo "test.sh: all passed in $((SECONDS - start)) s"
