#!/usr/bin/env python3
"""The downloader core against reference tools, over loopback only.

    downloader_bench.py --core BIN/R2UVadirod.exe [--mib 512] [--work DIR]

1. Download: a demo game of --mib MiB (4 files) made by the services double,
   fetched from the double's HTTPS web seed plus one seeding peer (a second
   copy of the core, found through the double's tracker): our core (steered
   as the launcher steers it, until state 15) against aria2c with the same
   torrent, web seed and tracker, in --rounds alternating pairs (which one
   goes first alternates); each round downloads into a fresh folder. Time to
   complete, page faults (minor+major) and peak resident memory of each; the
   medians, and the ratio as the median of the rounds' own ratios.
2. Repair check: the core in "repair" mode over the complete folder (every
   piece verified) against md5sum over the same files, in alternating pairs
   (--pairs, median), with page faults and peak memory beside each time.
   --only repair runs this row alone, over a copy of the game's source.
Ratios are reference time / our time (above 1.0: we are faster). Prints one
line per figure. Nothing passes or fails on speed.
"""
import argparse
import json
import os
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
GAME = "gen-bench"
P2P = "https://p2p.quill-marsh.example"


def start_double(state):
    p = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "services", "services_double.py"),
                          "--port", "0", "--state", state], stdout=subprocess.PIPE, text=True)
    address = ca = None
    deadline = time.time() + 60
    while time.time() < deadline and (address is None or ca is None):
        line = p.stdout.readline()
        if not line:
            break
        if line.startswith("address="):
            address = line.strip()[8:]
        elif line.startswith("ca="):
            ca = line.strip()[3:]
    if address is None or ca is None:
        p.kill()
        sys.exit("bench: the services double did not start")
    return p, address, ca


