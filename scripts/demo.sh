#!/usr/bin/env bash
# The newcomer's demo: builds everything, publishes a sample application as
# 1.0.0 and then 1.1.0 to a local HTTPS release server (nginx on
# https://localhost:8443/, the default server of development builds), checks
# the tree with the publishing tool and asks the bootstrapper under Wine.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

step() { printf '\n=== %s\n' "$*" >&2; }

step "setup and builds"
bash scripts/setup.sh
cmake --preset win >/dev/null && cmake --build --preset win -j2
cmake --preset native >/dev/null && cmake --build --preset native -j2 --target ulvenor-publish
publish="$repo/build/native/tools/ulvenor-publish"
exe="$repo/build/win/ulvenor.exe"

work="$repo/build/demo"
rm -rf "$work"
mkdir -p "$work/app"
tree="$work/releases"

step "sample application 1.0.0"
# Until the project's own sample program exists, the bootstrapper itself is
# the payload that the release names as its executable.
cp "$exe" "$work/app/Sample.exe"
printf 'Ulvenor sample application, version 1.0.0\n' > "$work/app/readme.txt"
head -c 3000000 /dev/urandom > "$work/app/assets.bin"
"$publish" release --key tests/keys/dev-release.key.pem --channel stable --version 1.0.0 \
  --app "$work/app" --exe Sample.exe --arg --version "$tree"

step "release server on https://localhost:8443/"
ca_dir="$(bash scripts/test-ca.sh)"
bash bench/serve_https.sh "$tree" 8443 "$ca_dir/server.crt" "$ca_dir/server.key" "$work/nginx" &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf --cacert "$ca_dir/ca.crt" https://localhost:8443/releases/stable.json -o /dev/null && break; sleep 0.1; done
curl -sf --cacert "$ca_dir/ca.crt" https://localhost:8443/releases/stable.json -o "$work/stable.json"
echo "served releases/stable.json ($(wc -c < "$work/stable.json") bytes)" >&2

step "sample application 1.1.0 (one file changed)"
printf 'Ulvenor sample application, version 1.1.0\n' > "$work/app/readme.txt"
objects_before=$(ls "$tree/objects" | wc -l)
"$publish" release --key tests/keys/dev-release.key.pem --channel stable --version 1.1.0 \
  --app "$work/app" --exe Sample.exe --arg --version "$tree"
objects_after=$(ls "$tree/objects" | wc -l)
"$publish" verify --public-key tests/keys/dev-release.pub.pem "$tree"

step "the bootstrapper under Wine"
source scripts/wine-env.sh
trap 'kill $server 2>/dev/null || true; ulvenor_wine_cleanup' EXIT
version=$(wine "$exe" --version)
set +e
wine "$exe" --root "$(winepath -w "$work/root")" --check-update 2>"$work/check.err"
check=$?
set -e

cat <<SUMMARY

Summary
  release tree      $tree  (served at https://localhost:8443/)
  versions          1.0.0, then 1.1.0 on channel "stable"; verify passed
  objects           $objects_before after 1.0.0, $objects_after after 1.1.0 (only changed chunks were added)
  bootstrapper      $exe, version $version
  --check-update    exit code $check: $(cat "$work/check.err")
SUMMARY
