#!/usr/bin/env bash
# Peak memory of publishing a release whose two large files both changed,
# with deltas made from the previous release within a memory budget. Two
# files of MB megabytes each (program-like: half pseudo-random, half
# repeated text) are published as 1.0, then changed (1 byte in 500 altered,
# 20 runs of 4 KiB inserted) and published as 1.1 with --memory-budget
# BUDGET. Prints the tool's own "peak memory" line for 1.1 and the maximum
# resident set size GNU time measured, against the budget.
#
# usage: bench/publish_memory_bench.sh [PUBLISH_BINARY] [MB] [BUDGET]
# Defaults: build/release/tools/ulvenor-publish, 100, 1G. Build the tool with
#   cmake --preset release && cmake --build --preset release --target ulvenor-publish
# Needs python3 and GNU time (/usr/bin/time).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
publish="${1:-$here/build/release/tools/ulvenor-publish}"
megabytes="${2:-100}"
budget="${3:-1G}"
for tool in python3 /usr/bin/time "$publish"; do
  command -v "$tool" >/dev/null || { echo "publish_memory_bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# version 1 or 2 of the two files into $work/app
make_files() {
  python3 - "$work/app" "$megabytes" "$1" <<'PY'
import os, random, sys
folder, megabytes, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder, exist_ok=True)
words = b"install update channel release object delta chunk manifest "
for index, name in enumerate(["core.dll", "tool.exe"]):
    generator = random.Random(index)
    size = megabytes * 1000 * 1000
    parts = []
    while sum(map(len, parts)) < size:
        parts.append(generator.randbytes(32768))
        parts.append((words * 600)[generator.randrange(64):][:32768])
    data = bytearray(b"".join(parts)[:size])
    if version == 2:
        change = random.Random(100 + index)
        for _ in range(size // 500):
            data[change.randrange(size)] ^= 0x5A
        for _ in range(20):
            at = change.randrange(size)
            data[at:at] = change.randbytes(4096)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
PY
}

publish_version() {
  "$publish" release --key "$here/tests/keys/dev-release.key.pem" --channel stable --version "$1" \
    --app "$work/app" --exe tool.exe --memory-budget "$budget" "$work/tree"
}

make_files 1
publish_version 1.0 >/dev/null 2>"$work/first.log"
make_files 2
/usr/bin/time -v -o "$work/time.txt" "$(command -v "$publish")" release \
  --key "$here/tests/keys/dev-release.key.pem" --channel stable --version 1.1 \
  --app "$work/app" --exe tool.exe --memory-budget "$budget" "$work/tree" >"$work/second.out" 2>"$work/second.log"

grep -v '%' "$work/second.log" || true
cat "$work/second.out"
rss_kib="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
elapsed="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")"
echo "two ${megabytes} MB files changed, budget ${budget}: maximum resident set $((rss_kib / 1024)) MiB, ${elapsed} wall clock"
