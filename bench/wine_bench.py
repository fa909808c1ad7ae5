#!/usr/bin/env python3
"""The Windows build under wine beside the Linux build: start-up to the first answered /api/health and
/api/health requests per second.

Usage: bench/wine_bench.py [--runs N] [--linux out/nimbra] [--windows out-win/nimbra.exe] [--seconds S]
Start-up: each run starts the program on a fresh data folder and polls /api/health (the two builds
alternate, so both see the same machine load); the wine prefix is made first and its wineboot time printed
apart. Requests per second: wrk (two threads, 16 connections) when installed, else one kept-alive Python
client. Prints each build's type, the load average, the core count and the ratio wine / Linux.
"""
import argparse, http.client, os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import build_of, free_port, health_ok, load, summary  # noqa: E402

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winebrowser.exe=d", "DISPLAY": ""}


def start(cmd, env, port, limit=60):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not health_ok(port):
        if p.poll() is not None:
            raise SystemExit("%s exited with %s" % (cmd[-1], p.returncode))
        if time.perf_counter() - t0 > limit:
            p.kill(); raise SystemExit("no answer in %d s" % limit)
        time.sleep(0.001)
    return p, (time.perf_counter() - t0) * 1000


def stop(p):
    p.send_signal(2)  # SIGINT: the console's stop event under wine, Ctrl+C on Linux
    try: p.wait(10)
    except subprocess.TimeoutExpired: p.kill(); p.wait()


def rps(port, seconds):
    if shutil.which("wrk"):
        out = subprocess.run(["wrk", "-t2", "-c16", "-d%ds" % seconds, "http://127.0.0.1:%d/api/health" % port],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Requests/sec:"):
                return float(line.split()[1]), "wrk -t2 -c16"
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        c.request("GET", "/api/health"); c.getresponse().read(); n += 1
    return n / seconds, "one kept-alive client"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--linux", default=os.path.join(root, "out", "nimbra"))
    ap.add_argument("--windows", default=os.path.join(root, "out-win", "nimbra.exe"))
    a = ap.parse_args()
    wine = shutil.which("wine")
    if not wine: raise SystemExit("wine is not installed (scripts/setup)")
    tmp = tempfile.mkdtemp(prefix="nimbra-wine-bench-")
    try:
        wenv = dict(os.environ, WINEPREFIX=os.path.join(tmp, "prefix"), **WINE_ENV)
        t0 = time.perf_counter()
        subprocess.run([wine, "wineboot", "-i"], env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        boot = time.perf_counter() - t0

        def run(kind, i):
            data, port = os.path.join(tmp, "%s-%d" % (kind, i)), free_port()
            if kind == "linux":
                env = dict(os.environ, NIMBRA_HEADLESS="1", NIMBRA_DATA_DIR=data, NIMBRA_PORT=str(port),
                           XDG_CONFIG_HOME=data + "-config")
                return start([a.linux], env, port) + (port,)
            env = dict(wenv, NIMBRA_HEADLESS="1", NIMBRA_DATA_DIR="Z:" + data, NIMBRA_PORT=str(port))
            return start([wine, a.windows], env, port) + (port,)

        times = {"linux": [], "wine": []}
        for i in range(a.runs):
            for kind in ("linux", "wine"):
                p, ms, _ = run(kind, i)
                times[kind].append(ms)
                stop(p)
        rates = {}
        for kind in ("linux", "wine"):
            p, _, port = run(kind, a.runs)
            rates[kind], how = rps(port, a.seconds)
            stop(p)
        print("cores %d, load average %s" % (os.cpu_count(), load()))
        print("linux: %s (%s)" % (a.linux, build_of(a.linux)))
        print("wine:  %s (%s), wine prefix made in %.1f s" % (a.windows, build_of(a.windows), boot))
        print("start-up to the first /api/health, %d runs each, fresh data folder:" % a.runs)
        for kind in ("linux", "wine"):
            print("  %-5s %s" % (kind, summary(times[kind])))
        print("  ratio wine / linux (medians): %.1f" %
              (statistics.median(times["wine"]) / statistics.median(times["linux"])))
        print("/api/health requests per second (%s, %d s):" % (how, a.seconds))
        for kind in ("linux", "wine"):
            print("  %-5s %9.0f" % (kind, rates[kind]))
        print("  ratio wine / linux: %.2f" % (rates["wine"] / rates["linux"]))
        print("load average after: %s" % load())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
