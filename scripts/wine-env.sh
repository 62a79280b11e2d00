# Sourced by shell scripts that run Windows programs under Wine:
#
#   . scripts/wine-env.sh
#   trap ulvenor_wine_cleanup EXIT
#   wine build/win/ulvenor.exe --status
#
# Exports WINEPREFIX (a fresh prefix per run under /tmp, or $ULVENOR_WINEPREFIX
# to reuse one), WINEDEBUG, WINEDLLOVERRIDES, WINEARCH and, when there is no
# display, DISPLAY of a private Xvfb. Trusts the end-to-end test CA first
# (scripts/test-ca.sh; ULVENOR_E2E_CA_DIR names its directory), because a
# prefix only trusts the CAs the system trusted when the prefix was created.
# Creates the prefix once and keeps a wineserver alive so later starts are
# fast. ulvenor_wine_cleanup stops that server (and every Windows process of
# the prefix), the Xvfb, and removes a prefix made here.

_ulvenor_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64

ULVENOR_E2E_CA_DIR="$("$_ulvenor_repo/scripts/test-ca.sh")" || return 1
export ULVENOR_E2E_CA_DIR

_ulvenor_wine_owned=
if [ -n "${ULVENOR_WINEPREFIX:-}" ]; then
  export WINEPREFIX="$ULVENOR_WINEPREFIX"
else
  WINEPREFIX="$(mktemp -d /tmp/ulvenor-wine.XXXXXX)" || return 1
  export WINEPREFIX
  _ulvenor_wine_owned=1
fi

_ulvenor_xvfb_pid=
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  _ulvenor_display_file="$(mktemp)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$_ulvenor_display_file" >/dev/null 2>&1 &
  _ulvenor_xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$_ulvenor_display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$_ulvenor_display_file")"
  rm -f "$_ulvenor_display_file"
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || return 1
  wineserver -w  # let the first-start programs finish
fi
wineserver -p  # detaches; lives until ulvenor_wine_cleanup
# One throw-away start brings up Wine's services and desktop now, so the first
# real program does not race them (its output goes nowhere a caller waits on).
wine cmd /c exit >/dev/null 2>&1 </dev/null || true

ulvenor_wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$_ulvenor_xvfb_pid" ]; then
    kill "$_ulvenor_xvfb_pid" 2>/dev/null || true
    wait "$_ulvenor_xvfb_pid" 2>/dev/null || true
    _ulvenor_xvfb_pid=
  fi
  if [ -n "$_ulvenor_wine_owned" ]; then
    rm -rf "$WINEPREFIX"
    _ulvenor_wine_owned=
  fi
}
