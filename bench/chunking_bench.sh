#!/usr/bin/env bash
# Measures what an update costs with content-defined chunking at several chunk
# sizes: two consecutive releases of a real Windows program (esbuild's
# win32-x64 package from npm) are published into fresh trees with
# ulvenor-publish, and the bytes of the objects the second release adds (what
# an install of the first one would fetch) are set beside the full size and a
# bsdiff patch, the practical lower bound.
#
# usage: bench/chunking_bench.sh [PUBLISH_BINARY] [OLD_VERSION] [NEW_VERSION] [NPM_PACKAGE]
# Needs npm (registry access), tar and bsdiff (Debian's "bsdiff" package).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
publish="${1:-$here/build/release/tools/ulvenor-publish}"
old_version="${2:-0.28.1}"
new_version="${3:-0.28.2}"
package="${4:-@esbuild/win32-x64}"
# average chunk sizes to try; minimum is a quarter, maximum four times the average
averages=(16K 32K 64K 128K 256K 1M)

for tool in npm tar bsdiff "$publish"; do
  command -v "$tool" >/dev/null || { echo "chunking_bench: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fetch() {  # version -> $work/v<version>/package
  mkdir -p "$work/v$1"
  (cd "$work/v$1" && npm pack --silent "$package@$1" >/dev/null && tar -xzf ./*.tgz)
}
fetch "$old_version"
fetch "$new_version"

"$publish" keygen --out "$work/bench-key" >/dev/null

bytes_of_objects() {  # tree -> total bytes under objects/
  find "$1/objects" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'
}
count_objects() { find "$1/objects" -type f 2>/dev/null | wc -l; }
kib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1024}'; }

to_bytes() {
  case "$1" in
    *K) echo $(( ${1%K} * 1024 )) ;;
    *M) echo $(( ${1%M} * 1048576 )) ;;
    *) echo "$1" ;;
  esac
}

publish_release() {  # tree version folder avg
  local average; average="$(to_bytes "$4")"
  # the launch executable: the largest file of the package
  local exe; exe="$(cd "$3" && find . -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2-)"
  "$publish" release --key "$work/bench-key.key.pem" --channel bench --version "$2" \
    --app "$3" --exe "$exe" \
    --min-chunk $(( average / 4 )) --avg-chunk "$average" --max-chunk $(( average * 4 )) \
    "$1" >/dev/null 2>&1
}

new_dir="$work/v$new_version/package"
old_dir="$work/v$old_version/package"
full=$(find "$new_dir" -type f -printf '%s\n' | awk '{s += $1} END {print s}')

# bsdiff per changed file; unchanged files cost nothing, new files cost their size.
patch_total=0
while IFS= read -r -d '' file; do
  relative="${file#"$new_dir"/}"
  if [[ -f "$old_dir/$relative" ]] && cmp -s "$old_dir/$relative" "$file"; then continue; fi
  if [[ -f "$old_dir/$relative" ]]; then
    bsdiff "$old_dir/$relative" "$file" "$work/patch"
    patch_total=$(( patch_total + $(stat -c %s "$work/patch") ))
  else
    patch_total=$(( patch_total + $(stat -c %s "$file") ))
  fi
done < <(find "$new_dir" -type f -print0)

echo "$package $old_version -> $new_version"
printf '%-22s %12s %9s %10s\n' "method" "update KiB" "of full" "new/all objects"
printf '%-22s %12s %8s%% %10s\n' "full download" "$(kib "$full")" 100 "-"
for average in "${averages[@]}"; do
  tree="$work/tree-$average"
  publish_release "$tree" "$old_version" "$old_dir" "$average"
  before_bytes=$(bytes_of_objects "$tree"); before_count=$(count_objects "$tree")
  publish_release "$tree" "$new_version" "$new_dir" "$average"
  added=$(( $(bytes_of_objects "$tree") - before_bytes ))
  added_count=$(( $(count_objects "$tree") - before_count ))
  # the objects of the new release alone, for the request count of a fresh install
  publish_release "$work/alone-$average" "$new_version" "$new_dir" "$average"
  printf '%-22s %12s %8s%% %10s\n' "chunks avg $average" "$(kib "$added")" \
    "$(awk -v a="$added" -v f="$full" 'BEGIN {printf "%.1f", 100 * a / f}')" \
    "$added_count/$(count_objects "$work/alone-$average")"
done
printf '%-22s %12s %8s%%\n' "bsdiff (lower bound)" "$(kib "$patch_total")" \
  "$(awk -v a="$patch_total" -v f="$full" 'BEGIN {printf "%.1f", 100 * a / f}')"
