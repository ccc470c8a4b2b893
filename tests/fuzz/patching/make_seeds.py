#!/usr/bin/env python3
"""Regenerates the small seed corpora of the patching fuzz targets with the
reference tools (xdelta3, bsdiff). Run from this folder."""
import hashlib
import os
import struct
import subprocess
import tempfile
import zlib


def source(n):
    return bytes(((i * 131 + (i >> 8)) & 0xFF) for i in range(n))


def mutate(b, seed):
    out = bytearray(b)
    for k in range(0, len(out), 97 + seed):
        out[k] ^= 0x5A
    return bytes(out[: len(out) - 50]) + b"tail" * (seed + 1)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def vcd_int(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def full_delta(content):
    # One window, no source, one ADD of the whole content, with its checksum.
    inst = bytes([1]) + vcd_int(len(content))
    body = vcd_int(len(content)) + b"\0" + vcd_int(len(content)) + vcd_int(len(inst)) + vcd_int(0)
    body += struct.pack(">I", zlib.adler32(content)) + content + inst
    return b"\xd6\xc3\xc4\x00\x00" + bytes([4]) + vcd_int(len(body)) + body


def default_code_table():
    # RFC 3284 section 5.6, as six 256-byte rows.
    entries = [(2, 0, 0, 0, 0, 0)]
    entries += [(1, s, 0, 0, 0, 0) for s in range(0, 18)]
    for m in range(9):
        entries.append((3, 0, m, 0, 0, 0))
        entries += [(3, s, m, 0, 0, 0) for s in range(4, 19)]
    for m in range(6):
        for a in range(1, 5):
            entries += [(1, a, 0, 3, c, m) for c in range(4, 7)]
    for m in range(6, 9):
        entries += [(1, a, 0, 3, 4, m) for a in range(1, 5)]
    entries += [(3, 4, m, 1, 1, 0) for m in range(9)]
    assert len(entries) == 256
    rows = [bytes(e[k] for e in entries) for k in (0, 3, 1, 4, 2, 5)]
    return b"".join(rows)


def rec(t, payload):
    return struct.pack("<ii", t, len(payload)) + payload


def named(name, rest=b""):
    return struct.pack("<i", len(name)) + name + rest


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        with open(src, "wb") as f:
            f.write(source(65536))
        for i, opts in enumerate([[], ["-A="], ["-n"], ["-W", "16384", "-A="]]):
            tgt = os.path.join(tmp, "t")
            with open(tgt, "wb") as f:
                f.write(mutate(source(65536)[: 3000 + 2000 * i], i))
            out = os.path.join("seeds/vcdiff", f"xdelta{i}")
            run("xdelta3", "-e", "-f", "-S", "none", *opts, "-s", src, tgt, out)
        old = os.path.join(tmp, "old")
        with open(old, "wb") as f:
            f.write(source(4096))
        for i in range(3):
            new = os.path.join(tmp, "new")
            with open(new, "wb") as f:
                f.write(mutate(source(4096)[: 1000 + 1500 * i], i))
            run("bsdiff", old, new, os.path.join("seeds/bspatch", f"bsdiff{i}"))
    # Hand-made: an application-defined code table (the default one, sent
    # as one ADD against the default table's string) and a VCD_TARGET window.
    table = default_code_table()
    inst = bytes([1]) + vcd_int(len(table))
    body = vcd_int(len(table)) + b"\0" + vcd_int(len(table)) + vcd_int(len(inst)) + vcd_int(0) + table + inst
    table_delta = b"\xd6\xc3\xc4\x00\x00" + b"\x00" + vcd_int(len(body)) + body
    hdr = b"\xd6\xc3\xc4\x00\x02" + vcd_int(len(table_delta) + 2) + b"\x04\x03" + table_delta
    w1 = full_delta(b"hello world")[5:]
    # window 2: VCD_TARGET segment (len 5, pos 6), COPY 5 from address 0 (mode 0)
    inst2 = bytes([19]) + vcd_int(5)
    body2 = vcd_int(5) + b"\0" + vcd_int(0) + vcd_int(len(inst2)) + vcd_int(1) + inst2 + vcd_int(0)
    w2 = b"\x02" + vcd_int(5) + vcd_int(6) + vcd_int(len(body2)) + body2
    with open("seeds/vcdiff/table_and_target", "wb") as f:
        f.write(hdr + w1 + w2)
    md5 = lambda b: hashlib.md5(b).digest()
    sums = named(b"a.txt", md5(b"old") + md5(b"new")) + named(b"sub/n.txt", b"\0" * 16 + md5(b"n"))
    pkg = rec(3, sums) + rec(2, named(b"a.txt", full_delta(b"new"))) + rec(0, named(b"sub/n.txt", full_delta(b"n")))
    pkg += rec(0, named(b"dir/")) + rec(1, named(b"sub/")) + rec(1, named(b"gone.txt"))
    with open("seeds/package/full", "wb") as f:
        f.write(pkg)
    with open("seeds/package/empty", "wb") as f:
        f.write(b"")
    # zlib streams of a few kinds of text at a stored, a fast and a slow level.
    texts = [b"", b"a", b"hello " * 40, source(300), b"\0" * 5000, b"abcdefgh" * 50 + bytes(range(256))]
    for i, text in enumerate(texts):
        for level in (0, 1, 9):
            with open(f"seeds/uncompress/z{i}_{level}", "wb") as f:
                f.write(zlib.compress(text, level))


if __name__ == "__main__":
    main()
