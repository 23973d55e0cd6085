#!/usr/bin/env bash
# Installs the Debian packages a task needs, only when some are missing.
# Usage: scripts/deps.sh build|test|lint|fuzz|web|node|windows ...
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config ccache python3 libboost1.81-dev libboost-url1.81-dev libssl-dev libfmt-dev libre2-dev nlohmann-json3-dev libidn2-dev libnghttp2-dev"
  [test]="googletest libgtest-dev libgmock-dev libbenchmark-dev unbound bind9-dnsutils knot-dnsutils python3-dnspython dnsperf openssl desktop-file-utils"
  [lint]="clang-format clang-tidy-16"
  [bench]="dnsperf util-linux dnsdist unbound dnsmasq-base pdns-recursor iproute2 openssl python3 strace valgrind"
  [fuzz]="clang-16 libclang-rt-16-dev"
  [web]="chromium"
  [node]="nodejs npm"
  [windows]="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 icoutils python3 dpkg-dev patch xvfb"
)

wanted=()
for g in "$@"; do
  [[ -n "${groups[$g]:-}" ]] || { echo "deps.sh: unknown group: $g" >&2; exit 2; }
  read -r -a pkgs <<<"${groups[$g]}"
  wanted+=("${pkgs[@]}")
done

missing=()
for p in "${wanted[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# The unversioned Boost packages conflict with the versioned 1.81 ones we build against.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "deps.sh: libboost-dev (1.74) is installed and conflicts with libboost1.81-dev; remove it first" >&2
  exit 1
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "deps.sh: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
