"""Routes of the services double for the diff update path and the object
storage (imported by services_double.py).

Diff update sets (host kind "cdn", made at first start in the state folder):
  files/VRB/diff/meta.<version>   the release's patch list: the header line
                                  "OldFileMd5-NewFileMd5 Md5 Size Method", then
                                  "<old md5>-<new md5> <patch md5> <size> bspatch"
  files/VRB/diff/<old>-<new>      the bsdiff 4 patches (made with the bsdiff tool)
  files/VRB/diff/meta.bad         a list without its header line
  files/diffset/<version>/old/... the demo game's files at the old version
  files/diffset/<version>/set.json {"version", "files": {path: new md5},
                                  "wrongTarget": {"path", "md5"}}
Two files of the set are spoiled on purpose: "Data/broken.pak" has a patch
whose listed digest is right but which is no bsdiff stream, and
"Data/mangled.pak" a patch served with one byte changed after its digest was
listed. "wrongTarget" names a list entry whose patch applies but yields
another file than the digest of its key.

Object storage (host kinds "oss1" and "oss2", two edge nodes over one store):
  GET  /lbs?version=&bucketname=            {"upload": [node, node], "lbs": ...}
  GET  /<bucket>/<object>?uploadContext&version=&context=C
                                            {"offset": N}; 404 {errCode, errMsg} for an
                                            unknown context
  POST /<bucket>/<object>?offset=N&complete=true|false&context=C&version=
       header x-quby-token (any non-empty text), body: the chunk's bytes
                                            {"context", "offset"} (the next offset);
                                            an empty context opens an upload; a wrong
                                            offset is 400, a missing token 403
  Completed objects are kept under storage/<bucket>/<object>; GET /_objects
  lists them (bucket, object, size, md5, node), DELETE /_objects forgets them.

Files put in memory: POST /_put {"kind": "cdn", "path": "/wcx/vrblist.txt",
"text": "..."} makes that host kind answer GET/HEAD of the path with the text
(UTF-8) until the double ends, ahead of every other route (a game's server
list for the network diagnosis, for example).
"""
import hashlib
import json
import os
import random
import re
import subprocess
import threading

DIFF_VERSION = "24-06-01-12-00"
DIFF_HEADER = "OldFileMd5-NewFileMd5 Md5 Size Method"
DIFF_FILES = {
    # path: (seed, size of the old file)
    "Binaries/Win32/wcx.exe": (71, 300000),
    "Data/ui.pak": (72, 200000),
    "Data/broken.pak": (73, 80000),
    "Data/mangled.pak": (74, 80000),
}
OSS_BUCKET_RE = re.compile(r"^/([A-Za-z0-9._-]+)/(.+)$")


def _md5(data):
    return hashlib.md5(data).hexdigest()


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _next_version(old, seed):
    """The new version of a file: some bytes changed, a block inserted in the
    middle, the tail cut, as a build changes a large file."""
    rnd = random.Random(seed * 7919)
    new = bytearray(old)
    for at in range(1000, len(new), 9973):
        new[at:at + 16] = rnd.randbytes(16)
    middle = len(new) // 2
    new[middle:middle] = rnd.randbytes(3000)
    return bytes(new[:len(new) - 1234])


