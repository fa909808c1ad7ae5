#!/usr/bin/env bash
# search_code against ripgrep (one thread and all cores) and grep over the generated corpus, side by
# side with hyperfine: the same 22 suffixes, rg with the same 1,500,000-byte size cap, all ignoring
# case. Last, the time to walk and read the same files without searching, the floor of any search.
#
#   bench/search_bench.sh [search_bench binary] [corpus folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/out-bench/bench/search_bench}"
dir="${2:-/tmp/nimbra-search-corpus}"
"$root/scripts/setup" "$root/scripts/packages-bench.txt"
python3 "$root/bench/search_corpus.py" --dir "$dir"

rg_globs="" grep_globs=""
for s in c cpp css go h html java js json jsx md ps1 py rs sh sql toml ts tsx txt yaml yml; do
  rg_globs+=" --iglob *.$s"
  grep_globs+=" --include=*.$s"
done
rg_args="-i -n --no-ignore --hidden --max-filesize 1500000$rg_globs"

# -N: no shell, so globs and patterns (without blanks) reach the programs as written.
for pattern in 'zqxvortexkey' 'zqxvortexkey|wombatquill' '[wv]ombatquill'; do
  echo "== $pattern"
  hyperfine -N --warmup 1 --runs 5 --style basic \
    -n search_code "$bin --scan $dir $pattern" \
    -n 'rg -j1' "rg -j1 $rg_args -e $pattern $dir" \
    -n 'rg (all cores)' "rg $rg_args -e $pattern $dir" \
    -n 'grep -r -E' "grep -r -E -i -n$grep_globs -e $pattern $dir"
done
echo "== reading the files alone"
hyperfine -N --warmup 1 --runs 5 --style basic -n read "$bin --read $dir"
