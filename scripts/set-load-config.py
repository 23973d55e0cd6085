#!/usr/bin/env python3
"""Points a PE32+ executable's load-configuration directory at its ".ldcfg" section.

GNU ld before 2.41 neither fills that directory from the _load_config_used symbol nor knows
--dependent-load-flag, so the structure is compiled into a section of its own and this step,
run after linking, makes the loader see it.
Usage: set-load-config.py FILE.exe
"""
import struct
import sys

LOAD_CONFIG = 10


def main(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE file")
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            sys.exit(f"{path}: not PE32+")
        if struct.unpack_from("<I", data, opt + 108)[0] <= LOAD_CONFIG:
            sys.exit(f"{path}: no room for the load-configuration directory")
        entry = opt + 112 + 8 * LOAD_CONFIG
        table = opt + opt_size
        for i in range(sections):
            s = table + 40 * i
            name = data[s:s + 8].rstrip(b"\0")
            if name != b".ldcfg":
                continue
            rva, _, raw = struct.unpack_from("<III", data, s + 12)
            size = struct.unpack_from("<I", data, raw)[0]
            old_rva, old_size = struct.unpack_from("<II", data, entry)
            if (old_rva, old_size) not in ((0, 0), (rva, size)):
                sys.exit(f"{path}: the load-configuration directory is already set elsewhere")
            struct.pack_into("<II", data, entry, rva, size)
            f.seek(0)
            f.write(data)
            return
        sys.exit(f"{path}: no .ldcfg section")


if __name__ == "__main__":
    main(sys.argv[1])
