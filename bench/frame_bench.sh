#!/usr/bin/env bash
# Connections and streams the HTTP frame holds: 10000 idle keep-alive connections (health latency,
# resident memory, thread count) and 1000 open event streams that every one of 100000 events must
# reach, complete and in order (time, deliveries per second, extra memory, thread count).
# Usage: bench/frame_bench.sh [binary] [connections] [streams] [events] [burst]
#        (defaults: out/nimbra 10000 1000 100000 1000)
# The load client is bench/frame_load.cpp, compiled here; everything listens on 127.0.0.1 only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/out/nimbra}"
conns="${2:-10000}"
streams="${3:-1000}"
events="${4:-100000}"
burst="${5:-1000}"
# shellcheck source=bench/bench_env.sh
. "$root/bench/bench_env.sh"
# Both ends of every connection live on this machine: the client and the service each need a
# descriptor per connection.
need=$(( conns + streams + 512 ))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$need" ]; then echo "needs $need open descriptors, the limit is $(ulimit -n)" >&2; exit 1; fi
tmp="$(mktemp -d)"
trap 'kill $(cat "$tmp/nimbra.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$tmp"' EXIT
c++ -O2 -std=c++20 -pthread "$root/bench/frame_load.cpp" -o "$tmp/frame_load"

start() {  # sets $port and $pid
  port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  rm -rf "$tmp/data" "$tmp/cfg"
  NIMBRA_HEADLESS=1 NIMBRA_TEST_HOOKS=1 NIMBRA_DATA_DIR="$tmp/data" NIMBRA_PORT=$port XDG_CONFIG_HOME="$tmp/cfg" \
    "$bin" >/dev/null 2>&1 &
  pid=$!
  echo "$pid" > "$tmp/nimbra.pid"
  for _ in $(seq 1 200); do curl -sf "http://127.0.0.1:$port/api/health" -o /dev/null && break; sleep 0.05; done
  sleep 1  # idle, as after start
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

print_bench_env "$bin"
start
echo "idle keep-alive connections:"
"$tmp/frame_load" idle "$port" "$pid" "$conns"
stop
start
echo "open event streams:"
status=0
"$tmp/frame_load" streams "$port" "$pid" "$streams" "$events" "$burst" || status=$?
stop
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
