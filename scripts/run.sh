#!/usr/bin/env bash
# Builds and runs the client. Without a configured DoH secret (settings file or
# KESTRUNE_DOH_ACCESS_KEY_SECRET) it runs against the local test world, with its
# own data folder so that the user's real preferences stay untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null

settings_file=${KESTRUNE_SETTINGS:-${XDG_CONFIG_HOME:-$HOME/.config}/Kestrune/settings.json}
if [ -z "${KESTRUNE_DOH_ACCESS_KEY_SECRET:-}" ] && ! grep -q '"dohAccessKeySecret"' "$settings_file" 2>/dev/null; then
  world=$(mktemp -d /tmp/kestrune-world.XXXXXX)
  if [ "$(id -u)" -ne 0 ]; then
    # The site listens on port 443 of its loopback address, as origins carry no port.
    sudo setcap cap_net_bind_service=+ep "$root/build/testworld/kestrune-testworld"
  fi
  "$root/build/testworld/kestrune-testworld" "$world" >"$world/testworld.log" 2>&1 &
  world_pid=$!
  trap 'kill $world_pid 2>/dev/null; wait $world_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -f "$world/settings.json" ] && break; sleep 0.1; done
  echo "no DoH service configured: using the local test world ($world)"
  export KESTRUNE_SETTINGS="$world/settings.json" LOCALAPPDATA="$world/data"
fi
"$root/build/src/kestrune" "$@"
