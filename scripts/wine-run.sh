#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's quiet settings and
# passes its output and exit code through. The program writes into files, not
# into the caller's pipes: Wine's own background processes (services, the
# desktop) inherit the handles of the run that started them and would keep a
# caller such as ctest waiting for the end of its pipe.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err" "$err.lost"' EXIT
# Now and then Wine loses a start: the program never runs, and the run ends at
# once with no output at all. A program that ran (every test binary prints its
# header) is never started twice; one that printed nothing is, up to twice more.
for attempt in 1 2 3; do
  wine "$@" >"$out" 2>"$err"
  code=$?
  if [ "$code" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then break; fi
  echo "wine-run.sh: start $attempt of $1 ended with code $code and no output" >>"$err.lost"
done
[ -s "$err.lost" ] && cat "$err.lost" >&2
cat "$out"
cat "$err" >&2
exit "$code"
