#!/usr/bin/env bash
# Checks that the Windows executable stops cleanly after it has served queries: started under
# Wine with its heap checks on (freed blocks are filled, so a use after free or a double free
# shows every time), asked a few names over UDP and TCP from this side, then stopped by
# --run-seconds. Any "Unhandled" exception or heap error Wine reports fails the check (Wine
# exits 0 even then). No upstream is configured: the answers are SERVFAIL, all on loopback.
# Usage: check-windows-stop.sh MovraDNS.exe
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() {
  echo "check-windows-stop: $*" >&2
  [[ -s $tmp/err.txt ]] && sed 's/^/  stderr: /' "$tmp/err.txt" | tail -n 40 >&2
  exit 1
}

# Three loopback ports free for UDP and TCP.
read -r dns fallback api < <(python3 - <<'PY'
import socket
held, ports = [], []
while len(ports) < 3:
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close()
        continue
    held += [t, u]
    ports.append(port)
print(*ports)
PY
)

mkdir "$tmp/data" "$tmp/bin"
# Wine's schtasks stub, asked at every start, can take 20 s: a fake that finds no task stands in.
echo 'int main(void) { return 0; }' >"$tmp/bin/fake.c"
x86_64-w64-mingw32-gcc -O1 -o "$tmp/bin/schtasks.exe" "$tmp/bin/fake.c"
run_seconds=3
# No debugger on a fault: it would keep the process alive; the report in stderr is enough.
WINEPATH=$(WINEPREFIX=${WINEPREFIX:-$here/build/windows/wineprefix} winepath -w "$tmp/bin") \
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" WINEDEBUG=warn+heap "$here/scripts/wine-run.sh" "$exe" --no-tray --data-dir "$(WINEPREFIX=${WINEPREFIX:-$here/build/windows/wineprefix} winepath -w "$tmp/data")" \
  --listen "127.0.0.1:$dns" --fallback-listen "127.0.0.1:$fallback" --api-port "$api" \
  --no-ipv6 --run-seconds "$run_seconds" >"$tmp/out.txt" 2>"$tmp/err.txt" &
pid=$!

ask() { dig @127.0.0.1 -p "$dns" +time=1 +tries=1 "$@"; }
up=0
for _ in $(seq 50); do
  if ask ready.example.test A 2>/dev/null | grep -q 'status: '; then
    up=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ $up -eq 1 ]] || fail "no DNS answer on 127.0.0.1:$dns"
answered=0
for name in one.example.test two.example.test three.example.test; do
  for transport in +notcp +tcp; do
    for type in A AAAA; do
      if ask "$transport" "$name" "$type" | grep -q 'status: '; then
        answered=$((answered + 1))
      fi
    done
  done
done
[[ $answered -eq 12 ]] || fail "answered $answered of 12 queries"

# The stop: --run-seconds ends it; waiting longer than that means it hangs.
timeout $((run_seconds + 20)) tail --pid="$pid" -f /dev/null ||
  fail "still running $((run_seconds + 20)) s after the queries"
rc=0
wait "$pid" || rc=$?
pid=
if grep -E -i 'Unhandled|err:heap|warn:heap' "$tmp/err.txt" >"$tmp/bad.txt"; then
  fail "heap fault at stop: $(head -n 3 "$tmp/bad.txt")"
fi
[[ $rc -eq 0 ]] || fail "exited $rc"
echo "check-windows-stop: ok (12 queries answered, clean stop)"
