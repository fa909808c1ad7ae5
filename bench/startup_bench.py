#!/usr/bin/env python3
"""Start-up time (exec to the first answered /api/health) and idle resident memory of out/nimbra.

Usage: bench/startup_bench.py [--runs N] [--binary out/nimbra]
Prints the median and quartiles for a fresh data folder and for an existing one, and the idle RSS.
"""
import argparse, os, shutil, signal, socket, statistics, subprocess, tempfile, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
            c.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(32).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def start(binary, data, port):
    env = dict(os.environ, NIMBRA_HEADLESS="1", NIMBRA_DATA_DIR=data, NIMBRA_PORT=str(port),
               XDG_CONFIG_HOME=data + "-config")
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not health_ok(port):
        if p.poll() is not None:
            raise SystemExit("nimbra exited with %s" % p.returncode)
        if time.perf_counter() - t0 > 20:
            p.kill(); raise SystemExit("no answer in 20 s")
        time.sleep(0.0005)
    return p, (time.perf_counter() - t0) * 1000

def stop(p):
    p.send_signal(signal.SIGTERM)
    try: p.wait(5)
    except subprocess.TimeoutExpired: p.kill(); p.wait()

def summary(name, xs):
    q = statistics.quantiles(xs, n=4)
    print("%-22s median %6.1f ms   p25 %6.1f   p75 %6.1f   (n=%d)" % (name, statistics.median(xs), q[0], q[2], len(xs)))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "out", "nimbra"))
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="nimbra-bench-")
    try:
        fresh, existing = [], []
        for i in range(a.runs):
            data = os.path.join(tmp, "fresh%d" % i)
            p, ms = start(a.binary, data, free_port()); fresh.append(ms); stop(p)
        data = os.path.join(tmp, "existing")
        p, _ = start(a.binary, data, free_port()); stop(p)
        for i in range(a.runs):
            p, ms = start(a.binary, data, free_port()); existing.append(ms); stop(p)
        summary("fresh data folder", fresh)
        summary("existing data folder", existing)
        p, _ = start(a.binary, data, free_port())
        time.sleep(1.0)
        with open("/proc/%d/status" % p.pid) as f:
            rss = next(l for l in f if l.startswith("VmRSS")).split()[1]
        print("idle resident memory   %.1f MB" % (int(rss) / 1024.0))
        stop(p)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == "__main__":
    main()
