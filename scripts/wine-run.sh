#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's quiet settings.
# WINEPREFIX comes from the caller (scripts/wine-env.sh makes one per run).
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
