#!/usr/bin/env python3
"""The workspace file routes under load: GET /api/files/tree of a folder of 10000 entries, and a
POST /api/files/batch_replace dry run over 10000 files (100 MB) measured side by side with
`grep -rl` of the same literal on the same tree (page cache warm for both).

Usage: bench/files_api_bench.py [--runs N] [--binary out/nimbra] [--anchor OTHER] [--files 10000] [--kb 10]
Prints medians and quartiles, and the ratio of the dry run to grep. With --anchor, a second build (an
earlier commit, say) serves the same tree at the same time and every request alternates between the two,
so both see the same machine load; each figure is printed for both, with the build types, cores and load.
"""
import argparse, json, os, random, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
import http.client
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import build_of, free_port, load, stop  # noqa: E402
from startup_bench import start as start_timed  # noqa: E402


def start(binary, data, port):
    """The service started on `port` and answering /api/health."""
    return start_timed(binary, data, port)[0]

LITERAL = "needle_token_42"



class Client:
    """One kept-alive connection, as the front end's browser holds one."""

    def __init__(self, port):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        self.c.request(method, path, body=data, headers={"Content-Type": "application/json"})
        r = self.c.getresponse()
        payload = r.read()
        if r.status != 200:
            raise SystemExit("%s %s answered %d: %s" % (method, path, r.status, payload[:200]))
        return json.loads(payload)




def make_tree(root, files, kb):
    """A flat folder of `files` entries, and a source tree of `files` text files of `kb` KB in 100
    folders, one in a hundred holding the literal near its end."""
    flat = os.path.join(root, "flat")
    os.makedirs(flat)
    for i in range(files):
        with open(os.path.join(flat, "e%05d.txt" % i), "w") as f:
            f.write("x")
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "中文", "token", "value", "return", "struct", "ünï"]
    src = os.path.join(root, "src")
    hits = 0
    for d in range(100):
        os.makedirs(os.path.join(src, "d%02d" % d))
    for i in range(files):
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        body = (line * (kb * 1024 // len(line.encode()) + 1)).encode()[: kb * 1024 - 64]
        body = body.decode("utf-8", "ignore").encode()
        if i % 100 == 0:
            body += (" " + LITERAL + "\n").encode()
            hits += 1
        with open(os.path.join(src, "d%02d" % (i % 100), "f%05d.txt" % i), "wb") as f:
            f.write(body)
    return hits


def timed(fn):
    t0 = time.perf_counter(); out = fn(); return (time.perf_counter() - t0) * 1000, out


def summary(name, xs):
    q = statistics.quantiles(xs, n=4)
    print("%-36s median %8.2f ms   p25 %8.2f   p75 %8.2f   (n=%d)" % (name, statistics.median(xs), q[0], q[2], len(xs)))
    return statistics.median(xs)


class Service:
    """One build serving the generated tree: its process, connection and the paths of the two measures."""

    def __init__(self, binary, data, ws):
        self.binary = binary
        port = free_port()
        self.proc = start(os.path.abspath(binary), data, port)
        self.cli = Client(port)
        pid = self.cli.call("POST", "/api/projects", {"root": ws})["project"]["id"]
        self.sid = self.cli.call("POST", "/api/sessions", {"project_id": pid})["session"]["id"]
        query = {"session_id": self.sid, "path": "flat", "depth": 1}
        self.tree_path = "/api/files/tree?" + urllib.parse.urlencode(query)
        self.body = {"session_id": self.sid, "find": LITERAL, "replace": "x", "glob": "src/**/*"}
        self.tree, self.dry = [], []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--kb", type=int, default=10)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "out", "nimbra"))
    ap.add_argument("--anchor", help="another build measured side by side, request by request")
    a = ap.parse_args()
    binaries = [a.binary] + ([a.anchor] if a.anchor else [])
    for name, b in zip(("this build", "anchor"), binaries):
        print("%-11s %s (%s)" % (name + ":", b, build_of(b)))
    print("cores: %d; load average before: %s" % (os.cpu_count(), load()))
    tmp = tempfile.mkdtemp(prefix="nimbra-bench-")
    services = []
    try:
        ws = os.path.join(tmp, "ws")
        os.makedirs(ws)
        expected = make_tree(ws, a.files, a.kb)
        for k, b in enumerate(binaries):
            services.append(Service(b, os.path.join(tmp, "data%d" % k), ws))
        grep = ["grep", "-rlF", LITERAL, os.path.join(ws, "src")]

        # Warm the page cache and check every build and grep see the same files.
        found = len(subprocess.run(grep, capture_output=True, text=True).stdout.split())
        for s in services:
            got = s.cli.call("POST", "/api/files/batch_replace", s.body)["total"]
            if got != expected or found != expected:
                raise SystemExit("hit counts differ: %s %d, grep %d, expected %d" % (s.binary, got, found, expected))

        for _ in range(a.runs):  # alternated between the builds, so load changes hit both alike
            for s in services:
                s.tree.append(timed(lambda: s.cli.call("GET", s.tree_path))[0])
        ref = []
        for _ in range(a.runs):  # alternated with grep as well
            for s in services:
                s.dry.append(timed(lambda: s.cli.call("POST", "/api/files/batch_replace", s.body))[0])
            ref.append(timed(lambda: subprocess.run(grep, stdout=subprocess.DEVNULL))[0])
        print("load average after: %s" % load())
        print("tree of %d entries, batch_replace over %d files of %d KB (%d hits)" % (a.files, a.files, a.kb, expected))
        g = summary("grep -rlF", ref)
        for name, s in zip(("", "anchor: "), services):
            t = summary(name + "GET /api/files/tree", s.tree)
            d = summary(name + "batch_replace dry run", s.dry)
            print("%sratio dry run / grep: %.2f" % (name, d / g))
            s.medians = (t, d)
        if len(services) == 2:
            (t, d), (at, ad) = services[0].medians, services[1].medians
            print("this build / anchor: tree %.2f, dry run %.2f" % (t / at, d / ad))
    finally:
        for s in services:
            stop(s.proc)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
