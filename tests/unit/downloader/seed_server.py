#!/usr/bin/env python3
"""A small web seed and tracker for the downloader tests, on 127.0.0.1 only.

    seed_server.py ROOT

Prints its port on the first line of stdout, then serves:
  GET  /<path>              files below ROOT, with single byte ranges (206);
  GET  /announce            a tracker: compact IPv4 peers of the info hash;
  GET  /_stats              "<bytes> <requests>" served from below /seed/;
  POST /_fail/<code>/<pfx>  answer <code> (0: close the connection) for paths
                            starting with /<pfx>; /_fail/200/<pfx> lifts it.
Ends when its stdin closes (the test that started it is gone).
"""
import os
import socket
import struct
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.realpath(sys.argv[1])
LOCK = threading.Lock()
STATS = {"bytes": 0, "requests": 0}
FAIL = {}       # path prefix -> status
PEERS = {}      # info hash -> {(ip, port)}


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(x) for k, x in sorted(v.items())) + b"e"
    raise TypeError(type(v))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        parts = self.path.split("/", 3)
        if len(parts) == 4 and parts[1] == "_fail":
            with LOCK:
                if parts[2] == "200":
                    FAIL.pop("/" + parts[3], None)
                else:
                    FAIL["/" + parts[3]] = int(parts[2])
            return self.answer(200, b"ok")
        self.answer(404)

    def announce(self, query):
        q = urllib.parse.parse_qs(query, keep_blank_values=True, encoding="latin-1")
        ih = q.get("info_hash", [""])[0].encode("latin-1")
        port = int(q.get("port", ["0"])[0])
        event = q.get("event", [""])[0]
        ip = self.client_address[0]
        with LOCK:
            peers = PEERS.setdefault(ih, set())
            if event == "stopped":
                peers.discard((ip, port))
            elif port:
                peers.add((ip, port))
            others = [p for p in peers if p != (ip, port)]
        compact = b"".join(socket.inet_aton(i) + struct.pack(">H", p) for i, p in others)
        self.answer(200, bencode({"interval": 2, "min interval": 1, "peers": compact}))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path == "/announce":
            return self.announce(url.query)
        if path == "/_stats":
            with LOCK:
                return self.answer(200, b"%d %d" % (STATS["bytes"], STATS["requests"]))
        with LOCK:
            fail = next((c for p, c in FAIL.items() if path.startswith(p)), None)
        if fail is not None:
            if fail == 0:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            return self.answer(fail, b"failing")
        full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            return self.answer(404, b"not found")
        size = os.path.getsize(full)
        start, end = 0, size - 1
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            a, _, b = rng[6:].split(",")[0].partition("-")
            if a:
                start = int(a)
                end = min(int(b), size - 1) if b else size - 1
            else:
                start = max(0, size - int(b))
            if start > end or start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                return self.end_headers()
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        else:
            self.send_response(200)
        length = end - start + 1 if size else 0
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        sent = 0
        try:
            with open(full, "rb") as f:
                f.seek(start)
                while sent < length:
                    chunk = f.read(min(1 << 16, length - sent))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    sent += len(chunk)
        finally:
            if path.startswith("/seed/"):
                with LOCK:
                    STATS["bytes"] += sent
                    STATS["requests"] += 1


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the test closes our stdin or ends


if __name__ == "__main__":
    main()
