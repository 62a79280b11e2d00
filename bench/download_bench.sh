#!/usr/bin/env bash
# Compares the Downloader over WinHTTP under Wine with curl on the same objects
# from the same local nginx. Usage: bench/download_bench.sh [TOTAL_MIB] [WORKERS]
# Needs build/win (download_bench.exe) and a CA whose certificate is in the
# system store before the Wine prefix was made: set BENCH_CERT and BENCH_KEY to
# a localhost certificate it signed, and WINEPREFIX.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
total_mib=${1:-640}
workers=${2:-6}
port=${BENCH_PORT:-9543}
work=${BENCH_DIR:-/tmp/ulvenor-download-bench}
exe=${BENCH_EXE:-$here/../build/win/bench/download_bench.exe}
: "${BENCH_CERT:?localhost certificate PEM}" "${BENCH_KEY:?its key}" "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$work/served/objects"
list=$work/objects.txt
# Objects of 64 KiB to 8 MiB, random bytes named by their SHA-256; made once.
if [ ! -s "$list" ]; then
  python3 - "$work/served/objects" "$list" "$total_mib" <<'PY'
import hashlib, os, random, sys
folder, listing, total = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
rng = random.Random(7)
made = 0
with open(listing, "w") as out:
    while made < total:
        size = rng.choice([64 << 10, 256 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20]) + rng.randrange(4096)
        data = os.urandom(size)
        name = hashlib.sha256(data).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        out.write(f"{name} {size}\n")
        made += size
PY
fi
count=$(wc -l <"$list")
bytes=$(awk '{s += $2} END {print s}' "$list")
cat "$work"/served/objects/* >/dev/null  # warm the page cache for both runs

"$here/serve_https.sh" "$work/served" "$port" "$BENCH_CERT" "$BENCH_KEY" "$work/nginx" >"$work/nginx.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "https://localhost:$port/" && break; sleep 0.1; done

url=https://localhost:$port/objects/
rm -rf "$work/curl" && mkdir -p "$work/curl"
awk -v u="$url" -v d="$work/curl" '{printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", u, $1, d, $1}' "$list" >"$work/curl.cfg"
start=$(date +%s.%N)
curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max "$workers" --config "$work/curl.cfg"
curl_seconds=$(echo "$(date +%s.%N) - $start" | bc)

rm -rf "$work/cache"
wineserver -p 2>/dev/null || true
wine cmd /c exit 2>/dev/null || true  # the prefix is up before timing starts
# winepath is a Wine process of its own: paths are converted before the clock starts.
wlist=$(winepath -w "$list")
wcache=$(winepath -w "$work/cache")
start=$(date +%s.%N)
result=$(wine "$exe" "$url" "$wlist" "$wcache" "$workers")
wine_seconds=$(echo "$(date +%s.%N) - $start" | bc)
fetch_seconds=$(echo "$result" | awk '{for (i = 1; i < NF; ++i) if ($i == "seconds") print $(i + 1)}')
stored=$(find "$work/cache" -type f ! -name '*.part' | wc -l)

start=$(date +%s.%N)
loop=$(wine "$here/../build/win/bench/winhttp_loop_bench.exe" "$port" "$wlist" "$workers")
loop_seconds=$(echo "$loop" | awk '{for (i = 1; i < NF; ++i) if ($i == "seconds") print $(i + 1)}')

mib=$(echo "scale=1; $bytes / 1048576" | bc)
echo "objects: $count, $mib MiB, $workers workers, https://localhost:$port (nginx, TLS)"
echo "curl --parallel:          ${curl_seconds} s  ($(echo "scale=1; $mib / $curl_seconds" | bc) MiB/s)"
echo "Downloader (fetchAll):    ${fetch_seconds} s  ($(echo "scale=1; $mib / $fetch_seconds" | bc) MiB/s), $stored objects verified into the cache"
echo "Downloader (whole run):   ${wine_seconds} s including Wine start-up"
echo "bare WinHTTP loop:        ${loop_seconds} s  ($(echo "scale=1; $mib / $loop_seconds" | bc) MiB/s), bytes discarded"
echo "ratio Downloader / curl:  $(echo "scale=2; $fetch_seconds / $curl_seconds" | bc)"
echo "ratio Downloader / bare WinHTTP loop:  $(echo "scale=2; $fetch_seconds / $loop_seconds" | bc)"
echo "ratio bare WinHTTP loop / curl:  $(echo "scale=2; $loop_seconds / $curl_seconds" | bc)"
