#!/usr/bin/env bash
# Verifying an intact install with --repair under Wine against sha256sum and
# `openssl dgst -sha256` (vectorised) over the same files split across both
# cores, in one run; prints the time ratios.
# Usage: bench/repair_bench.sh [TOTAL_MIB] [FILES]
# Needs build/win/ulvenor.exe and build/release/tools/ulvenor-publish, a WINEPREFIX
# made after the test CA was trusted (scripts/wine-env.sh does both), and a
# free port (BENCH_PORT).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
total_mib=${1:-1100}
files=${2:-300}
port=${BENCH_PORT:-9544}
work=${BENCH_DIR:-/tmp/ulvenor-repair-bench}
exe=$repo/build/win/ulvenor.exe
publish=$repo/build/release/tools/ulvenor-publish
: "${WINEPREFIX:?run under scripts/wine-env.sh}"
source "$here/headless.sh"
ca_dir=$("$repo/scripts/test-ca.sh")

mkdir -p "$work"
app=$work/app
if [ ! -d "$app" ]; then
  mkdir -p "$app.tmp"
  python3 - "$app.tmp" "$total_mib" "$files" <<'PY'
import os, random, sys
folder, total, count = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(11)
weights = [rng.random() + 0.05 for _ in range(count)]
scale = total / sum(weights)
for index, weight in enumerate(weights):
    sub = os.path.join(folder, f"d{index % 17}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{index}.bin"), "wb") as out:
        out.write(os.urandom(int(weight * scale)))
PY
  cp "$repo/build/win/tests/sample_app/ulvenor-sample.exe" "$app.tmp/App.exe"
  mv "$app.tmp" "$app"
fi
tree=$work/tree
if [ ! -d "$tree/releases" ]; then
  "$publish" release --key "$repo/tests/keys/dev-release.key.pem" --channel stable --version 1.0.0 \
    --app "$app" --exe App.exe "$tree" >/dev/null
fi

"$here/serve_https.sh" "$tree" "$port" "$ca_dir/server.crt" "$ca_dir/server.key" "$work/nginx" >"$work/nginx.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca_dir/ca.crt" "https://localhost:$port/" && break; sleep 0.1; done

root=$work/root
if [ ! -f "$root/install.json" ]; then
  rm -rf "$root"
  wine "$exe" --install --no-launch --root "$(winepath -w "$root")" --server "https://localhost:$port/" >/dev/null
fi
version_dir=$root/versions/1.0.0
count=$(find "$version_dir" -type f | wc -l)
bytes=$(du -sb "$version_dir" | cut -f1)
# Warm the page cache so both sides measure hashing, not the first read.
find "$version_dir" -type f -print0 | xargs -0 cat >/dev/null

start=$(date +%s.%N)
find "$version_dir" -type f -print0 | xargs -0 -n $(((count + 1) / 2)) -P 2 sha256sum >/dev/null
hash_seconds=$(echo "$(date +%s.%N) - $start" | bc)

start=$(date +%s.%N)
find "$version_dir" -type f -print0 | xargs -0 -n $(((count + 1) / 2)) -P 2 openssl dgst -sha256 >/dev/null
openssl_seconds=$(echo "$(date +%s.%N) - $start" | bc)

# winepath is a Wine process of its own: it runs before the clock starts.
wroot=$(winepath -w "$root")
start=$(date +%s.%N)
result=$(wine "$exe" --repair --root "$wroot" --server "https://localhost:$port/" 2>/dev/null)
repair_seconds=$(echo "$(date +%s.%N) - $start" | bc)

echo "$result" | tr -d '\n ' >&2; echo >&2
printf 'files %d, %d MiB\n' "$count" $((bytes >> 20))
printf 'sha256sum on 2 cores  %.2f s (%.0f MiB/s)\n' "$hash_seconds" "$(echo "$bytes / 1048576 / $hash_seconds" | bc -l)"
printf 'openssl dgst, 2 cores %.2f s (%.0f MiB/s)\n' "$openssl_seconds" \
  "$(echo "$bytes / 1048576 / $openssl_seconds" | bc -l)"
printf 'ulvenor --repair      %.2f s (%.0f MiB/s)\n' "$repair_seconds" "$(echo "$bytes / 1048576 / $repair_seconds" | bc -l)"
printf 'ratio repair/sha256sum %.2f (target 1.1 or less)\n' "$(echo "$repair_seconds / $hash_seconds" | bc -l)"
printf 'ratio repair/openssl   %.2f (target 1.15 or less)\n' "$(echo "$repair_seconds / $openssl_seconds" | bc -l)"
