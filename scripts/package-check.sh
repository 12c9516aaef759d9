#!/usr/bin/env bash
# Builds the Debian package and checks that it installs and runs: unpacked into
# a throw-away root, its dependencies must be satisfied by what is installed, and
# its own client must show the test world's site (screenshot in build/package-check/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/display.sh"
. "$root/scripts/testworld.sh"

scratch=$(mktemp -d /tmp/kestrune-package-check.XXXXXX)
cleanup() {
  set +e
  if [ -n "${client_pid:-}" ]; then kill "$client_pid" 2>/dev/null; wait "$client_pid" 2>/dev/null; fi
  stop_test_world
  stop_virtual_display
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
fail() { echo "package check FAILED: $*" >&2; exit 1; }

"$root/scripts/package.sh" | tee "$scratch/package.log"
deb=$(tail -n 1 "$scratch/package.log")
version=$(dpkg-deb -f "$deb" Version)

echo "== dependencies"
# Each entry is a list of alternatives; one installed alternative of the right version satisfies it.
satisfied() {
  local alternative name op wanted installed
  IFS='|' read -ra alternatives <<<"$1"
  for alternative in "${alternatives[@]}"; do
    read -r name op wanted <<<"$(sed -E 's/[()]//g' <<<"$alternative")"
    installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null) || continue
    [ "${installed%% *}" = installed ] || continue
    [ -z "$op" ] || dpkg --compare-versions "${installed#* }" "$op" "$wanted" || continue
    return 0
  done
  return 1
}
IFS=',' read -ra depends <<<"$(dpkg-deb -f "$deb" Depends)"
for dependency in "${depends[@]}"; do
  satisfied "$dependency" || fail "unmet dependency:$dependency"
done
echo "all ${#depends[@]} dependencies installed"

echo "== unpacked"
installed_root="$scratch/root"
dpkg -x "$deb" "$installed_root"
client="$installed_root/usr/bin/kestrune"
for program in kestrune kestrune-doctor; do
  reported=$("$installed_root/usr/bin/$program" --version)
  [ "$reported" = "$program $version" ] || fail "$program --version says '$reported', the package is $version"
  echo "$reported"
done
"$installed_root/usr/bin/kestrune-doctor" --help | grep -q '^Exit status:' || fail "kestrune-doctor --help lists no exit status"

echo "== the unpacked client against the test world"
world="$scratch/world"
mkdir -p "$world/tmp"
start_test_world "$world"
start_virtual_display
shots="$root/build/package-check"
rm -rf "$shots"
mkdir -p "$shots"
# TMPDIR keeps its single-instance socket apart from any other client of this user.
HOME="$world/home" LOCALAPPDATA="$world/data" TMPDIR="$world/tmp" \
  "$client" --settings "$world/settings.json" >"$shots/client.log" 2>&1 &
client_pid=$!
loaded=""
for _ in $(seq 600); do
  grep -q '\[doh-webview\] loadStop: https://' "$shots/client.log" && { loaded=1; break; }
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$loaded" ] || { tail -n 30 "$shots/client.log" >&2; fail "the site never loaded"; }
# The page paints after it has loaded.
sleep 2
import -window root "$shots/screenshot.png"
colours=$(identify -format '%k' "$shots/screenshot.png")
[ "$colours" -gt 64 ] || fail "the screenshot is nearly blank ($colours colours): $shots/screenshot.png"
grep -m 1 '\[doh-webview\] loadStop: https://' "$shots/client.log"
# Desktops tie the window to its entry by this class.
wm_class=$(sed -n 's/^StartupWMClass=//p' "$installed_root"/usr/share/applications/*.desktop)
xdotool search --class "^$wm_class\$" >/dev/null || fail "no window of class $wm_class"
echo "window class: $wm_class"
echo "screenshot: $shots/screenshot.png ($colours colours)"
echo "package check passed: $deb"
