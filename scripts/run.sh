#!/usr/bin/env bash
# Builds and runs the client. Without a configured DoH secret (settings file or
# KESTRUNE_DOH_ACCESS_KEY_SECRET) it runs against the local test world, with its
# own data folder and a browser profile that trusts the world's test CA, so that
# the user's real preferences stay untouched. Without a display it runs on a
# virtual one, saves a screenshot once the site has loaded, and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
. "$root/scripts/display.sh"

settings_file=${KESTRUNE_SETTINGS:-${XDG_CONFIG_HOME:-$HOME/.config}/Kestrune/settings.json}
world=""
cleanup() {
  # Every step runs whatever the one before gave: a failed wait must not leave the world running.
  set +e
  if [ -n "${client_pid:-}" ]; then kill "$client_pid" 2>/dev/null; wait "$client_pid" 2>/dev/null; fi
  if [ -n "${world_pid:-}" ]; then kill "$world_pid" 2>/dev/null; wait "$world_pid" 2>/dev/null; fi
  stop_virtual_display
  return 0
}
trap cleanup EXIT

if [ -z "${KESTRUNE_DOH_ACCESS_KEY_SECRET:-}" ] && ! grep -q '"dohAccessKeySecret"' "$settings_file" 2>/dev/null; then
  world=$(mktemp -d /tmp/kestrune-world.XXXXXX)
  if [ "$(id -u)" -ne 0 ]; then
    # The site listens on port 443 of its loopback address, as origins carry no port.
    sudo setcap cap_net_bind_service=+ep "$root/build/testworld/kestrune-testworld"
  fi
  "$root/build/testworld/kestrune-testworld" "$world" >"$world/testworld.log" 2>&1 &
  world_pid=$!
  for _ in $(seq 100); do
    [ -f "$world/settings.json" ] && break
    kill -0 "$world_pid" 2>/dev/null || { cat "$world/testworld.log" >&2; exit 1; }
    sleep 0.1
  done
  mkdir -p "$world/home/.pki/nssdb"
  certutil -d "sql:$world/home/.pki/nssdb" -N --empty-password
  certutil -d "sql:$world/home/.pki/nssdb" -A -t C,, -n kestrune-test-world -i "$world/test-ca.pem"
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
sleep 1
import -window root "$shots/screenshot.png"
grep -E '^\[(kiv|alidns|doh-webview)\]' "$shots/client.log" | grep -v 'js:' || true
echo "screenshot: $shots/screenshot.png"
echo "log: ${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Kestrune/kiv.log"
