#!/usr/bin/env bash
# Many small files: a release of 3,000 text files of 1 to 40 KB (base64 of a
# seeded generator's bytes) in 60 folders plus one 200 KB program, published
# with ulvenor-publish and served over HTTPS by the local nginx. Times, in one
# run and under one Wine prefix:
#   fresh install       against `xcopy /E` of the release folder, and against
#                       curl of the release as one .tar.zst + zstd -d | tar x
#   update (2 files)    against the same xcopy
#   --repair (intact)   against the same xcopy and sha256sum on both cores
# and prints the requests the server answered for each, the peak memory of the
# installing process and, when strace is present, the system calls per file of
# each run (a second, untimed pass on a second root).
# Usage: bench/many_files_bench.sh [FILES]   (needs a WINEPREFIX made by
# scripts/wine-env.sh, build/win/ulvenor.exe and the optimized publishing tool)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
files=${1:-3000}
port=${BENCH_PORT:-9546}
work=${BENCH_DIR:-/tmp/ulvenor-many-files-bench}
exe=$repo/build/win/ulvenor.exe
publish=$repo/build/release/tools/ulvenor-publish
key=$repo/tests/keys/dev-release.key.pem
: "${WINEPREFIX:?run under scripts/wine-env.sh}"
source "$here/headless.sh"
source "$here/peak_memory.sh"
ca_dir=$("$repo/scripts/test-ca.sh")

