#!/usr/bin/env bash
# The client's memory while a live match plays: the client runs on the local
# test world (whose front page plays the match, its CDN known only through DoH,
# every byte of the stream through the client's connect proxy) for MINUTES, and
# its resident set is printed each minute; the last line compares the end with
# the first minute. Chromium's own processes are not the client's and are not counted.
#
# Usage: bench/live_memory_bench.sh [MINUTES]   (default 30; builds first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
if ! built=$("$root/scripts/build.sh" 2>&1); then
  tail -n 30 <<<"$built" >&2
  exit 1
fi
. "$root/scripts/display.sh"
. "$root/scripts/testworld.sh"

scratch=$(mktemp -d /tmp/kestrune-memory-bench.XXXXXX)
cleanup() {
  set +e
  [ -n "${client_pid:-}" ] && kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  stop_test_world
  stop_virtual_display
  rm -rf "$scratch"
}
trap cleanup EXIT

start_test_world "$scratch" >/dev/null
start_virtual_display
KESTRUNE_SETTINGS="$scratch/settings.json" LOCALAPPDATA="$scratch/data" HOME="$scratch/home" \
  "$root/build/src/kestrune" >"$scratch/client.log" 2>&1 &
client_pid=$!

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$client_pid/status"; }
# The CDN's encoders: one runs while a viewer takes its stream.
streams() { pgrep -c -P "$world_pid" ffmpeg || true; }

first=""
for minute in $(seq "$minutes"); do
  sleep 60
  kill -0 "$client_pid" 2>/dev/null || { echo "the client ended" >&2; tail -n 20 "$scratch/client.log" >&2; exit 1; }
  rss=$(rss_kb)
  [ -n "$first" ] || first=$rss
  echo "minute $minute: client RSS $((rss / 1024)) MB ($rss kB), streams playing: $(streams)"
done
echo "RSS at $minutes min - RSS at 1 min: $(((rss - first) / 1024)) MB ($((rss - first)) kB; goal <= 5 MB)"
