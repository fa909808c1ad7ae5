#!/usr/bin/env python3
"""Start-up time (exec to the first answered /api/health) and idle resident memory of out/nimbra.

Usage: bench/startup_bench.py [--runs N] [--binary out/nimbra] [--anchor OTHER_BINARY]
Prints the median and quartiles for a fresh data folder and for an existing one, what loading the
shared libraries costs (time in the dynamic loader; an empty program linked to the same libraries
against one linked to none), the syncs until the first answer (under strace, when installed) and the
idle RSS. With --anchor, a second build (an earlier commit, say) is measured in the same runs,
alternating with this one, so both see the same machine load. Every figure is printed with the
build type of each binary, the machine's load average and its core count.
"""
import argparse, os, re, shutil, signal, socket, statistics, subprocess, tempfile, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
            c.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(32).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def env_for(data, port):
    return dict(os.environ, NIMBRA_HEADLESS="1", NIMBRA_DATA_DIR=data, NIMBRA_PORT=str(port),
                XDG_CONFIG_HOME=data + "-config")

def start(binary, data, port):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], env=env_for(data, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not health_ok(port):
        if p.poll() is not None:
            raise SystemExit("%s exited with %s" % (binary, p.returncode))
        if time.perf_counter() - t0 > 20:
            p.kill(); raise SystemExit("no answer in 20 s")
        time.sleep(0.0005)
    return p, (time.perf_counter() - t0) * 1000

def stop(p):
    p.send_signal(signal.SIGTERM)
    try: p.wait(5)
    except subprocess.TimeoutExpired: p.kill(); p.wait()

def loader_ms(binary, data):
    """Time inside the dynamic loader (LD_DEBUG=statistics), and the number of shared objects loaded. The
    binary is started with a port that is not a number, so it ends right after its first steps."""
    r = subprocess.run([binary], env=dict(env_for(data, "x"), LD_DEBUG="statistics"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"total startup time in dynamic loader: ([0-9,]+) cycles", r.stderr)
    mhz = None
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                mhz = float(line.split(":")[1]); break
    libs = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout.count("=>")
    if not m or not mhz:
        return None, libs
    return int(m.group(1).replace(",", "")) / (mhz * 1000.0), libs

def sync_count(binary, data):
    """fsync, fdatasync and syncfs calls from exec until the first answered /api/health (under strace,
    when it is installed): None without strace."""
    if not shutil.which("strace"):
        return None
    out = data + ".strace"
    port = free_port()
    p = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-o", out, "-e", "trace=fsync,fdatasync,syncfs", binary],
                         env=env_for(data, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.time()
    while not health_ok(port):
        if p.poll() is not None or time.time() - t0 > 20:
            p.kill(); p.wait(); return None
        time.sleep(0.0005)
    answered = time.time()
    # The service itself is ended: a signal to strace would only detach it and leave it running.
    service = [int(c) for c in subprocess.run(["pgrep", "-P", str(p.pid)], stdout=subprocess.PIPE,
                                              text=True).stdout.split()]
    for pid in service:
        os.kill(pid, signal.SIGTERM)
    try: p.wait(5)
    except subprocess.TimeoutExpired:
        for pid in service: os.kill(pid, signal.SIGKILL)
        p.wait()
    n = 0
    with open(out) as f:
        for line in f:
            m = re.match(r"\d+\s+(\d+\.\d+) (fsync|fdatasync|syncfs)\(", line)
            if m and float(m.group(1)) <= answered: n += 1
    return n

def library_cost(binary, tmp, runs):
    """exec to exit of an empty program linked against the binary's shared libraries, and of one linked
    against none of them beyond the C++ runtime: what loading those libraries costs at every start."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, text=True).stdout)
    src = os.path.join(tmp, "empty.cpp")
    with open(src, "w") as f:
        f.write("int main() { return 0; }\n")
    bare, linked = os.path.join(tmp, "empty-bare"), os.path.join(tmp, "empty-linked")
    try:
        subprocess.run(["g++", "-O2", src, "-o", bare], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["g++", "-O2", src, "-o", linked, "-Wl,--no-as-needed"] + ["-l:" + n for n in needed],
                       check=True, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    times = {bare: [], linked: []}
    for _ in range(runs):
        for b in (bare, linked):
            t0 = time.perf_counter(); subprocess.run([b]); times[b].append((time.perf_counter() - t0) * 1000)
    libs = subprocess.run(["ldd", linked], stdout=subprocess.PIPE, text=True).stdout.count("=>")
    return statistics.median(times[bare]), statistics.median(times[linked]), libs

def build_of(binary):
    cache = os.path.join(os.path.dirname(os.path.abspath(binary)), "CMakeCache.txt")
    build, sanitize = "?", ""
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"): build = line.split("=", 1)[1].strip() or "?"
                if line.startswith("NIMBRA_SANITIZE:"): sanitize = line.split("=", 1)[1].strip()
    except OSError:
        pass
    return build + (", sanitizers " + sanitize if sanitize else "")

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

def summary(xs):
    q = statistics.quantiles(xs, n=4)
    return "median %6.1f ms (p25 %5.1f, p75 %5.1f)" % (statistics.median(xs), q[0], q[2])

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "out", "nimbra"))
    ap.add_argument("--anchor", help="another build measured side by side in the same runs")
    a = ap.parse_args()
    builds = [("this build", a.binary)] + ([("anchor", a.anchor)] if a.anchor else [])
    for name, b in builds:
        print("%-10s %s (%s)" % (name + ":", b, build_of(b)))
    print("cores: %d; load average before: %s" % (os.cpu_count(), load()))
    tmp = tempfile.mkdtemp(prefix="nimbra-bench-")
    try:
        res = {b: {"fresh": [], "existing": []} for _, b in builds}
        for k, (_, b) in enumerate(builds):
            p, _ = start(b, os.path.join(tmp, "existing%d" % k), free_port()); stop(p)
        for i in range(a.runs):
            for k, (_, b) in enumerate(builds):  # alternating, so both builds share the load
                p, ms = start(b, os.path.join(tmp, "fresh%d-%d" % (k, i)), free_port()); res[b]["fresh"].append(ms); stop(p)
                p, ms = start(b, os.path.join(tmp, "existing%d" % k), free_port()); res[b]["existing"].append(ms); stop(p)
        print("load average after: %s" % load())
        rows = [("fresh data folder", "fresh"), ("existing data folder", "existing")]
        print("%-32s %s" % ("", "".join("%-44s" % name for name, _ in builds)))
        for label, key in rows:
            print("%-32s %s" % (label, "".join("%-44s" % summary(res[b][key]) for _, b in builds)))
        for k, (name, b) in enumerate(builds):
            fresh = sync_count(b, os.path.join(tmp, "syncs%d" % k))
            existing = sync_count(b, os.path.join(tmp, "syncs%d" % k))
            if fresh is not None:
                print("%-10s syncs until the first answer: %d fresh, %d existing" % (name + ":", fresh, existing))
        for name, b in builds:
            ms, libs = loader_ms(b, os.path.join(tmp, "existing0"))
            print("%-10s dynamic loader %s for %d shared libraries" %
                  (name + ":", "%.1f ms" % ms if ms is not None else "?", libs))
        cost = library_cost(a.binary, tmp, max(a.runs, 50))
        if cost:
            print("an empty program: %.1f ms exec to exit; linked to this build's %d shared libraries: %.1f ms "
                  "(medians)" % (cost[0], cost[2], cost[1]))
        for name, b in builds:
            p, _ = start(b, os.path.join(tmp, "existing0"), free_port())
            time.sleep(1.0)
            with open("/proc/%d/status" % p.pid) as f:
                rss = next(l for l in f if l.startswith("VmRSS")).split()[1]
            print("%-10s idle resident memory %.1f MB" % (name + ":", int(rss) / 1024.0))
            stop(p)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == "__main__":
    main()
