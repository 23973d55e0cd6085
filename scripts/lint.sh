#!/usr/bin/env bash
# clang-format must leave every file as it is; clang-tidy must find nothing.
# clang-tidy 16 is used because older ones cannot read libstdc++ 12's <expected>; it reports
# concepts as C++17-era, hence the feature-test override.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp')
clang-format --dry-run -Werror "${files[@]}"

db=build/release
[[ -f $db/compile_commands.json ]] || cmake --preset release >/dev/null
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | grep -v -e '/windows/' -e '^fuzz/')
tidy=(clang-tidy-16 -p "$db" --quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L
      --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-unknown-warning-option)
log=$(mktemp)
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 2 "${tidy[@]}" >"$log" 2>&1 || true
# The static analyzer cannot follow coroutine frames and reports inside Boost's own headers;
# only findings in this repository count.
findings=$(grep -E "^$PWD/[^:]+:[0-9]+:[0-9]+: error:|^error:" "$log" || true)
if [[ -n $findings ]]; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed|^Use -header-filter|^$' "$log"
  rm -f "$log"
  echo "lint: clang-tidy findings" >&2
  exit 1
fi
rm -f "$log"
echo "lint: clean"
