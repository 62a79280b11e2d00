#!/usr/bin/env bash
# A fresh install of a release of about 1.1 GB in 300 files from the local
# nginx, against curl fetching the same objects in parallel plus sha256sum of
# them on both cores, in one run, and the peak memory of the installing Wine
# process. Prints the ratio and the peak.
# Usage: bench/install_bench.sh [TOTAL_MIB] [FILES]   (shares its release with
# bench/repair_bench.sh; needs a WINEPREFIX made by scripts/wine-env.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
total_mib=${1:-1100}
files=${2:-300}
port=${BENCH_PORT:-9545}
work=${BENCH_DIR:-/tmp/ulvenor-repair-bench}
exe=$repo/build/win/ulvenor.exe
: "${WINEPREFIX:?run under scripts/wine-env.sh}"
source "$here/headless.sh"
source "$here/peak_memory.sh"
ca_dir=$("$repo/scripts/test-ca.sh")

# The release tree is the repair benchmark's; make it there when missing.
if [ ! -d "$work/tree/releases" ]; then
  BENCH_DIR=$work bash "$here/repair_bench.sh" "$total_mib" "$files" >/dev/null
fi
tree=$work/tree
"$here/serve_https.sh" "$tree" "$port" "$ca_dir/server.crt" "$ca_dir/server.key" "$work/nginx-install" \
  >"$work/nginx-install.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
url=https://localhost:$port/
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca_dir/ca.crt" "$url" && break; sleep 0.1; done
cat "$tree"/objects/* >/dev/null  # both sides read the objects from the page cache

objects=$(ls "$tree/objects")
count=$(echo "$objects" | wc -l)
bytes=$(du -sb "$tree/objects" | cut -f1)
rm -rf "$work/curl" && mkdir -p "$work/curl"
echo "$objects" | awk -v u="${url}objects/" -v d="$work/curl" \
  '{printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", u, $1, d, $1}' >"$work/curl.cfg"
start=$(date +%s.%N)
curl --silent --show-error --no-progress-meter --fail --cacert "$ca_dir/ca.crt" --parallel --parallel-max 6 --config "$work/curl.cfg"
(cd "$work/curl" && ls | xargs -n $(((count + 1) / 2)) -P 2 sha256sum >/dev/null)
curl_seconds=$(echo "$(date +%s.%N) - $start" | bc)

root=$work/install-root
rm -rf "$root"
# winepath is a Wine process of its own: it runs before the clock starts.
wroot=$(winepath -w "$root")
echo 0 >"$work/peak.kib"
start=$(date +%s.%N)
wine "$exe" --install --no-launch --root "$wroot" --server "$url" >/dev/null 2>"$work/install.err" &
installer=$!
watch_peak "$installer" 'ulvenor.exe --install' "$work/peak.kib" &
watcher=$!
wait "$installer"
install_seconds=$(echo "$(date +%s.%N) - $start" | bc)
wait "$watcher"
peak_kib=$(cat "$work/peak.kib")

printf 'objects %d, %d MiB\n' "$count" $((bytes >> 20))
printf 'curl --parallel 6 + sha256sum on 2 cores  %.2f s\n' "$curl_seconds"
printf 'ulvenor --install                         %.2f s\n' "$install_seconds"
printf 'ratio install/(curl+sha256sum)  %.2f (target 1.3 or less)\n' "$(echo "$install_seconds / $curl_seconds" | bc -l)"
printf 'peak memory of the installing process  %d MiB (target 64 or less)\n' $((peak_kib / 1024))