def make_diff_sets(state):
    files = os.path.join(state, "files")
    diff = os.path.join(files, "VRB", "diff")
    meta_path = os.path.join(diff, "meta." + DIFF_VERSION)
    if os.path.exists(meta_path):  # written last: the set is complete
        return
    work = os.path.join(state, "diff-work")
    os.makedirs(work, exist_ok=True)
    base = os.path.join(files, "diffset", DIFF_VERSION)
    lines, targets, wrong = [DIFF_HEADER], {}, None
    for rel, (seed, size) in DIFF_FILES.items():
        old = random.Random(seed).randbytes(size)
        new = _next_version(old, seed)
        _write(os.path.join(base, "old", rel), old)
        targets[rel] = _md5(new)
        old_file, new_file = os.path.join(work, "old.bin"), os.path.join(work, "new.bin")
        patch_file = os.path.join(work, "patch.bin")
        _write(old_file, old)
        _write(new_file, new)
        if rel == "Data/broken.pak":
            # A bsdiff header with plausible lengths, then no bzip2 stream.
            patch = (b"BSDIFF40" + (32).to_bytes(8, "little") + (32).to_bytes(8, "little")
                     + len(new).to_bytes(8, "little") + random.Random(seed).randbytes(64))
        else:
            subprocess.run(["bsdiff", old_file, new_file, patch_file], check=True)
            with open(patch_file, "rb") as f:
                patch = f.read()
        key = _md5(old) + "-" + _md5(new)
        lines.append(f"{key} {_md5(patch)} {len(patch)} bspatch")
        served = bytearray(patch)
        if rel == "Data/mangled.pak":
            served[len(served) // 2] ^= 0x55
        _write(os.path.join(diff, key), bytes(served))
        if rel == "Data/ui.pak":
            other = _md5(b"not the new ui.pak")
            wrong = {"path": rel, "md5": other}
            lines.append(f"{_md5(old)}-{other} {_md5(patch)} {len(patch)} bspatch")
            _write(os.path.join(diff, _md5(old) + "-" + other), patch)
    lines.append("short line")
    _write(os.path.join(base, "set.json"),
           json.dumps({"version": DIFF_VERSION, "files": targets, "wrongTarget": wrong}).encode())
    _write(os.path.join(diff, "meta.bad"), b"not the list header\n" + "\n".join(lines[1:]).encode() + b"\n")
    _write(meta_path, ("\n".join(lines) + "\n").encode())


class _Store:
    """The one object store behind both nodes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.uploads = {}  # context -> {"bucket", "object", "data"}
        self.objects = {}  # (bucket, object) -> record


_STORE = _Store()


_PUT_LOCK = threading.Lock()
_PUT_FILES = {}  # (host kind, path) -> bytes, kept in memory only


class ObjectStorageRoutes:
    """Mixed into the double's request handler."""

    def extra_routes(self, kind, path, query, body):
        """The routes of this module; False leaves the request to the others."""
        if self.command in ("GET", "HEAD"):
            with _PUT_LOCK:
                data = _PUT_FILES.get((kind, path))
            if data is not None:
                self.reply(200, data, "text/plain; charset=utf-8")
                return True
        if kind in ("oss1", "oss2"):
            return self.object_storage(kind, path, query, body)
        return False

    def extra_control(self, path, body):
        if path == "/_objects":
            return self.objects_control()
        if self.command != "POST":
            return self.reply(404, "no such control route\n")
        try:
            s = json.loads(body.decode("utf-8"))
            kind, route, text = str(s["kind"]), str(s["path"]), s["text"]
            assert kind in self.double.hosts and route.startswith("/") and isinstance(text, str)
        except (ValueError, KeyError, AssertionError, UnicodeDecodeError, TypeError):
            return self.reply_json(400, {"code": -1, "msg": "kind, path and text"})
        with _PUT_LOCK:
            _PUT_FILES[(kind, route)] = text.encode("utf-8")
        return self.reply_json(200, {"code": 0})

    def object_storage(self, kind, path, query, body):
        """Answers the storage routes of the two nodes; False leaves the
        request to the file routes."""
        if path == "/lbs" and self.command == "GET":
            nodes = ["https://" + self.double.hosts[k] for k in ("oss1", "oss2")]
            self.reply_json(200, {"upload": nodes, "lbs": "https://" + self.double.hosts["oss1"] + "/lbs"}, query)
            return True
        m = OSS_BUCKET_RE.match(path)
        if m is None:
            return False
        bucket, obj = m.group(1), m.group(2)
        if self.command == "GET" and "uploadContext" in query:
            with _STORE.lock:
                up = _STORE.uploads.get(query.get("context", ""))
                offset = len(up["data"]) if up and (up["bucket"], up["object"]) == (bucket, obj) else None
            if offset is None:
                self.reply_json(404, {"errCode": "NoSuchUpload", "errMsg": "unknown upload context"})
            else:
                self.reply_json(200, {"offset": offset})
            return True
        if self.command != "POST":
            return False
        if not self.headers.get("x-quby-token"):
            self.reply_json(403, {"errCode": "InvalidToken", "errMsg": "no upload token"})
            return True
        try:
            offset = int(query.get("offset", ""))
        except ValueError:
            self.reply_json(400, {"errCode": "InvalidArgument", "errMsg": "no offset"})
            return True
        context = query.get("context", "")
        with _STORE.lock:
            if context == "":
                context = os.urandom(12).hex()
                _STORE.uploads[context] = {"bucket": bucket, "object": obj, "data": bytearray()}
            up = _STORE.uploads.get(context)
            if up is None or (up["bucket"], up["object"]) != (bucket, obj):
                answer = (404, {"errCode": "NoSuchUpload", "errMsg": "unknown upload context"})
            elif offset != len(up["data"]):
                answer = (400, {"errCode": "InvalidOffset", "errMsg": "offset %d, expected %d"
                                % (offset, len(up["data"])), "offset": len(up["data"])})
            else:
                up["data"] += body
                if query.get("complete") == "true":
                    data = bytes(up["data"])
                    target = os.path.join(self.double.state, "storage", bucket, obj.replace("/", "_"))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(data)
                    _STORE.objects[(bucket, obj)] = {"bucket": bucket, "object": obj, "size": len(data),
                                                     "md5": _md5(data), "node": kind, "file": target}
                answer = (200, {"context": context, "offset": len(up["data"])})
        self.reply_json(*answer)
        return True

    def objects_control(self):
        if self.command == "DELETE":
            with _STORE.lock:
                _STORE.objects.clear()
                _STORE.uploads.clear()
            return self.reply_json(200, {"code": 0})
        with _STORE.lock:
            objects = sorted(_STORE.objects.values(), key=lambda o: (o["bucket"], o["object"]))
        return self.reply_json(200, {"objects": objects})
