#!/usr/bin/env bash
# /api/health under wrk, side by side with nginx (one worker) serving a file of the same size.
# Usage: bench/http_bench.sh [binary] [duration]   (default out/nimbra, 5s)
# Prints the build type, core count and load average, then requests per second and p99 latency for
# -t2 -c16 and -t2 -c64, and the ratios to nginx. Everything listens on 127.0.0.1 only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/out/nimbra}"
dur="${2:-5s}"
"$root/scripts/setup" "$root/scripts/packages-bench.txt"
# shellcheck source=bench/bench_env.sh
. "$root/bench/bench_env.sh"
ulimit -n 4096 2>/dev/null || true
tmp="$(mktemp -d)"
trap 'kill $(cat "$tmp/nimbra.pid" 2>/dev/null) 2>/dev/null || true; nginx -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$tmp"' EXIT
port_n=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
port_x=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')

NIMBRA_HEADLESS=1 NIMBRA_DATA_DIR="$tmp/data" NIMBRA_PORT=$port_n XDG_CONFIG_HOME="$tmp/cfg" "$bin" >/dev/null 2>&1 &
echo $! > "$tmp/nimbra.pid"
for _ in $(seq 1 200); do curl -sf "http://127.0.0.1:$port_n/api/health" -o "$tmp/health.json" && break; sleep 0.05; done
mkdir -p "$tmp/www" "$tmp/logs"
cp "$tmp/health.json" "$tmp/www/health.json"
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
error_log $tmp/logs/error.log;
pid $tmp/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$port_x; root $tmp/www; location / { default_type application/json; } }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.2

print_bench_env "$bin"
echo "service threads: $(awk '/^Threads:/ {print $2}' /proc/"$(cat "$tmp/nimbra.pid")"/status)"
run() { # url conns -> "rps p99ms"
  wrk -t2 -c"$2" -d"$dur" --latency "$1" | awk '
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v}
    END {printf "%s %s\n", rps, p99}'
}
for c in 16 64; do
  read -r n_rps n_p99 < <(run "http://127.0.0.1:$port_n/api/health" $c)
  read -r x_rps x_p99 < <(run "http://127.0.0.1:$port_x/health.json" $c)
  ratio=$(awk -v a="$n_rps" -v b="$x_rps" 'BEGIN{printf "%.2f", a/b}')
  printf "c%-3s nimbra %10.0f req/s p99 %6.2f ms | nginx %10.0f req/s p99 %6.2f ms | ratio %s\n" \
    "$c" "$n_rps" "$n_p99" "$x_rps" "$x_p99" "$ratio"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
