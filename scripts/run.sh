#!/usr/bin/env bash
# Builds and runs the client. Without a configured DoH secret (settings file or
# KESTRUNE_DOH_ACCESS_KEY_SECRET) it runs against the local test world, with its
# own data folder and a browser profile that trusts the world's test CA, so that
# the user's real preferences stay untouched. Without a display it runs on a
# virtual one, saves a screenshot once the site has loaded and its live match
# plays, and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
. "$root/scripts/display.sh"
. "$root/scripts/testworld.sh"

settings_file=${KESTRUNE_SETTINGS:-${XDG_CONFIG_HOME:-$HOME/.config}/Kestrune/settings.json}
world=""
cleanup() {
  # Every step runs whatever the one before gave: a failed wait must not leave the world running.
  set +e
  if [ -n "${client_pid:-}" ]; then kill "$client_pid" 2>/dev/null; wait "$client_pid" 2>/dev/null; fi
  stop_test_world
  stop_virtual_display
  return 0
}
trap cleanup EXIT

if [ -z "${KESTRUNE_DOH_ACCESS_KEY_SECRET:-}" ] && ! grep -q '"dohAccessKeySecret"' "$settings_file" 2>/dev/null; then
  world=$(mktemp -d /tmp/kestrune-world.XXXXXX)
  start_test_world "$world"
  echo "no DoH service configured: using the local test world ($world)"
  export KESTRUNE_SETTINGS="$world/settings.json" LOCALAPPDATA="$world/data" HOME="$world/home"
fi

if [ -n "${DISPLAY:-}" ]; then
  "$root/build/src/kestrune" "$@"
  exit
fi

start_virtual_display
shots=${world:-$(mktemp -d /tmp/kestrune-run.XXXXXX)}
"$root/build/src/kestrune" "$@" >"$shots/client.log" 2>&1 &
client_pid=$!
echo "no display: running on a virtual one ($DISPLAY)"
for _ in $(seq 300); do
  grep -q '\[doh-webview\] loadStop: https://' "$shots/client.log" && break
  sleep 0.1
done
# The front page's live match needs a moment to show its first seconds.
sleep 4
import -window root "$shots/screenshot.png"
grep -E '^\[(kiv|alidns|doh-webview)\]' "$shots/client.log" | grep -v 'js:' || true
echo "screenshot: $shots/screenshot.png"
echo "log: ${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Kestrune/kiv.log"
