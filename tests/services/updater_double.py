#!/usr/bin/env python3
"""Stand-in for the launcher's updater program ("updater.exe"), shipped by the
services double as the updater of a new build.

    updater.exe "<program folder>Quillmarsh.exe" "<update folder>*" "<root>"

It records its arguments in "updater_double.log" beside itself, waits (at
most 60 s) until no process runs the launcher executable, then replaces the
files of the root with those of the update folder:
  1. every file is copied beside its target as "<target>.qmnew";
  2. the journal "<root>update.journal" lists every target ("replace <path>"
     or "new <path>"), the executable last;
  3. each target is moved to "<target>.qmold" and its ".qmnew" renamed in, in
     the journal's order;
  4. the journal is removed (from here on the update is complete), then the
     ".qmold" files;
  5. the launcher is started again, in a session of its own.
A launcher that finds the journal rolls the replacement back.
QM_UPDATER_DOUBLE_KILL_AFTER=N makes it kill itself after N renames of
step 3 (the test of an update killed in the middle).
"""
import os
import shutil
import signal
import subprocess
import sys
import time


def system_path(p):
    return p.replace("\\", "/")


def log(line):
    with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "updater_double.log"), "a") as f:
        f.write(line + "\n")


def running(exe):
    real = os.path.realpath(exe)
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            target = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if target.endswith(" (deleted)"):
            target = target[:-10]
        if target in (exe, real):
            return True
    return False


def main():
    log("args " + "|".join(sys.argv[1:]))
    if len(sys.argv) != 4:
        log("usage")
        return 2
    exe = os.path.normpath(system_path(sys.argv[1]))
    update = system_path(sys.argv[2])
    if update.endswith("*"):
        update = update[:-1]
    update = os.path.normpath(update)
    root = os.path.normpath(system_path(sys.argv[3]))
    deadline = time.time() + 60
    while running(exe):
        if time.time() > deadline:
            log("launcher still running")
            return 3
        time.sleep(0.05)
    log("launcher gone")
    exe_rel = os.path.relpath(exe, root)
    rels = []
    for base, _, names in os.walk(update):
        for n in names:
            rels.append(os.path.relpath(os.path.join(base, n), update))
    rels.sort(key=lambda r: (r == exe_rel, r))
    for rel in rels:
        target = os.path.join(root, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(update, rel), target + ".qmnew")
    journal = os.path.join(root, "update.journal")
    with open(journal + ".tmp", "w") as f:
        for rel in rels:
            kind = "replace" if os.path.exists(os.path.join(root, rel)) else "new"
            f.write(f"{kind} {rel.replace(os.sep, chr(92))}\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(journal + ".tmp", journal)
    kill_after = int(os.environ.get("QM_UPDATER_DOUBLE_KILL_AFTER", "-1"))
    for i, rel in enumerate(rels):
        if i == kill_after:
            log("killing itself after %d renames" % i)
            os.kill(os.getpid(), signal.SIGKILL)
        target = os.path.join(root, rel)
        if os.path.exists(target):
            os.replace(target, target + ".qmold")
        os.replace(target + ".qmnew", target)
    os.remove(journal)
    for rel in rels:
        old = os.path.join(root, rel) + ".qmold"
        if os.path.exists(old):
            os.remove(old)
    log("replaced %d files" % len(rels))
    child = subprocess.Popen([exe], cwd=os.path.dirname(exe), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    log("restarted %d" % child.pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
