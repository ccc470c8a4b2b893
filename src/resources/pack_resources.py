#!/usr/bin/env python3
"""Packs every file of the resource table into one blob for the executable.

    pack_resources.py <root> <list> <out-dir> [--built <ui path>=<file>]...

Reads <list> ("<id> <path> [source]" rows, see ui/resources.list) and writes to
<out-dir>:
  resources.bin        the bytes of every compiled-in row, one after another;
  resource_rows.inc    the table rows and each row's place in the blob;
  resource_blob.S      the assembler file that puts resources.bin into
                       read-only data (.incbin) between two symbols, and
                       the digest of the blob and the table (a string).
A row whose source is "@<target>" takes the file a target of the build makes,
and one whose source is "=<name>" a file the build draws; --built gives both. A missing file is an error. Lua files are converted from UTF-8 to GBK with
iconv as they are packed. A row whose UI path ends ".ttf" but whose source is a font
collection (".ttc", as Debian ships the CJK fonts) gets the collection's first font as a
plain TrueType file: the browser engine refuses collections as web fonts. Outputs are rewritten only when they change.
"""
import hashlib
import os
import struct
import subprocess
import sys


def c_string(s):
    out = []
    for b in s.encode("utf-8"):
        if b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def first_font_of_collection(data):
    """The first font of a TrueType collection as a font file of its own: its
    table directory with the offsets counted from the new file's start and
    each table copied, padded to four bytes. Other data is returned as it is."""
    if data[:4] != b"ttcf":
        return data
    if len(data) < 16 or struct.unpack(">I", data[8:12])[0] < 1:
        raise ValueError("empty font collection")
    base = struct.unpack(">I", data[12:16])[0]
    count = struct.unpack(">H", data[base + 4:base + 6])[0]
    header = bytearray(data[base:base + 12])
    directory = bytearray()
    tables = bytearray()
    offset = 12 + 16 * count
    for i in range(count):
        tag, checksum, source, length = struct.unpack(">4sIII", data[base + 12 + 16 * i:base + 28 + 16 * i])
        if source + length > len(data):
            raise ValueError("font table past the end of the collection")
        directory += struct.pack(">4sIII", tag, checksum, offset, length)
        pad = (-length) % 4
        tables += data[source:source + length] + b"\0" * pad
        offset += length + pad
    return bytes(header + directory + tables)


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    root, listing, out = sys.argv[1:4]
    built = {}
    extra = sys.argv[4:]
    while extra:
        if len(extra) < 2 or extra[0] != "--built" or "=" not in extra[1]:
            print("pack_resources: bad arguments: " + " ".join(extra), file=sys.stderr)
            sys.exit(2)
        ui_path, _, file = extra[1].partition("=")
        built[ui_path] = file
        extra = extra[2:]
    rows, seen_paths, seen_ids, errors = [], set(), set(), []
    with open(listing, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) not in (2, 3) or not parts[0].isdigit() or not parts[1].startswith("ui/"):
                errors.append(f"{listing}:{n}: bad row: {line}")
                continue
            rid, path = int(parts[0]), parts[1]
            source = parts[2] if len(parts) == 3 else path
            if path in seen_paths or rid in seen_ids:
                errors.append(f"{listing}:{n}: duplicate path or id: {line}")
            seen_paths.add(path)
            seen_ids.add(rid)
            rows.append((rid, path, None if source == "-" else source))
    blob = bytearray()
    index = []
    for rid, path, source in rows:
        if source is None:
            index.append((rid, path, -1, 0))
            continue
        if source.startswith("@") or source.startswith("="):
            if path not in built:
                errors.append(f"no built file given for {path} ({source})")
                continue
            full = built[path]
        else:
            full = os.path.join(root, source)
        if not os.path.isfile(full):
            errors.append(f"missing resource file for {path}: {full}")
            continue
        if full.endswith(".lua"):
            r = subprocess.run(["iconv", "-f", "UTF-8", "-t", "GBK", full], capture_output=True)
            if r.returncode != 0:
                errors.append(f"iconv failed on {full}: {r.stderr.decode(errors='replace').strip()}")
                continue
            data = r.stdout
        else:
            with open(full, "rb") as f:
                data = f.read()
            if path.endswith(".ttf") and full.endswith(".ttc"):
                try:
                    data = first_font_of_collection(data)
                except (ValueError, struct.error) as e:
                    errors.append(f"font collection {full}: {e}")
                    continue
        while len(blob) % 8:
            blob.append(0)
        index.append((rid, path, len(blob), len(data)))
        blob += data
    if errors:
        for e in errors:
            print("pack_resources: " + e, file=sys.stderr)
        sys.exit(1)
    os.makedirs(out, exist_ok=True)
    bin_path = os.path.join(out, "resources.bin")
    write_if_changed(bin_path, bytes(blob))
    lines = ["// Generated by pack_resources.py from ui/resources.list; do not edit.",
             "// { path, id, offset in the blob (-1: not compiled in), size }"]
    for rid, path, off, size in index:
        lines.append(f"{{{c_string(path)}, {rid}, {off}, {size}}},")
    rows_text = "\n".join(lines) + "\n"
    write_if_changed(os.path.join(out, "resource_rows.inc"), rows_text)
    # Names the compiled-in files of this build: their bytes and their table.
    digest = hashlib.sha256(bytes(blob) + rows_text.encode("utf-8")).hexdigest()[:32]
    asm = f"""/* Generated by pack_resources.py; do not edit. */
    .section .rodata.qm_resource_blob_digest,"a",@progbits
    .globl qm_resource_blob_digest
    .hidden qm_resource_blob_digest
    .type qm_resource_blob_digest, @object
qm_resource_blob_digest:
    .asciz "{digest}"
    .size qm_resource_blob_digest, . - qm_resource_blob_digest
    .section .rodata.qm_resource_blob,"a",@progbits
    .balign 16
    .globl qm_resource_blob
    .hidden qm_resource_blob
    .type qm_resource_blob, @object
qm_resource_blob:
    .incbin "{bin_path}"
    .globl qm_resource_blob_end
    .hidden qm_resource_blob_end
qm_resource_blob_end:
    .byte 0
    .size qm_resource_blob, . - qm_resource_blob
    .section .note.GNU-stack,"",@progbits
"""
    write_if_changed(os.path.join(out, "resource_blob.S"), asm)


if __name__ == "__main__":
    main()
