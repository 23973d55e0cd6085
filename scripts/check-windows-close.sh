#!/usr/bin/env bash
# Closes the running Windows executable the way taskkill (without /F) and installers do: a
# WM_CLOSE posted to its tray window. It must stop in order, as after its own quit: exit code 0,
# the close request and the stop in its log, no forced stop. Needs an X display (Xvfb) for the
# tray. Usage: check-windows-close.sh MovraDNS.exe
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() {
  echo "check-windows-close: $*" >&2
  for f in "$tmp/data/movradns.log" "$tmp/err.txt"; do [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
[[ -n ${DISPLAY:-} ]] || fail "no X display: the tray needs one (run under Xvfb)"

# What taskkill does to a program with windows, and nothing more.
cat >"$tmp/close.c" <<'C'
#include <windows.h>
int main(void) {
  HWND w = FindWindowW(L"MovraDNSTrayWindow", NULL);
  if (w == NULL) return 3;
  return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 4;
}
C
x86_64-w64-mingw32-gcc -O1 -o "$tmp/close.exe" "$tmp/close.c" -luser32

read -r dns fallback api < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)
mkdir -p "$tmp/data"
data=$(winepath -w "$tmp/data" 2>/dev/null)
log=$tmp/data/movradns.log
MOVRADNS_NO_DIALOG=1 "$here/scripts/wine-run.sh" "$exe" --minimized --data-dir "$data" \
  --listen "127.0.0.1:$dns" --fallback-listen "127.0.0.1:$fallback" --api-port "$api" \
  --run-seconds 120 >"$tmp/out.txt" 2>"$tmp/err.txt" &
pid=$!
for _ in $(seq 600); do
  grep -q "Sistem tepsisi hazır" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its tray was ready"
  sleep 0.1
done
grep -q "Sistem tepsisi hazır" "$log" 2>/dev/null || fail "the tray did not become ready in 60 s"

"$here/scripts/wine-run.sh" "$tmp/close.exe" || fail "could not post WM_CLOSE to the tray window (exit $?)"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "still running 30 s after WM_CLOSE"
rc=0
wait "$pid" || rc=$?
pid=
[[ $rc -eq 0 ]] || fail "exit code $rc after WM_CLOSE"
grep -q "Kapatma isteği alındı; MovraDNS kapanıyor" "$log" || fail "the close request is not in the log"
! grep -q "zorunlu kapanış" "$log" || fail "the stop was forced by the watchdog"
! grep -q "süresi doldu" "$log" || fail "it stopped by its run timer, not by the close request"
echo "check-windows-close: ok ($(grep -c . "$log") log lines; exit code 0)"
