#!/usr/bin/env python3
"""Lab runs through the running service.

1. First output: POST /api/lab/run of `print(1)` to its first lab_output event on the event stream,
   alternated run by run with a bare `python3 -c "print(1)"` (spawn to its first line read), both with
   the interpreter the service reports in /api/lab/env.
2. Flood: 64 lab runs each printing 10 MB at once: the service's resident memory (VmRSS, sampled every
   10 ms) over its level just before, and GET /api/health latency on a kept-alive connection meanwhile.

Usage: bench/lab_bench.py [--runs N] [--binary out/nimbra] [--flood 64] [--mb 10]
Talks to 127.0.0.1 only.
"""
import argparse, json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import free_port, stop  # noqa: E402
from startup_bench import start as start_timed  # noqa: E402


def start(binary, data, port):
    """The service started on `port` and answering /api/health."""
    return start_timed(binary, data, port)[0]


# Health latency is sampled by a process of its own, so that this script's own threads (the event
# stream reader, the run starters) never hold up the sampling.
HEALTH_SAMPLER = r"""
import http.client, json, sys, threading, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
def call():
    c.request("GET", "/api/health"); c.getresponse().read()
for _ in range(20): call()
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
print("ready", flush=True)
lat = []
while not stop.is_set():
    t0 = time.perf_counter(); call(); lat.append((time.time(), (time.perf_counter() - t0) * 1000))
    time.sleep(0.01)
print(json.dumps(lat), flush=True)
"""

FLOOD_CODE = "import sys\nline = 'x' * 99 + '\\n'\nw = sys.stdout.write\nfor i in range({lines}):\n    w(line)\n"



class Client:
    def __init__(self, port, timeout=120):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        self.c.request(method, path, body=data, headers={"Content-Type": "application/json"})
        r = self.c.getresponse()
        payload = r.read()
        if r.status != 200:
            raise SystemExit("%s %s answered %d: %s" % (method, path, r.status, payload[:200]))
        return json.loads(payload)


