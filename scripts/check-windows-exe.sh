#!/usr/bin/env bash
# Checks the Windows executable as shipped: it runs under Wine and prints its version, it
# imports only system DLLs and resolves them from System32 alone, it is a GUI program, and it
# carries its manifest and nine-size icon.
# Usage: check-windows-exe.sh MovraDNS.exe
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check-windows-exe: $*" >&2; exit 1; }

(cd "$tmp" && "$here/scripts/wine-run.sh" "$exe" --version >out.txt)
[[ "$(cat "$tmp/out.txt")" == "MovraDNS 1.0.0" ]] || fail "--version printed: $(cat -A "$tmp/out.txt")"
rc=0
"$here/scripts/wine-run.sh" "$exe" --version extra 2>"$tmp/err.txt" || rc=$?
[[ $rc -eq 2 ]] || fail "--version extra exited $rc"
grep -qx "MovraDNS: beklenmeyen argüman: extra" "$tmp/err.txt" || fail "unexpected-argument text: $(cat "$tmp/err.txt")"

x86_64-w64-mingw32-objdump -p "$exe" >"$tmp/headers.txt"
grep -q 'Subsystem.*(Windows GUI)' "$tmp/headers.txt" || fail "not a GUI-subsystem program"
system='^(advapi32|bcrypt|crypt32|gdi32|iphlpapi|kernel32|msvcrt|ole32|oleaut32|secur32|shell32|user32|userenv|uuid|ws2_32|mswsock|dnsapi|ntdll|shlwapi|comctl32)\.dll$'
others=$(awk '/DLL Name:/ {print tolower($3)}' "$tmp/headers.txt" | grep -vE "$system" || true)
[[ -z $others ]] || fail "imports non-system DLLs: $others"
# objdump does not print the load configuration's DependentLoadFlags: read it from the file.
flags=$(python3 - "$exe" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
sections, opt_size = struct.unpack_from("<H12xH", d, pe + 6)
opt = pe + 24
rva, size = struct.unpack_from("<II", d, opt + 112 + 8 * 10)
if rva == 0:
    print("none"); sys.exit()
for i in range(sections):
    s = opt + opt_size + 40 * i
    vsize, va, rawsize, raw = struct.unpack_from("<IIII", d, s + 8)
    if va <= rva < va + max(vsize, rawsize):
        off = raw + rva - va
        if struct.unpack_from("<I", d, off)[0] < 0x50 or size < 0x50:
            print("short"); sys.exit()
        print("0x%x" % struct.unpack_from("<H", d, off + 0x4E)[0]); sys.exit()
print("unmapped")
PY
)
[[ $flags == 0x800 ]] || fail "DependentLoadFlags of the load configuration: $flags, want 0x800 (System32 only)"

wrestool -x --raw --type=24 "$exe" >"$tmp/manifest.xml" || fail "no manifest resource"
for want in 'name="Ternwick.MovraDNS"' 'version="1.0.0.0"' \
  '<description>MovraDNS - Yerel DNS proxy ve kontrol paneli</description>' \
  'level="asInvoker"' '>PerMonitorV2<' '<longPathAware' \
  '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qF "$want" "$tmp/manifest.xml" || fail "manifest lacks $want"
done
wrestool -x --raw --type=14 "$exe" >"$tmp/group.ico" || fail "no icon resource"
# An icon group header: reserved(2) type(2) count(2), then 14 bytes per image.
count=$(od -An -tu2 -j4 -N2 "$tmp/group.ico" | tr -d ' ')
[[ $count -eq 9 ]] || fail "icon has $count sizes, want 9"
sizes=$(python3 - "$tmp/group.ico" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
n = struct.unpack_from("<H", d, 4)[0]
print(" ".join(str(d[6 + 14 * i] or 256) for i in range(n)))
PY
)
[[ $sizes == "16 20 24 32 40 48 64 128 256" ]] || fail "icon sizes: $sizes"
echo "check-windows-exe: ok ($(stat -c %s "$exe") bytes; imports: $(awk '/DLL Name:/ {printf "%s ", $3}' "$tmp/headers.txt"))"