def control(address, ca, method, path, body=None, timeout=600):
    ctx = ssl.create_default_context(cafile=ca)
    req = urllib.request.Request("https://%s%s" % (address, path), method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    with urllib.request.urlopen(req, context=ctx, timeout=timeout) as r:
        return r.read()


def core_env(address, ca):
    env = dict(os.environ)
    env.update({"QM_SERVICE_HOSTS": address, "QM_SERVICE_CA_FILE": ca, "QM_DOWNLOADER_LISTEN": "127.0.0.1:0"})
    return env


def core_args(core, folder, mode, http_threads):
    return [core, "-Dir", folder, "-HttpUrl", P2P, "-Torrent", GAME + ".manifest", "-Mode", mode,
            "-HttpThread", str(http_threads), "-P2PUploadThread", "8", "-P2PUploadListSize", "12",
            "-DownloadLimit", "0", "-UploadLimit", "0"]


# A child's resident peak as its parent reads it includes the parent's own
# size when the child was spawned (this Python, about 20 MiB); the rows that
# give page faults and memory run their programs under time(1), which is
# small, and read its figures.
USAGE_FILE = None


def under_time(args):
    return ["/usr/bin/time", "-f", "%M %R %F %U %S", "-o", USAGE_FILE] + args


def usage_of_last():
    """(peak MiB, page faults, processor seconds) of the last program run
    under_time."""
    with open(USAGE_FILE) as f:
        kib, minor, major, user, system = f.read().split()[-5:]
    return int(kib) / 1024.0, int(minor) + int(major), float(user) + float(system)


def run_steered_core(core, folder, mode, address, ca, limit_s, with_faults=False, poll_s=0.1):
    """Runs the core as the launcher does (line channel, token) until state
    15, asking for its status every poll_s seconds (the time taken is known
    to within that step); returns (seconds, peak MiB), with_faults (seconds, peak MiB, page
    faults, processor seconds, seconds the last check of a download was
    seen), or exits on an error state."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    token = secrets.token_hex(16)
    env = core_env(address, ca)
    env.update({"QM_DOWNLOADER_TOKEN": token, "QM_DOWNLOADER_CONTROL_ADDR": "127.0.0.1"})
    args = core_args(core, folder, mode, 6) + ["-InteractivePort", str(listener.getsockname()[1])]
    if with_faults:
        args = under_time(args)
    t0 = time.monotonic()
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL)
    listener.settimeout(10)
    conn, _ = listener.accept()
    conn.settimeout(poll_s)
    buf = b""
    state, error = 0, ""
    # The last check's share: from the first look that shows it (state 12
    # after 14, every piece in) to the look that shows 15.
    downloading, check_from = False, None
    deadline = t0 + limit_s
    while time.monotonic() < deadline and state != 15:
        conn.sendall(b"stat\n")
        end = time.monotonic() + poll_s
        while time.monotonic() < end:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            buf += chunk
        *lines, buf = buf.split(b"\n")
        for line in lines:
            text = line.decode("utf-8", "replace")
            if text.startswith("[stat]P2PState="):
                state = int(text.split("=", 1)[1])
                downloading = downloading or state == 14
                if downloading and state == 12 and check_from is None:
                    check_from = time.monotonic()
            elif text.startswith("[error]Error="):
                error = text.split("=", 1)[1]
        if state in (2, 4, 6, 9, 13):
            break
    took = time.monotonic() - t0
    check_s = (t0 + took - check_from) if check_from is not None else 0.0
    try:
        conn.sendall(b"quit\n")
    except OSError:
        pass
    conn.close()
    listener.close()
    # The core ends within about 2 s of "quit" (as the launcher waits).
    end = time.monotonic() + 3
    while time.monotonic() < end and os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        time.sleep(0.05)
    if os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        p.kill()
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    rss = usage.ru_maxrss / 1024.0
    if state != 15:
        sys.exit("bench: the core ended in state %d (%s) after %.1f s" % (state, error, took))
    if with_faults:
        return (took,) + usage_of_last() + (check_s,)
    return took, rss


def timed_measured(args, with_faults=False, **kw):
    """Runs args to the end; returns (seconds, peak MiB, exit code) and,
    with_faults, the page faults and processor seconds last."""
    t0 = time.monotonic()
    p = subprocess.Popen(under_time(args) if with_faults else args, **kw)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    took = time.monotonic() - t0
    if with_faults:
        peak, faults, cpu = usage_of_last()
        return took, peak, p.returncode, faults, cpu
    return took, usage.ru_maxrss / 1024.0, p.returncode


def repair_rows(core, folder, files, address, ca, pairs, limit_s):
    """The repair check against md5sum over the same complete folder, in
    alternating pairs (pages warm for both); prints the medians. The core's
    status is asked for every 10 ms: the check takes well under a second,
    and at 100 ms the step alone would be a tenth of its time."""
    timed_measured(["md5sum"] + files, cwd=folder, stdout=subprocess.DEVNULL)  # warms the pages
    ours, ref = [], []
    for _ in range(pairs):
        ours.append(run_steered_core(core, folder, "repair", address, ca, limit_s, with_faults=True, poll_s=0.01))
        s, rss, rc, faults, cpu = timed_measured(["md5sum"] + files, True, cwd=folder, stdout=subprocess.DEVNULL)
        if rc != 0:
            sys.exit("bench: md5sum failed")
        ref.append((s, rss, faults, cpu))

    def med(rows, i):
        return sorted(r[i] for r in rows)[len(rows) // 2]
    load = os.getloadavg()[0]
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    # Processor time beside the wall time: on a loaded machine it shows the
    # work done when the wall time mostly shows the wait for a processor.
    print("core repair check: %.2f s (cpu %.2f s, %d faults, peak RSS %.1f MiB); md5sum: %.2f s (cpu %.2f s, %d faults,"
          " peak RSS %.1f MiB) [%d pairs, cores %s, load %.2f]" % (
              med(ours, 0), med(ours, 3), med(ours, 2), med(ours, 1), med(ref, 0), med(ref, 3), med(ref, 2),
              med(ref, 1), pairs, cores, load))
    print("RATIO repair check (md5sum time / core time): %.2fx" % (med(ref, 0) / med(ours, 0)))


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def md5_of(folder, files):
    out = {}
    r = subprocess.run(["md5sum"] + files, cwd=folder, capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        digest, name = line.split(None, 1)
        out[name.lstrip("*")] = digest
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--core", required=True, help="the core program (R2UVadirod.exe)")
    ap.add_argument("--mib", type=int, default=512, help="size of the demo game in MiB")
    ap.add_argument("--work", default=None, help="working folder (default: a temporary folder, removed after)")
    ap.add_argument("--timeout", type=int, default=900, help="seconds each download may take")
    ap.add_argument("--rounds", type=int, default=3, help="alternating pairs of downloads (ours, aria2c)")
    ap.add_argument("--pairs", type=int, default=5, help="alternating pairs of the repair check")
    ap.add_argument("--only", choices=["repair"], default=None, help="run only this row")
    a = ap.parse_args()
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("bench: /usr/bin/time missing (tools/setup.sh --bench installs time)")
    if shutil.which("aria2c") is None:
        sys.exit("bench: aria2c missing (tools/setup.sh --bench installs aria2)")
    temporary = None
    if a.work is None:
        temporary = tempfile.TemporaryDirectory(prefix="qm_downloader_bench-")
        a.work = temporary.name
    work = os.path.abspath(a.work)
    global USAGE_FILE
    USAGE_FILE = os.path.join(work, "usage")
    shutil.rmtree(os.path.join(work, "dl"), ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    double, address, ca = start_double(os.path.join(work, "state"))
    seeder = None
    try:
        made = json.loads(control(address, ca, "POST", "/_game",
                                  {"name": GAME, "size": a.mib << 20, "files": 4, "seed": 7}))
        source = made["source"]
        files = sorted(os.path.relpath(os.path.join(b, f), source)
                       for b, _, fs in os.walk(source) if ".r2uvadirod" not in b for f in fs)
        want = md5_of(source, files)
        if a.only == "repair":
            print("downloader bench: %d MiB game in %d files, repair check only" % (a.mib, len(files)))
            ours_dir = os.path.join(work, "dl", "ours")
            shutil.copytree(source, ours_dir, ignore=shutil.ignore_patterns(".r2uvadirod"))
            repair_rows(a.core, ours_dir, files, address, ca, a.pairs, a.timeout)
            return 0
        # The seeding peer: our core over the complete folder, no web seed,
        # until SIGTERM. It is ready once it has announced with nothing left.
        shutil.rmtree(os.path.join(source, ".r2uvadirod"), ignore_errors=True)
        control(address, ca, "DELETE", "/_log")
        seeder = subprocess.Popen(core_args(a.core, source, "download", 0), env=core_env(address, ca),
                                  stdin=subprocess.DEVNULL)
        deadline = time.time() + 300
        ready = False
        while time.time() < deadline and not ready:
            log = json.loads(control(address, ca, "GET", "/_log"))["requests"]
            ready = any(r["path"] == "/announce" and r["args"].get("left") == "0" for r in log)
            time.sleep(0.5)
        if not ready:
            sys.exit("bench: the seeding peer did not become ready")

        print("downloader bench: %d MiB game in %d files, HTTPS web seed + 1 seeding peer, loopback" %
              (a.mib, len(files)))
        torrent = os.path.join(work, GAME + ".torrent")
        with open(torrent, "wb") as f:
            f.write(control(address, ca, "GET", "/" + GAME + ".torrent"))

        def ours(k):
            folder = os.path.join(work, "dl", "ours-%d" % k)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            took, rss, faults, _, check_s = run_steered_core(a.core, folder, "download", address, ca, a.timeout,
                                                             with_faults=True)
            ok = md5_of(folder, files) == want
            print("  core download: %.2f s (last check seen for %.2f s), %.1f MiB/s, %d page faults, "
                  "peak RSS %.1f MiB, files %s, load %s" %
                  (took, check_s, a.mib / took, faults, rss, "match" if ok else "DIFFER", load()))
            return took, rss, faults, folder, check_s

        # aria2c: the same torrent, web seed and tracker (by address: it
        # cannot route the service names), DHT and the like off.
        def reference(k):
            folder = os.path.join(work, "dl", "aria2c-%d" % k)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            args = ["aria2c", "--dir", folder, "--seed-time=0", "--ca-certificate", ca, "--check-certificate=true",
                    "--bt-exclude-tracker=*", "--bt-tracker=https://%s/announce" % address,
                    "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                    "--enable-peer-exchange=false", "--disable-ipv6=true", "--file-allocation=none",
                    "--max-connection-per-server=6", "--split=6", "--summary-interval=0",
                    "--console-log-level=warn", "--quiet=true", "--follow-torrent=false",
                    "-T", torrent, "https://%s/seed/" % address]  # -T: the address is its web seed
            took, rss, rc, faults, _ = timed_measured(args, True, stdin=subprocess.DEVNULL)
            ok = rc == 0 and md5_of(os.path.join(folder, GAME), files) == want
            print("  aria2c download: %.2f s, %.1f MiB/s, %d page faults, peak RSS %.1f MiB, exit %d, files %s, "
                  "load %s" % (took, a.mib / took, faults, rss, rc, "match" if ok else "DIFFER", load()))
            shutil.rmtree(folder, ignore_errors=True)
            return took, rss, faults

        rounds = []
        ours_dir = None
        for k in range(max(1, a.rounds)):
            if k % 2 == 0:
                o = ours(k)
                r = reference(k)
            else:
                r = reference(k)
                o = ours(k)
            if ours_dir is not None:
                shutil.rmtree(ours_dir, ignore_errors=True)
            ours_dir = o[3]
            rounds.append((o, r))
        ratios = [r[0] / o[0] for o, r in rounds]
        print("core download (median of %d): %.2f s (last check seen for %.2f s), %d page faults, "
              "peak RSS %.1f MiB" %
              (len(rounds), median([o[0] for o, _ in rounds]), median([o[4] for o, _ in rounds]),
               median([o[2] for o, _ in rounds]), median([o[1] for o, _ in rounds])))
        print("aria2c download (median of %d): %.2f s, %d page faults, peak RSS %.1f MiB" %
              (len(rounds), median([r[0] for _, r in rounds]), median([r[2] for _, r in rounds]),
               median([r[1] for _, r in rounds])))
        ratio_text = "%.2fx (rounds %.2f-%.2fx)" % (median(ratios), min(ratios), max(ratios))

        print("RATIO download (aria2c time / core time): %s" % ratio_text)
        # Repair check of the complete folder.
        repair_rows(a.core, ours_dir, files, address, ca, a.pairs, a.timeout)
    finally:
        if seeder is not None:
            seeder.terminate()
            try:
                seeder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                seeder.kill()
        double.terminate()
        double.wait(timeout=10)
        shutil.rmtree(os.path.join(work, "dl"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
