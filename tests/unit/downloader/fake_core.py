#!/usr/bin/env python3
"""A stand-in for the downloader core that misbehaves as its -Mode says:
  normal   says hello with its token, answers "stat" with state 14, a total and
           its speeds,
           echoes "set" commands, records every command line in -Dir/commands;
  garbage  as normal, but first sends lines without brackets or '=' and bytes;
  longline as normal, but first sends a 200 KiB line;
  twice    connects twice with the token; the second connection says state 99;
  silent   never connects (runs until killed);
  late     as normal, but connects only once -Dir/go exists (at most 60 s);
  badtoken connects with a wrong token, then waits;
  error    as normal, with an open failure on a long file name.
"""
import os
import socket
import sys
import tempfile
import time

args, rest = {}, sys.argv[1:]
while rest:
    if rest[0] == "-DeleteDownloadInfo":
        rest = rest[1:]
        continue
    args[rest[0]] = rest[1] if len(rest) > 1 else ""
    rest = rest[2:]
mode = args.get("-Mode", "normal")
port = int(args["-InteractivePort"])
token = os.environ.get("QM_DOWNLOADER_TOKEN", "")
folder = args.get("-Dir", tempfile.gettempdir())
with open(os.path.join(folder, "argv"), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
with open(os.path.join(folder, "env"), "w") as f:
    for k in ("QM_SERVICE_HOSTS", "QM_SERVICE_CA_FILE"):
        f.write("%s=%s\n" % (k, os.environ.get(k, "<unset>")))
if mode == "silent":
    time.sleep(60)
    sys.exit(0)
if mode == "late":
    for _ in range(600):
        if os.path.exists(os.path.join(folder, "go")):
            break
        time.sleep(0.1)


def connect(tok):
    s = socket.create_connection((os.environ.get("QM_DOWNLOADER_CONTROL_ADDR", "127.0.0.1"), port))
    s.sendall(("hello %s\n" % tok).encode())
    return s


if mode == "badtoken":
    s = connect("wrong")
    time.sleep(30)
    sys.exit(0)
s = connect(token)
if mode == "twice":
    other = connect(token)
    other.sendall(b"[stat]P2PState=99\n")
if mode == "garbage":
    s.sendall(b"no brackets=1\n[x] no equals\n\xff\xfe\x00[y]\n[stat] P2PState = 3 \r\n")
if mode == "longline":
    s.sendall(b"[stat]FileName=" + b"x" * 200000 + b"\n")
buf = b""
with open(os.path.join(folder, "commands"), "a") as log:
    while True:
        data = s.recv(4096)
        if not data:
            break
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            log.write(line.decode() + "\n")
            log.flush()
            if line == b"stat":
                s.sendall(b"[stat]P2PState=14\n[stat]TotalByte=1536\n[stat]Percentage=42.5\n"
                          b"[stat]DownloadBandWidth=123.9\n[stat]UploadBandWidth=45.5\n"
                          b"[stat]PercentageDownloaded=40.25\n")
                if mode == "error":
                    s.sendall(b"[e]Error=OpenFile\n[e]ErrorCode=2\n[e]ErrorFile=" + b"f" * 1500 + b"\n")
            elif line == b"get qf 0":
                s.sendall(b"[get]FileName=:\n")
            elif line == b"quit":
                sys.exit(0)
