# Sourced by the benches that report the bootstrapper's peak memory.
# watch_peak PID PATTERN FILE: until process PID ends, samples every 0.2 s the
# peak resident size (VmHWM) of each process whose command line matches
# PATTERN, and keeps the largest seen, in KiB, in FILE (which holds the value
# to start from). Run it in the background beside the timed run, so that the
# clock stops when the run does, not at the next sample.
watch_peak() {
  local runner=$1 pattern=$2 file=$3 peak rss pid
  peak=$(cat "$file")
  while kill -0 "$runner" 2>/dev/null; do
    for pid in $(pgrep -f "$pattern" || true); do
      rss=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      if [ "${rss:-0}" -gt "$peak" ]; then
        peak=$rss
        echo "$peak" >"$file"
      fi
    done
    sleep 0.2
  done
}
