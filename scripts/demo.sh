#!/usr/bin/env bash
# The newcomer's demo: builds what it runs, publishes the sample application as
# 1.0.0 to a local HTTPS release server (nginx on https://localhost:8443/, the
# default server of development builds), installs and launches it through the
# bootstrapper under Wine, then publishes 1.1.0, checks for it, stages it and
# launches again, which switches to it. Everything lands in build/demo/.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

step() { printf '\n=== %s\n' "$*" >&2; }

jobs="${ULVENOR_JOBS:-2}"
# Clones of the same tree share compiled objects.
export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1

# Long quiet steps say once a minute that they are still going.
while_saying() {  # text command...
  local text="$1" started=$SECONDS ticker
  shift
  ( while sleep 60; do echo "    ... still $text ($(( (SECONDS - started) / 60 )) min)" >&2; done ) &
  ticker=$!
  local status=0
  "$@" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}

step "setup (packages, Mbed TLS for MinGW, the first time only)"
while_saying "setting up" bash scripts/setup.sh

# Only the targets the demo runs: the bootstrapper and the sample application
# for Windows, and the publishing tool built optimized for Linux.
step "building ulvenor.exe and the sample application (MinGW, preset win)"
cmake --preset win >/dev/null
while_saying "building for Windows" cmake --build --preset win -j"$jobs" --target ulvenor ulvenor_sample
step "building the publishing tool (preset release)"
cmake --preset release >/dev/null
while_saying "building the publishing tool" cmake --build --preset release -j"$jobs" --target ulvenor-publish
publish="$repo/build/release/tools/ulvenor-publish"
exe="$repo/build/win/ulvenor.exe"
sample="$repo/build/win/tests/sample_app/ulvenor-sample.exe"

work="$repo/build/demo"
rm -rf "$work"
mkdir -p "$work/app"
tree="$work/releases"
root="$work/root"

release() {  # version
  printf 'Ulvenor sample application, version %s\n' "$1" > "$work/app/readme.txt"
  "$publish" release --key tests/keys/dev-release.key.pem --channel stable --version "$1" \
    --app "$work/app" --exe Sample.exe --arg --print-env --arg SAMPLE_DATA \
    --env "SAMPLE_DATA={root}/data" "$tree" >/dev/null
  echo "published $1 to $tree" >&2
}

step "sample application 1.0.0"
cp "$sample" "$work/app/Sample.exe"
head -c 3000000 /dev/urandom > "$work/app/assets.bin"
release 1.0.0

step "release server on https://localhost:8443/"
ca_dir="$(bash scripts/test-ca.sh)"
bash bench/serve_https.sh "$tree" 8443 "$ca_dir/server.crt" "$ca_dir/server.key" "$work/nginx" &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf --cacert "$ca_dir/ca.crt" https://localhost:8443/releases/stable.json -o /dev/null && break; sleep 0.1; done

step "the bootstrapper under Wine (the first start creates a Wine prefix)"
source scripts/wine-env.sh
trap 'kill $server 2>/dev/null || true; ulvenor_wine_cleanup' EXIT
winroot="$(winepath -w "$root")"
ulvenor() { wine "$exe" --root "$winroot" "$@"; }

step "first launch: installs 1.0.0 and starts it"
ulvenor -- "hello from the demo"
echo "the application wrote (logs/app.log):" >&2
sed 's/^/    /' "$root/logs/app.log" | grep -v "env: PATH=" >&2

step "sample application 1.1.0 (one file changed)"
release 1.1.0
"$publish" verify --public-key tests/keys/dev-release.pub.pem "$tree" >&2

step "--check-update"
ulvenor --check-update
step "--update (stages 1.1.0 next to the running version)"
ulvenor --update
step "launch again: switches to 1.1.0"
ulvenor
grep "ULVENOR_INSTALLED_VERSION" "$root/logs/app.log" >&2
step "--repair after deleting a file"
rm "$root/versions/1.1.0/readme.txt"
ulvenor --repair
step "--status"
ulvenor --status

cat <<SUMMARY

Summary
  release tree   $tree (served at https://localhost:8443/)
  install root   $root
  bootstrapper   $exe ($(wine "$exe" --version))
  log            $root/logs/bootstrapper.log
SUMMARY
