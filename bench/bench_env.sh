# Sourced by the load scripts: prints what the figures were taken on (build type and sanitizers of the
# binary's build folder, cores, load average), so every figure carries its conditions.
print_bench_env() {
  local bin="$1" cache build="?" sanitize=""
  cache="$(dirname "$bin")/CMakeCache.txt"
  if [ -f "$cache" ]; then
    build="$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")"
    sanitize="$(sed -n 's/^NIMBRA_SANITIZE:STRING=//p' "$cache")"
  fi
  echo "binary: $bin"
  echo "build: ${build:-?}${sanitize:+, sanitizers $sanitize}; cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
