#!/usr/bin/env python3
"""Makes what the downloader core fetches for one game: the download
manifest, the torrent file and the web-seed tree.

    seedkit.py make --src FOLDER --out SERVED --name NAME
                    [--version 24-05-01-12-00] [--tracker URL]... [--piece-kib 256]
                    [--manifest-name FILE]

FOLDER holds the game's files. SERVED receives NAME.manifest (or FILE),
NAME.torrent and the web seed, seed/NAME/<files> (seed/<file> for a game of
one file). The manifest format is described in
docs/decisions/0072-downloader-manifest.md. This is the one way a demo game is
made: the downloader tests, the bench and the services double (its catalogue
and its /_game route) all call make().
"""
import argparse
import hashlib
import os
import shutil
import sys


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(bencode(k) + bencode(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def game_files(src):
    out = []
    for base, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            full = os.path.join(base, f)
            out.append((os.path.relpath(full, src).replace(os.sep, "/"), full))
    out.sort()
    return out


def make(src, served, name, version="24-05-01-12-00", trackers=(), piece_kib=256, link=False,
         manifest_name=None):
    """Writes the manifest, the torrent and the web seed; returns the manifest path."""
    piece = piece_kib * 1024
    files = game_files(src)
    pieces = []
    buf = bytearray()
    entries = []
    total = 0
    for rel, full in files:
        md5 = hashlib.md5()
        size = 0
        with open(full, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                md5.update(chunk)
                size += len(chunk)
                buf += chunk
                while len(buf) >= piece:
                    pieces.append(hashlib.sha1(bytes(buf[:piece])).digest())
                    del buf[:piece]
        entries.append((rel, size, md5.hexdigest()))
        total += size
    if buf:
        pieces.append(hashlib.sha1(bytes(buf)).digest())
    info = {"piece length": piece, "pieces": b"".join(pieces)}
    # A source file with the execute permission is marked executable in the
    # torrent (attribute "x"), so the core writes it as a program (a game's
    # own tools are started by path).
    runnable = {rel for rel, full in files if os.access(full, os.X_OK)}
    if len(entries) == 1 and "/" not in entries[0][0]:
        # One file at the top: a single-file torrent named after the file.
        info["name"] = entries[0][0]
        info["length"] = entries[0][1]
        if entries[0][0] in runnable:
            info["attr"] = "x"
    else:
        info["name"] = name
        info["files"] = [dict({"length": s, "path": rel.split("/")}, **({"attr": "x"} if rel in runnable else {}))
                         for rel, s, _ in entries]
    meta = {"info": info, "created by": "seedkit"}
    if trackers:
        meta["announce"] = trackers[0]
    torrent = bencode(meta)
    os.makedirs(served, exist_ok=True)
    with open(os.path.join(served, name + ".torrent"), "wb") as f:
        f.write(torrent)
    # A web seed is asked for <url><torrent name>/<file path>, or for <url><file>
    # when the torrent is a single file.
    seed_root = os.path.join(served, "seed") if "length" in info else os.path.join(served, "seed", name)
    for rel, full in files:
        dst = os.path.join(seed_root, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.lexists(dst):
            os.remove(dst)
        if link:
            os.symlink(os.path.abspath(full), dst)
        else:
            shutil.copyfile(full, dst)
    lines = [
        'QuillMarshManifest version="1"',
        'List name="/%s-%s.snail.list"' % (name, version),
        'TotalSize size="%d"' % total,
        'Seed name="%s.torrent" size="%d" md5="%s"' % (name, len(torrent), hashlib.md5(torrent).hexdigest()),
        'WebSeed url="seed/"',
    ]
    lines += ['Tracker url="%s"' % t for t in trackers]
    lines += ['File size="%d" md5="%s" path="%s"' % (s, m, rel) for rel, s, m in entries]
    path = os.path.join(served, manifest_name or (name + ".manifest"))
    # Written last and through a temporary file: a manifest that exists
    # names a complete torrent and web seed.
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".tmp", path)
    return path


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--src", required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--name", required=True)
    m.add_argument("--version", default="24-05-01-12-00")
    m.add_argument("--tracker", action="append", default=[])
    m.add_argument("--piece-kib", type=int, default=256)
    m.add_argument("--link", action="store_true", help="link the web-seed files instead of copying them")
    m.add_argument("--manifest-name", default=None, help="file name of the manifest (default NAME.manifest)")
    a = ap.parse_args()
    print(make(a.src, a.out, a.name, a.version, a.tracker, a.piece_kib, a.link, a.manifest_name))


if __name__ == "__main__":
    sys.exit(main())
