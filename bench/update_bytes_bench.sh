#!/usr/bin/env bash
# What an update and a fresh install fetch with compressed objects and
# deltas, against the usual patch tools, for consecutive releases of real
# Windows programs from npm. Both versions of each pair are published with
# ulvenor-publish into one tree on one channel; the bytes are what the
# bootstrapper's choice per file would fetch:
#   update:  the channel file and the manifest's delta from the installed
#            release's manifest (or its compressed form), and for each file the
#            installed release lacks, the smaller of its smallest delta from an
#            installed file and the compressed (or plain) objects of its chunks
#            that the installed release does not have;
#   install: the channel file, the manifest's compressed form and the
#            compressed (or plain) form of every object.
# The documents' share of both is printed on its own as well.
# References: `bsdiff old new` and `zstd -19 --long=31 --patch-from=old new`
# summed over changed files (a file new in the release counts as
# `zstd -19 --long` of it in both), and `zstd -19 --long` of each file of the
# release.
#
# The "methods" column names the delta method each changed file's update
# takes ("x86-64", "bsdiff", "zstd-patch", or "objects" when no delta pays),
# with its bytes.
#
# usage: bench/update_bytes_bench.sh [PUBLISH_BINARY] [PACKAGE OLD NEW]...
# Needs npm (registry access), tar, python3, bsdiff and zstd. Build the tool
# with: cmake --preset release && cmake --build build/release --target ulvenor-publish
# Packages already unpacked under $ULVENOR_BENCH_PAIRS (as
# <package with / and @ as _>-<version>/package) are not fetched again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
publish="${1:-$here/build/release/tools/ulvenor-publish}"
shift || true
pairs=("$@")
if [[ ${#pairs[@]} -eq 0 ]]; then
  pairs=(@esbuild/win32-x64 0.27.4 0.27.5
         @esbuild/win32-x64 0.28.1 0.28.2
         @rollup/rollup-win32-x64-msvc 4.70.2 4.71.0
         @biomejs/cli-win32-x64 2.6.10 2.6.11
         @oxlint/win32-x64 1.42.0 1.43.0
         7zip-bin 5.1.1 5.2.0
         @duckdb/node-bindings-win32-x64 1.5.5-r.5 1.5.6-r.1
         @img/sharp-win32-x64 0.35.5 0.35.6
         @node-llama-cpp/win-x64 3.20.0 3.21.1
         lefthook-windows-x64 2.2.2 2.2.4)
fi

for tool in npm tar python3 bsdiff zstd "$publish"; do
  command -v "$tool" >/dev/null || { echo "update_bytes_bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$publish" keygen --out "$work/key" >/dev/null

fetch() {  # package version -> folder of the unpacked package
  local name; name="$(echo "$1" | tr '/@' '__')-$2"
  if [[ -n "${ULVENOR_BENCH_PAIRS:-}" && -d "$ULVENOR_BENCH_PAIRS/$name/package" ]]; then
    echo "$ULVENOR_BENCH_PAIRS/$name/package"
    return
  fi
  local folder="$work/$name"
  mkdir -p "$folder"
  (cd "$folder" && npm pack --silent "$1@$2" >/dev/null && tar -xzf ./*.tgz)
  echo "$folder/package"
}

size_of() { stat -c %s "$1"; }

# Sums of the reference tools over the files of new that old lacks or differs in.
references() {  # old new -> "bsdiff zstdpatch zstdwhole"
  local old="$1" new="$2" bsd=0 zpatch=0 whole=0 file relative
  while IFS= read -r -d '' file; do
    relative="${file#"$new"/}"
    zstd -q -19 --long=31 -c "$file" >"$work/whole"
    whole=$(( whole + $(size_of "$work/whole") ))
    if [[ -f "$old/$relative" ]] && cmp -s "$old/$relative" "$file"; then continue; fi
    if [[ -f "$old/$relative" ]]; then
      bsdiff "$old/$relative" "$file" "$work/patch"
      bsd=$(( bsd + $(size_of "$work/patch") ))
      zstd -q -f -19 --long=31 --patch-from="$old/$relative" "$file" -o "$work/zpatch"
      zpatch=$(( zpatch + $(size_of "$work/zpatch") ))
    else
      bsd=$(( bsd + $(size_of "$work/whole") ))
      zpatch=$(( zpatch + $(size_of "$work/whole") ))
    fi
  done < <(find "$new" -type f -print0)
  echo "$bsd $zpatch $whole"
}

# What the bootstrapper's rule fetches, from the documents of the tree: the
# channel file and the cheapest form of the manifest it can use (a delta from
# the installed release's manifest, the compressed form, the plain document),
# and the method each changed file of 4 KiB or more takes.
fetched() {  # tree old_version new_version -> "update install update_documents install_documents methods"
  python3 - "$1" "$2" "$3" <<'PY'
import base64, json, os, sys
tree, old_version, new_version = sys.argv[1:4]
def payload(path):
    return json.loads(base64.b64decode(json.load(open(path))["payload"]))
def manifest_path(version):
    return os.path.join(tree, "manifests", version + "-win-x86_64.json")
def entries(manifest):
    files = list(manifest["files"])
    for component in manifest.get("components", {}).values():
        files += component["files"]
    return files
def chunks(entry):
    if entry["size"] == 0:
        return []
    if "chunks" in entry:
        return [(c["sha256"], c.get("zstd", {}).get("size", c["size"])) for c in entry["chunks"]]
    return [(entry["sha256"], entry.get("zstd", {}).get("size", entry["size"]))]
old, new = payload(manifest_path(old_version)), payload(manifest_path(new_version))
channel_path = os.path.join(tree, "releases", "bench.json")
reference = json.loads(base64.b64decode(json.load(open(channel_path))["payload"]))["platforms"]["win-x86_64"]
channel = os.path.getsize(channel_path)
plain_manifest = os.path.getsize(manifest_path(new_version))
compressed = reference.get("zstd", {}).get("size", plain_manifest)
delta = min([d["size"] for d in reference.get("deltas", []) if d["version"] == old_version] + [compressed])
documents = channel + delta
install_documents = channel + compressed
installed = {e["sha256"] for e in entries(old)}
old_chunks = {digest for e in entries(old) for digest, _ in chunks(e)}
update = documents
taken = []
for entry in entries(new):
    if entry["sha256"] in installed:
        continue
    plain = sum(size for digest, size in chunks(entry) if digest not in old_chunks)
    deltas = [(d["size"], d["method"]) for d in entry.get("deltas", []) if d["from"] in installed]
    size, method = min([(plain, "objects")] + deltas)
    update += size
    if size >= 4096:
        taken.append(f"{method}:{size // 1024}K")
install = install_documents + sum(dict(c for e in entries(new) for c in chunks(e)).values())
print(update, install, documents, install_documents, ",".join(taken) or "-")
PY
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
kib() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1024}'; }

printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "program" "update KiB" "bsdiff KiB" "÷ bsdiff" \
  "zstd patch KiB" "÷ zstd patch" "install KiB" "zstd -19 --long KiB" "÷ zstd" "update documents B" \
  "install documents B" "methods"
printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for (( i = 0; i < ${#pairs[@]}; i += 3 )); do
  package="${pairs[i]}" old_version="${pairs[i+1]}" new_version="${pairs[i+2]}"
  old="$(fetch "$package" "$old_version")"
  new="$(fetch "$package" "$new_version")"
  tree="$work/tree-$i"
  for version in "$old_version" "$new_version"; do
    folder="$old"; [[ "$version" == "$new_version" ]] && folder="$new"
    exe="$(cd "$folder" && find . -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2-)"
    "$publish" release --key "$work/key.key.pem" --channel bench --version "$version" \
      --app "$folder" --exe "$exe" "$tree" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  done
  read -r bsd zpatch whole < <(references "$old" "$new")
  read -r update install update_documents install_documents methods < <(fetched "$tree" "$old_version" "$new_version")
  printf '| %s %s → %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$package" "$old_version" \
    "$new_version" "$(kib "$update")" "$(kib "$bsd")" "$(ratio "$update" "$bsd")" "$(kib "$zpatch")" \
    "$(ratio "$update" "$zpatch")" "$(kib "$install")" "$(kib "$whole")" "$(ratio "$install" "$whole")" \
    "$update_documents" "$install_documents" "$methods"
done
