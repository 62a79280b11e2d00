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
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err"
code=$?
cat "$out"
cat "$err" >&2
exit "$code"
