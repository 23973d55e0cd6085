#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine in the Windows build tree's own prefix
# (build/windows/wineprefix unless WINEPREFIX is set). test.sh creates the prefix and keeps one
# wineserver running for the whole test run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