class Stream:
    """The event stream on a raw socket, read on its own thread. Waiters ask for a byte pattern; the
    time it arrived is taken the moment its bytes are read."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        self.cv = threading.Condition()
        self.tail = b""
        self.seen = {}      # pattern -> arrival time
        self.wanted = set()
        self.exited = 0
        self.closed = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            t = time.perf_counter()
            with self.cv:
                if not data:
                    self.closed = True; self.cv.notify_all(); return
                buf = self.tail + data
                self.exited += data.count(b'"state":"exited"')
                for p in list(self.wanted):
                    if p in buf:
                        self.seen[p] = t; self.wanted.discard(p)
                self.tail = buf[-4096:]
                self.cv.notify_all()

    def want(self, pattern):
        with self.cv:
            self.wanted.add(pattern)

    def wait(self, pattern, timeout=30):
        with self.cv:
            self.cv.wait_for(lambda: pattern in self.seen or self.closed, timeout)
            return self.seen.pop(pattern, None)

    def wait_exited(self, n, timeout):
        with self.cv:
            return self.cv.wait_for(lambda: self.exited >= n or self.closed, timeout)




def build_type(binary):
    """CMAKE_BUILD_TYPE of the build folder the binary sits in, or "unknown"."""
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(binary)), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "none"
    except OSError:
        pass
    return "unknown"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def quartiles(xs):
    q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
    return statistics.median(xs), q[0], q[2]


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def bare_start(python):
    t0 = time.perf_counter()
    p = subprocess.Popen([python, "-c", "print(1)"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    p.stdout.readline()
    t = time.perf_counter() - t0
    p.wait()
    return t


def first_output(port, stream, sid, n):
    c = Client(port)
    run_id = "lab-bench%06d" % n
    pattern = ('{"type":"lab_output","data":{"run_id":"%s"' % run_id).encode()
    stream.want(pattern)
    body = json.dumps({"session_id": sid, "code": "print(1)", "run_id": run_id}).encode()
    t0 = time.perf_counter()
    c.c.request("POST", "/api/lab/run", body=body, headers={"Content-Type": "application/json"})
    r = c.c.getresponse(); r.read()
    t = stream.wait(pattern)
    if t is None:
        raise SystemExit("no lab_output for " + run_id)
    return t - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=31)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "out", "nimbra"))
    ap.add_argument("--flood", type=int, default=64)
    ap.add_argument("--mb", type=int, default=10)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="nimbra-lab-bench-")
    port = free_port()
    p = start(os.path.abspath(a.binary), os.path.join(tmp, "data"), port)
    try:
        c = Client(port)
        env = c.call("GET", "/api/lab/env")
        python = env["python"]["path"]
        if not python:
            raise SystemExit("the service found no Python")
        print("binary: %s (build type %s); cores: %d; load average: %s"
              % (a.binary, build_type(a.binary), os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
        print("python: %s (%s)" % (python, env["python"]["version"]))
        stream = Stream(port)
        time.sleep(0.2)
        sid = "sess-bench"
        # Warm both paths once (lab folder seeded, page cache).
        first_output(port, stream, sid, 0); bare_start(python)
        lab, bare = [], []
        for i in range(a.runs):
            lab.append(first_output(port, stream, sid, i + 1) * 1000)
            bare.append(bare_start(python) * 1000)
        for name, xs in (("lab run to first output", lab), ("bare python3 -c", bare)):
            m, q1, q3 = quartiles(xs)
            print("%-26s median %7.2f ms   p25 %7.2f   p75 %7.2f   (n=%d)" % (name, m, q1, q3, len(xs)))
        print("ratio lab / bare: %.2f (target <= 1.3)" % (statistics.median(lab) / statistics.median(bare)))

        # Flood.
        lines = a.mb * 1024 * 1024 // 100
        def sampler_process():
            h = subprocess.Popen([sys.executable, "-c", HEALTH_SAMPLER, str(port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
            h.stdout.readline()
            return h

        def samples_of(h):
            out, _ = h.communicate("")
            return json.loads(out.strip().splitlines()[-1])  # [wall time, latency ms]

        def latencies_of(h):
            return [ms for _, ms in samples_of(h)]

        # The machine's own noise, for comparison: the same sampling with nothing running.
        health = sampler_process()
        time.sleep(3)
        idle = latencies_of(health)
        health = sampler_process()
        time.sleep(0.5)
        before = rss_kb(p.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kb(p.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        exited_before = stream.exited
        flood_wall = time.time()
        t0 = time.perf_counter()
        sampler.start()
        ids = []
        starters = [Client(port) for _ in range(8)]

        def starter(k):
            for j in range(k, a.flood, len(starters)):
                r = starters[k].call("POST", "/api/lab/run", {"session_id": sid, "code": FLOOD_CODE.format(lines=lines)})
                ids.append(r["run_id"])

        ts = [threading.Thread(target=starter, args=(k,)) for k in range(len(starters))]
        for t in ts: t.start()
        for t in ts: t.join()
        stream.wait_exited(exited_before + a.flood, 300)
        elapsed = time.perf_counter() - t0
        done.set(); sampler.join()
        samples = samples_of(health)
        latencies = [ms for _, ms in samples]
        # The first seconds, while the 64 children start and fill their first pipes.
        starting = [ms for t, ms in samples if flood_wall <= t < flood_wall + 2] or latencies
        # Events may have been dropped for a slow reader: confirm through the state route (after the
        # sampling, since each answer carries a run's whole kept output).
        check = Client(port)
        for rid in ids:
            # A run no longer in the table was pruned, which only happens to ended runs.
            while check.call("GET", "/api/lab/state?run_id=" + rid).get("done") is False:
                time.sleep(0.1)
        if p.poll() is not None:
            raise SystemExit("nimbra exited with %s during the flood" % p.returncode)
        after = rss_kb(p.pid)
        print("flood: %d runs x %d MB in %.1f s" % (a.flood, a.mb, elapsed))
        print("RSS before %.1f MB, peak %.1f MB (+%.1f MB, target < 64), after %.1f MB"
              % (before / 1024, peak[0] / 1024, (peak[0] - before) / 1024, after / 1024))
        for name, xs in (("health idle (reference)", idle), ("health during the flood", latencies),
                         ("  of that, its first 2 s", starting)):
            print("%-24s median %.2f ms, p99 %.2f ms, max %.2f ms (n=%d)"
                  % (name, statistics.median(xs), pct(xs, 99), max(xs), len(xs)))
        print("target: health < 5 ms during the flood")
    finally:
        stop(p)
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(tmp + "-config", ignore_errors=True)


if __name__ == "__main__":
    main()
