#!/bin/sh
# Builds the libFuzzer targets (fuzz preset) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
# Without names it runs every target fuzz/CMakeLists.txt defines (the list
# the configure step writes to build/fuzz/fuzz/targets.txt) and builds only
# the targets it runs. New inputs go to build/fuzz/corpus/<target>; the seeds
# in fuzz/corpus stay untouched. Crashing inputs land in build/fuzz/artifacts/.
# Exits non-zero on the first target that finds something.
set -eu

seconds=${1:-600}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
targets=${*:-$(cat build/fuzz/fuzz/targets.txt)}
executables=
for target in $targets; do executables="$executables fuzz_$target"; done
# shellcheck disable=SC2086 # one word per target
cmake --build --preset fuzz -j2 --target $executables

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
mkdir -p build/fuzz/artifacts
for target in $targets; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/"$target"- "$work" fuzz/corpus/"$target"
done
