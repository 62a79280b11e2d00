#!/usr/bin/env bash
# Sets up a fresh machine, builds both presets and runs every test:
# native unit tests (ASan/UBSan), threaded tests under TSan, the Windows unit
# tests under Wine, a short fuzzing pass, and the end-to-end suite under Wine.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
jobs="${ULVENOR_JOBS:-2}"
# Clones of the same tree share compiled objects.
export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1

step() { printf '\n=== %s\n' "$*" >&2; }

step "setup"
bash scripts/setup.sh

step "native build (ASan/UBSan)"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs"
ctest --preset native -j"$jobs"

step "native build (TSan), threaded code"
cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan -j"$jobs"
ctest --preset native-tsan -j"$jobs" -R "${ULVENOR_TSAN_TESTS:-Download|Lock|MutateState|Reporter|Log|Repair|FindBroken}"

# The end-to-end tests publish with the optimized tool: its sanitizer build
# spends minutes compressing and diffing their larger files.
step "publishing tool, optimized"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target ulvenor-publish

step "Windows build"
cmake --preset win >/dev/null
cmake --build --preset win -j"$jobs"

# One Wine prefix for this run, one wineserver kept alive for all of it.
source scripts/wine-env.sh
trap ulvenor_wine_cleanup EXIT

step "Windows unit tests under Wine"
(cd build/win && ctest --output-on-failure -j"$jobs")

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing smoke pass"
  bash scripts/fuzz.sh "${ULVENOR_FUZZ_SECONDS:-10}"
fi

step "end-to-end tests of ulvenor.exe under Wine"
ULVENOR_PUBLISH="$repo/build/release/tools/ulvenor-publish" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
