#!/usr/bin/env bash
# Event delivery side by side: runs `events_bench` of a build folder and of an anchor build folder (an
# earlier tree built alike) in turn, round after round, so both see the same machine load, and prints
# each run's build type, cores and load average, then the medians of both over all rounds. The burst
# memory benchmark runs in a fresh process of its own each time.
#
#   bench/events_bench.sh BUILD_DIR ANCHOR_DIR [rounds] [filter]
#
# Both folders need the benchmark switch (-DNIMBRA_BENCH=ON -DNIMBRA_TESTS=ON). The default filter
# takes the delivery benchmarks (not the bootstrap ones).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/bench_env.sh"
build="${1:?build folder}"
anchor="${2:?anchor build folder}"
rounds="${3:-3}"
filter="${4:-BM_(PublishCost|EventText|DeliveryInProcess|FanOut)}"
out="$(mktemp -d /tmp/nimbra-events-bench-XXXXXX)"
trap 'rm -rf "$out"' EXIT

for r in $(seq 1 "$rounds"); do
  for side in anchor new; do
    dir="$build"
    [ "$side" = anchor ] && dir="$anchor"
    echo "== round $r, $side"
    # The build folder holds the cache that names the build type.
    print_bench_env "$dir/bench/../events_bench"
    "$dir/bench/events_bench" --benchmark_filter="$filter" --benchmark_out="$out/$side-$r.json" \
      --benchmark_out_format=json --benchmark_report_aggregates_only=true >/dev/null
    # Resident memory is read in a process of its own for each kind of burst, before anything else
    # grew its heap.
    for burst in 0 4000; do
      "$dir/bench/events_bench" --benchmark_filter="BM_BurstMemory/burst:$burst/" \
        --benchmark_out="$out/$side-$r-memory$burst.json" --benchmark_out_format=json >/dev/null
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done

python3 - "$out" <<'EOF'
import glob, json, os, statistics, sys
out = sys.argv[1]
# Per side and benchmark, every repetition's counters of every round (the aggregates' medians).
figures = {}
for side in ("anchor", "new"):
    for path in sorted(glob.glob(os.path.join(out, side + "-*.json"))):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("aggregate_name") != "median" and b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            if name.startswith("BM_EventText") and not b.get("error_occurred"):
                figures.setdefault((name, "ns_per_event"), {}).setdefault(side, []).append(b["real_time"])
            for key, value in b.items():
                if key.endswith(("_per_s", "_ns", "_mb", "_ms", "_share", "_stream")) and isinstance(value, (int, float)):
                    figures.setdefault((name, key), {}).setdefault(side, []).append(value)
print()
print(f"{'benchmark':40} {'figure':22} {'anchor':>14} {'new':>14} {'new/anchor':>10}")
for (name, key), sides in sorted(figures.items()):
    a = statistics.median(sides["anchor"]) if "anchor" in sides else None
    n = statistics.median(sides["new"]) if "new" in sides else None
    fmt = lambda v: "" if v is None else (f"{v / 1e6:.3f} M" if key.endswith("_per_s") else f"{v:.2f}")
    ratio = f"{n / a:.2f}" if a and n else ""
    print(f"{name:40} {key:22} {fmt(a):>14} {fmt(n):>14} {ratio:>10}")
EOF
