#!/usr/bin/python3
"""Fake DNS servers on loopback for the host-resolution tests (python3-dnslib).

    fake_dns.py --log FILE SPEC...

Each SPEC is "ip=mode" with ip in 127.0.0.0/8 and one mode:
  answer   answers from the zone below
  nxdomain answers NXDOMAIN for every name
  silent   listens, never answers (the client's time-out)
  slow:S   answers from the zone after S seconds
  dead     nothing listens there
Every server takes a free UDP port of its address. Once all listen, prints one
line "ip=ip:port" per server (dead ones with port 9, the discard port where
nothing listens), then "ready", and serves until SIGTERM. Each question
received is appended to FILE as "ip name".

Zone (answers the same on every answering server; the address's last byte
tells which server answered: 10.0.0.<n> for 127.0.0.<n>):
  <label>.dns.test      A 10.0.0.<n>
  two.dns.test          CNAME alias.dns.test, A 10.1.1.1, A 10.2.2.2
  none.dns.test         NXDOMAIN
  aaaa.dns.test         AAAA only (no A record)
  <name>.quill-marsh.example  A 127.0.0.1 (the publisher's names, for the
                        network diagnosis's DNS check)
"""
import argparse
import ipaddress
import signal
import socket
import sys
import threading
import time

from dnslib import AAAA, CNAME, QTYPE, RCODE, RR, A, DNSRecord

LOCK = threading.Lock()


def answer(request, last_byte):
    reply = request.reply()
    name = str(request.q.qname).rstrip(".").lower()
    if name.endswith(".quill-marsh.example") and request.q.qtype == QTYPE.A:
        reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A("127.0.0.1"), ttl=60))
    elif name == "none.dns.test" or not name.endswith(".dns.test"):
        reply.header.rcode = RCODE.NXDOMAIN
    elif name == "two.dns.test":
        reply.add_answer(RR(request.q.qname, QTYPE.CNAME, rdata=CNAME("alias.dns.test"), ttl=60))
        reply.add_answer(RR("alias.dns.test", QTYPE.A, rdata=A("10.1.1.1"), ttl=60))
        reply.add_answer(RR("alias.dns.test", QTYPE.A, rdata=A("10.2.2.2"), ttl=60))
    elif name == "aaaa.dns.test":
        reply.add_answer(RR(request.q.qname, QTYPE.AAAA, rdata=AAAA("::1"), ttl=60))
    elif request.q.qtype == QTYPE.A:
        reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(f"10.0.0.{last_byte}"), ttl=60))
    return reply


def serve(sock, ip, mode, log):
    last_byte = int(ip.split(".")[-1])
    while True:
        try:
            data, peer = sock.recvfrom(4096)
        except OSError:
            return
        try:
            request = DNSRecord.parse(data)
        except Exception:  # noqa: BLE001 - not a DNS message: ignore it
            continue
        with LOCK:
            with open(log, "a") as f:
                f.write(f"{ip} {str(request.q.qname).rstrip('.')}\n")
        if mode == "silent":
            continue
        if mode.startswith("slow:"):
            delay = float(mode.split(":", 1)[1])
            threading.Timer(delay, lambda d=data, p=peer, r=request: sock.sendto(
                answer(r, last_byte).pack(), p)).start()
            continue
        if mode == "nxdomain":
            reply = request.reply()
            reply.header.rcode = RCODE.NXDOMAIN
        else:
            reply = answer(request, last_byte)
        try:
            sock.sendto(reply.pack(), peer)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("specs", nargs="+")
    args = ap.parse_args()
    lines = []
    for spec in args.specs:
        ip, mode = spec.split("=", 1)
        if not ipaddress.ip_address(ip).is_loopback:
            sys.exit(f"{ip} is not a loopback address")
        if mode == "dead":
            lines.append(f"{ip}={ip}:9")
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((ip, 0))
        lines.append(f"{ip}={ip}:{sock.getsockname()[1]}")
        threading.Thread(target=serve, args=(sock, ip, mode, args.log), daemon=True).start()
    for line in lines:
        print(line)
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(0.5):
        pass


if __name__ == "__main__":
    main()
