#!/usr/bin/env bash
# What the release documents of a many-file release cost: a release of
# FILES files (default 3,001: a launcher and a resources tree) published, then
# published again with two files changed. Prints the sizes of the new
# manifest, its payload under plain `zstd -19` and `zstd -19 --patch-from` of
# the old payload, the channel file, and what the bootstrapper fetches as
# documents for an update (channel file + manifest delta) and for a fresh
# install (channel file + compressed manifest), read from the tree.
#
# usage: bench/document_bytes_bench.sh [PUBLISH_BINARY] [FILES]
# Needs python3 and zstd. Build the tool with:
#   cmake --preset release && cmake --build build/release --target ulvenor-publish
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
publish="${1:-$here/build/release/tools/ulvenor-publish}"
files="${2:-3001}"
for tool in python3 zstd "$publish"; do
  command -v "$tool" >/dev/null || { echo "document_bytes_bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$publish" keygen --out "$work/key" >/dev/null

# One launcher and files-1 resources; version 1.1 changes two resources.
make_app() {  # folder version
  python3 - "$1" "$2" "$files" <<'PY'
import os, sys
folder, version, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(os.path.join(folder, "resources"), exist_ok=True)
open(os.path.join(folder, "app.exe"), "wb").write(b"launcher")
for index in range(count - 1):
    changed = version != "1.0" and index in (17, (count - 1) * 2 // 3)
    text = f"resource {index} of {version if changed else '1.0'}\n" * (1 + index % 7)
    open(os.path.join(folder, "resources", f"r{index:05d}.txt"), "w").write(text)
PY
}

for version in 1.0 1.1; do
  make_app "$work/app-$version" "$version"
  start=$(date +%s.%N)
  "$publish" release --key "$work/key.key.pem" --channel bench --version "$version" --app "$work/app-$version" \
    --exe app.exe "$work/tree" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  echo "published $version in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}') s"
done

python3 - "$work/tree" <<'PY'
import base64, json, os, subprocess, sys
tree = sys.argv[1]
def envelope(path):
    return json.load(open(path))
def payload(path):
    return base64.b64decode(envelope(path)["payload"])
manifest = lambda version: os.path.join(tree, "manifests", version + "-win-x86_64.json")
channel_path = os.path.join(tree, "releases", "bench.json")
reference = json.loads(payload(channel_path))["platforms"]["win-x86_64"]
old, new = payload(manifest("1.0")), payload(manifest("1.1"))
open(os.path.join(tree, "old.payload"), "wb").write(old)
open(os.path.join(tree, "new.payload"), "wb").write(new)
zstd = len(subprocess.run(["zstd", "-19", "-c"], input=new, capture_output=True, check=True).stdout)
patch = len(subprocess.run(["zstd", "-19", "--patch-from=" + os.path.join(tree, "old.payload"), "-c",
                            os.path.join(tree, "new.payload")], capture_output=True, check=True).stdout)
channel = os.path.getsize(channel_path)
compressed = reference["zstd"]["size"]
delta = min(d["size"] for d in reference["deltas"] if d["version"] == "1.0")
files = len(json.loads(new)["files"])
print(f"| files | manifest B | payload B | zstd -19 B | zstd --patch-from B | channel B | compressed form B | "
      f"delta form B | update documents B | install documents B | install ÷ zstd -19 |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
print(f"| {files} | {os.path.getsize(manifest('1.1'))} | {len(new)} | {zstd} | {patch} | {channel} | {compressed} | "
      f"{delta} | {channel + delta} | {channel + compressed} | {(channel + compressed) / zstd:.3f} |")
PY