# The two releases: 1.0.1 differs from 1.0.0 in two files.
make_app() {  # folder seed_of_changed
  python3 - "$1" "$files" "$2" <<'PY'
import base64, os, random, sys
folder, count, changed_seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def text(seed, size):
    raw = random.Random(seed).randbytes(size * 3 // 4 + 3)
    return base64.b64encode(raw)[:size]
sizes = random.Random(25)
for index in range(count):
    sub = os.path.join(folder, "resources", f"d{index % 60:02d}")
    os.makedirs(sub, exist_ok=True)
    size = sizes.randint(1024, 40 * 1024)
    seed = index if index not in (7, 1500) else changed_seed * 100000 + index
    with open(os.path.join(sub, f"f{index:04d}.js"), "wb") as out:
        out.write(text(seed, size))
with open(os.path.join(folder, "App.exe"), "wb") as out:
    out.write(random.Random(99).randbytes(200 * 1024))
PY
}
mkdir -p "$work"
for version in 1.0.0 1.0.1; do
  if [ ! -d "$work/app-$version" ]; then
    rm -rf "$work/app-$version.tmp"
    make_app "$work/app-$version.tmp" "$([ "$version" = 1.0.0 ] && echo 0 || echo 1)"
    mv "$work/app-$version.tmp" "$work/app-$version"
  fi
done
tree=$work/tree
# The tree is kept between runs, and made again when the publishing tool changed.
tool_stamp=$(sha256sum "$publish" | cut -c1-16)
if [ ! -f "$work/channel-1.0.1.json" ] || [ "$(cat "$work/tool.stamp" 2>/dev/null)" != "$tool_stamp" ]; then
  rm -rf "$tree"
  for version in 1.0.0 1.0.1; do
    "$publish" release --key "$key" --channel stable --version "$version" --app "$work/app-$version" \
      --exe App.exe "$tree" >/dev/null
    cp "$tree/releases/stable.json" "$work/channel-$version.json"
  done
  (cd "$work/app-1.0.0" && tar -cf - . | zstd -q -19 -T2 -o "$tree/release-1.0.0.tar.zst" -f)
  echo "$tool_stamp" >"$work/tool.stamp"
fi
serve_channel() { cp "$work/channel-$1.json" "$tree/releases/stable.json.new" && mv "$tree/releases/stable.json.new" "$tree/releases/stable.json"; }

access_log=$work/access.log
: >"$access_log"
BENCH_ACCESS_LOG=$access_log "$here/serve_https.sh" "$tree" "$port" "$ca_dir/server.crt" "$ca_dir/server.key" \
  "$work/nginx" >"$work/nginx.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
url=https://localhost:$port/
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca_dir/ca.crt" "$url" && break; sleep 0.1; done
find "$tree" "$work/app-1.0.0" -type f -print0 | xargs -0 cat >/dev/null  # both sides read from the page cache
requests() { wc -l <"$access_log"; }

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
echo 0 >"$work/peak.kib"
# Runs the bootstrapper with the given arguments and sets run_seconds to its
# time; the peak memory so far is kept in peak.kib.
run_ulvenor() {
  local start runner watcher status=0
  start=$(now)
  wine "$exe" "$@" >"$work/run.out" 2>"$work/run.err" &
  runner=$!
  watch_peak "$runner" 'ulvenor.exe --' "$work/peak.kib" &
  watcher=$!
  wait "$runner" || status=$?
  run_seconds=$(since "$start")
  wait "$watcher"
  [ "$status" -eq 0 ] || { cat "$work/run.err" >&2; return 1; }
}

copy_root=$work/xcopy
rm -rf "$copy_root"
# winepath is a Wine process of its own: both sides' paths are converted
# before their clocks start.
copy_from=$(winepath -w "$work/app-1.0.0")
copy_to=$(winepath -w "$copy_root")
start=$(now)
wine cmd /c xcopy /E /I /Q /Y "$copy_from" "$copy_to" >/dev/null 2>&1
xcopy_seconds=$(since "$start")

tar_root=$work/untar
rm -rf "$tar_root" && mkdir -p "$tar_root"
start=$(now)
curl --silent --show-error --fail --cacert "$ca_dir/ca.crt" "${url}release-1.0.0.tar.zst" | zstd -q -d | tar -x -C "$tar_root"
tar_seconds=$(since "$start")

hash_seconds() {  # folder
  local count start
  count=$(find "$1" -type f | wc -l)
  start=$(now)
  find "$1" -type f -print0 | xargs -0 -n $(((count + 1) / 2)) -P 2 sha256sum >/dev/null
  since "$start"
}

root=$work/root
rm -rf "$root"
wroot=$(winepath -w "$root")
serve_channel 1.0.0
before=$(requests)
run_ulvenor --install --no-launch --root "$wroot" --server "$url"
install_seconds=$run_seconds
install_requests=$(($(requests) - before))

serve_channel 1.0.1
before=$(requests)
run_ulvenor --update --root "$wroot" --server "$url"
update_seconds=$run_seconds
update_requests=$(($(requests) - before))
[ "$(find "$root/versions/1.0.1" -type f | wc -l)" -eq $((files + 1)) ] || { echo "update incomplete" >&2; exit 1; }

find "$root/versions/1.0.0" -type f -print0 | xargs -0 cat >/dev/null
sha_seconds=$(hash_seconds "$root/versions/1.0.0")
before=$(requests)
run_ulvenor --repair --root "$wroot" --server "$url"
repair_seconds=$run_seconds
repair_requests=$(($(requests) - before))
repair_result=$(tr -d '\n ' <"$work/run.out")

ratio() { echo "$1 / $2" | bc -l; }
count=$((files + 1))
printf 'release: %d files, %d KiB; .tar.zst %d KiB\n' "$count" $(($(du -sk "$work/app-1.0.0" | cut -f1))) \
  $(($(stat -c %s "$tree/release-1.0.0.tar.zst") >> 10))
printf 'xcopy /E                       %6.2f s\n' "$xcopy_seconds"
printf 'curl .tar.zst | zstd -d | tar  %6.2f s\n' "$tar_seconds"
printf 'sha256sum on 2 cores           %6.2f s\n' "$sha_seconds"
printf 'install  %6.2f s  %5d requests  %.2f× xcopy (target 2 or less)  %.2f× tar.zst\n' "$install_seconds" \
  "$install_requests" "$(ratio "$install_seconds" "$xcopy_seconds")" "$(ratio "$install_seconds" "$tar_seconds")"
printf 'update   %6.2f s  %5d requests  %.2f× xcopy (target 1.5 or less)\n' "$update_seconds" "$update_requests" \
  "$(ratio "$update_seconds" "$xcopy_seconds")"
printf 'repair   %6.2f s  %5d requests  %.2f× xcopy  %.2f× sha256sum (target 1.2 or less)  %s\n' "$repair_seconds" \
  "$repair_requests" "$(ratio "$repair_seconds" "$xcopy_seconds")" "$(ratio "$repair_seconds" "$sha_seconds")" \
  "$repair_result"
printf 'peak memory of the bootstrapper  %d MiB (target 64 or less)\n' $(($(cat "$work/peak.kib") / 1024))

command -v strace >/dev/null || exit 0
# System calls per file of the Wine client process (the wineserver's own work
# is not counted), on a second root, untimed.
traced() {  # label arguments...
  local label=$1
  shift
  strace -f -c -o "$work/strace-$label.txt" wine "$exe" "$@" >/dev/null 2>&1
  awk -v n="$count" -v label="$label" '
    $NF == "total" { total = $4 }
    $NF ~ /^(newfstatat|fstat|stat|lstat|statx)$/ { stat += $4 }
    $NF ~ /^(open|openat)$/ { open += $4 }
    $NF == "getdents64" { dirs += $4 }
    $NF ~ /^(fsync|fdatasync)$/ { sync += $4 }
    END { printf "%-8s calls per file: %6.1f total, %5.1f stat, %5.1f open, %5.2f getdents, %5.2f fsync\n",
                 label, total / n, stat / n, open / n, dirs / n, sync / n }' "$work/strace-$label.txt"
}
root2=$work/root-traced
rm -rf "$root2"
wroot2=$(winepath -w "$root2")
serve_channel 1.0.0
traced install --install --no-launch --root "$wroot2" --server "$url"
serve_channel 1.0.1
traced update --update --root "$wroot2" --server "$url"
traced repair --repair --root "$wroot2" --server "$url"
