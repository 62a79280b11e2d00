#!/usr/bin/env bash
# Sets up a fresh machine, builds what each step runs and runs every test:
# the layer order, native unit tests (ASan/UBSan), threaded tests under TSan,
# the Windows unit tests under Wine, a short fuzzing pass, and the end-to-end
# suite under Wine (in parallel, one worker per core). Each step prints its
# time when it ends; the last lines sum them up.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
jobs="${ULVENOR_JOBS:-2}"
# Clones of the same tree share compiled objects.
export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1

step_name=
step_started=
times=()

duration() { printf '%3d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# Prints the time of the step that is ending and keeps it for the summary.
end_step() {
  [ -n "$step_name" ] || return 0
  local spent=$((SECONDS - step_started)) outcome=${1:-}
  printf '=== %s%s: %s\n' "$step_name" "$outcome" "$(duration "$spent")" >&2
  times+=("$(duration "$spent")  $step_name$outcome")
  step_name=
}

step() {
  end_step
  step_name="$*"
  step_started=$SECONDS
  printf '\n=== %s\n' "$*" >&2
}

finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then end_step " (failed)"; else end_step; fi
  if [ "${#times[@]}" -gt 0 ]; then
    printf '\n=== time per step\n' >&2
    printf '%s\n' "${times[@]}" "$(duration "$SECONDS")  total" >&2
  fi
  if declare -F ulvenor_wine_cleanup >/dev/null; then ulvenor_wine_cleanup; fi
  exit "$status"
}
trap finish EXIT

step "setup"
bash scripts/setup.sh

step "layer order of the includes"
python3 scripts/include_graph.py

step "native build (ASan/UBSan): unit tests"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs" --target ulvenor_tests ulvenor_threaded_tests

step "native unit tests (ASan/UBSan)"
ctest --preset native -j"$jobs"

# Only the tests that start threads, labelled "threads" in tests/CMakeLists.txt.
step "TSan build: threaded tests"
cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan -j"$jobs" --target ulvenor_threaded_tests

step "threaded tests under TSan"
ctest --preset native-tsan -j"$jobs" -L threads

# The end-to-end tests publish with the optimized tool: its sanitizer build
# spends minutes compressing and diffing their larger files.
step "publishing tool, optimized"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target ulvenor-publish

step "Windows build: ulvenor.exe, unit tests, sample application"
cmake --preset win >/dev/null
cmake --build --preset win -j"$jobs" --target ulvenor ulvenor_tests ulvenor_threaded_tests ulvenor_sample

step "Windows unit tests under Wine"
# One Wine prefix for the Windows unit tests, one wineserver kept alive for them.
source scripts/wine-env.sh
(cd build/win && ctest --output-on-failure -j"$jobs")

step "fuzzing smoke pass"
bash scripts/fuzz.sh "${ULVENOR_FUZZ_SECONDS:-10}"

# Each pytest worker makes its own Wine prefix and display.
step "end-to-end tests of ulvenor.exe under Wine"
ULVENOR_PUBLISH="$repo/build/release/tools/ulvenor-publish" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n auto tests/e2e
