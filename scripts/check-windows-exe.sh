#!/usr/bin/env bash
# Checks the Windows executable as shipped: it runs under Wine and prints its version, it
# imports only system DLLs and resolves them from System32 alone, it is a GUI program, and it
# carries its manifest (with Common Controls 6), a complete version resource and its nine-size
# icon.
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
# Common Controls 6 (message boxes in the current visual style) and a complete version resource.
grep -qE '<assemblyIdentity type="win32" name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0" processorArchitecture="\*" publicKeyToken="6595b64144ccf1df"' \
  "$tmp/manifest.xml" || fail "manifest lacks the Common Controls 6.0.0.0 dependency"
wrestool -x --raw --type=16 "$exe" >"$tmp/version.bin" || fail "no version resource"
version=$(python3 - "$tmp/version.bin" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
def node(off):
    """One VS_VERSIONINFO-style block: (key, value, children, end offset)."""
    length, vlen, vtype = struct.unpack_from("<HHH", d, off)
    end = off + length
    k = off + 6
    key_end = d.index(b"\0\0", k)
    while (key_end - k) % 2:
        key_end = d.index(b"\0\0", key_end + 1)
    key = d[k:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    size = vlen * 2 if vtype == 1 else vlen
    value = d[p:p + size]
    p = (p + size + 3) & ~3
    kids = []
    while p < end:
        kid = node(p)
        kids.append(kid)
        p = (kid[3] + 3) & ~3
    return key, value, kids, end
root = node(0)
for child in root[2]:
    if child[0] != "StringFileInfo":
        continue
    for table in child[2]:
        for key, value, _, _ in table[2]:
            print(f"{table[0]}|{key}={value.decode('utf-16-le').rstrip(chr(0))}")
PY
) || fail "version resource unreadable"
for field in CompanyName FileDescription FileVersion InternalName LegalCopyright OriginalFilename \
  ProductName ProductVersion; do
  grep -qE "^[0-9A-Fa-f]{8}\|$field=.+" <<<"$version" || fail "version resource lacks $field"
done
grep -qx '041F04B0|OriginalFilename=MovraDNS.exe' <<<"$version" || fail "version resource: $version"
grep -qx '041F04B0|FileVersion=1.0.0.0' <<<"$version" || fail "version resource: $version"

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
