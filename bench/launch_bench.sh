#!/usr/bin/env bash
# What a launch with nothing to do adds to starting the application directly:
# the sample application installed from the local nginx, then started ten
# times through the bootstrapper and ten times on its own, in one run.
# Usage: bench/launch_bench.sh   (needs a WINEPREFIX made by scripts/wine-env.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
port=${BENCH_PORT:-9546}
work=${BENCH_DIR:-/tmp/ulvenor-launch-bench}
exe=$repo/build/win/ulvenor.exe
: "${WINEPREFIX:?run under scripts/wine-env.sh}"
ca_dir=$("$repo/scripts/test-ca.sh")

rm -rf "$work" && mkdir -p "$work/app"
cp "$repo/build/win/tests/sample_app/ulvenor-sample.exe" "$work/app/Sample.exe"
"$repo/build/release/tools/ulvenor-publish" release --key "$repo/tests/keys/dev-release.key.pem" --channel stable \
  --version 1.0.0 --app "$work/app" --exe Sample.exe "$work/tree" >/dev/null 2>&1
"$here/serve_https.sh" "$work/tree" "$port" "$ca_dir/server.crt" "$ca_dir/server.key" "$work/nginx" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca_dir/ca.crt" "https://localhost:$port/" && break; sleep 0.1; done
root=$(winepath -w "$work/root")
export DISPLAY=
wine "$exe" --install --no-launch --root "$root" --server "https://localhost:$port/" >/dev/null 2>&1
# Recently checked, so no background updater is started by the launches.
app=$work/root/versions/1.0.0/Sample.exe

# As the Start-menu shortcut does: the installed copy with no arguments. An
# other copy (build/win/ulvenor.exe) first hands over to it.
installed=$work/root/Ulvenor.exe
runs=10
direct=0 launched=0 handed=0
for _ in $(seq $runs); do
  start=$(date +%s%N); wine "$app" >/dev/null; direct=$((direct + $(date +%s%N) - start))
  start=$(date +%s%N); wine "$installed" >/dev/null 2>&1; launched=$((launched + $(date +%s%N) - start))
  start=$(date +%s%N); wine "$exe" --root "$root" >/dev/null 2>&1; handed=$((handed + $(date +%s%N) - start))
done
direct_ms=$((direct / runs / 1000000))
launched_ms=$((launched / runs / 1000000))
handed_ms=$((handed / runs / 1000000))
echo "application directly                     $direct_ms ms"
echo "through the installed bootstrapper       $launched_ms ms"
echo "added by the launch                      $((launched_ms - direct_ms)) ms (ratio $(echo "scale=2; $launched_ms / $direct_ms" | bc))"
echo "from another copy, handing over          $handed_ms ms (added $((handed_ms - direct_ms)) ms)"
