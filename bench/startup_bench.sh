#!/usr/bin/env bash
# Start-up time of the client against a plain `chromium --app` on the same page
# of the local test world, side by side: rounds interleave the two (the first
# side alternates) and the medians are compared. Two cases:
#   stored: the client starts from its stored endpoint, plain Chromium from a
#           profile that has seen the site; both warm.
#   first:  the client starts from nothing and asks DoH, plain Chromium starts
#           from a fresh profile.
# Each side's time runs from its spawn to the site's first load stop: the
# client's own "loadStop" log line, and plain Chromium's load event, read from
# the page's navigation timing afterwards over a DevTools pipe that sends
# nothing while the page loads.
#
# Usage: bench/startup_bench.sh [ROUNDS]   (default 9; builds first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
if ! built=$("$root/scripts/build.sh" 2>&1); then
  tail -n 30 <<<"$built" >&2
  exit 1
fi
. "$root/scripts/display.sh"
. "$root/scripts/testworld.sh"

scratch=$(mktemp -d /tmp/kestrune-startup-bench.XXXXXX)
cleanup() {
  set +e
  exec 5>&- 6<&- 2>/dev/null
  stop_test_world
  stop_virtual_display
  rm -rf "$scratch"
}
trap cleanup EXIT

world="$scratch/world"
mkdir -p "$world/tmp"
start_test_world "$world" >/dev/null
start_virtual_display
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# One DevTools call on the pipe (fd 5 out, fd 6 in); prints the answer with the given id.
cdp() {
  local id=$1 message=$2 answer
  printf '%s\0' "$message" >&5
  while IFS= read -r -d '' answer <&6; do
    [[ $answer == *"\"id\":$id,"* || $answer == *"\"id\":$id}"* ]] && { printf '%s' "$answer"; return; }
  done
}

# Milliseconds from spawn to plain Chromium's load event, for the profile in $1.
plain_run() {
  local profile=$1 start target session answer loaded=0
  rm -f "$scratch/to" "$scratch/from"
  mkfifo "$scratch/to" "$scratch/from"
  exec 5<>"$scratch/to" 6<>"$scratch/from"
  start=$(now_ms)
  HOME="$world/home" chromium "${sandbox[@]}" --user-data-dir="$profile" --no-first-run \
    --no-default-browser-check --test-type --host-resolver-rules="$rules" \
    --app="$page" --remote-debugging-pipe 3<"$scratch/to" 4>"$scratch/from" 2>/dev/null &
  local pid=$!
  target=""
  while [ -z "$target" ]; do
    answer=$(cdp 1 '{"id":1,"method":"Target.getTargets"}')
    target=$(grep -oE '"targetId":"[^"]+","type":"page","title":"[^"]*","url":"https://[^"]*"' <<<"$answer" |
      head -n 1 | sed -E 's/"targetId":"([^"]+)".*/\1/')
    [ -n "$target" ] || sleep 0.05
  done
  answer=$(cdp 2 "{\"id\":2,\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":\"$target\",\"flatten\":true}}")
  session=$(sed -nE 's/.*"sessionId":"([^"]+)".*/\1/p' <<<"$answer")
  local probe='(() => { const n = performance.getEntriesByType(\"navigation\")[0]; return n && n.loadEventEnd > 0 ? Math.round(performance.timeOrigin + n.loadEventEnd) : 0; })()'
  while [ "$loaded" = 0 ]; do
    answer=$(cdp 3 "{\"id\":3,\"sessionId\":\"$session\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"$probe\",\"returnByValue\":true}}")
    loaded=$(sed -nE 's/.*"value":([0-9]+).*/\1/p' <<<"$answer")
    loaded=${loaded:-0}
    [ "$loaded" != 0 ] || sleep 0.05
  done
  printf '{"id":4,"method":"Browser.close"}\0' >&5
  wait "$pid" 2>/dev/null || true
  exec 5>&- 6<&-
  echo $((loaded - start))
}

# Milliseconds from spawn to the client's first load stop, for the data folder in $1.
client_run() {
  local data=$1 start stamp line
  local log="$data/Kestrune/kiv.log"
  local lines=0
  [ -f "$log" ] && lines=$(wc -l <"$log")
  start=$(now_ms)
  HOME="$world/home" LOCALAPPDATA="$data" TMPDIR="$world/tmp" \
    "$root/build/src/kestrune" --settings "$world/settings.json" >/dev/null 2>&1 &
  local pid=$!
  line=""
  for _ in $(seq 600); do
    line=$(tail -n +"$((lines + 1))" "$log" 2>/dev/null | grep -m 1 '\[doh-webview\] loadStop: https://' || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [ -n "$line" ] || { echo "the client never loaded the site" >&2; exit 1; }
  stamp=$(sed -E 's/^\[([^]]+)\].*/\1/' <<<"$line")
  echo $(( $(date -d "$stamp" +%s%N) / 1000000 - start ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs one case: $1 names it, $2 and $3 are the commands giving each side's folder.
compare() {
  local name=$1 plain_folder=$2 client_folder=$3 plain=() client=() i
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then
      plain+=("$(plain_run "$($plain_folder)")")
      client+=("$(client_run "$($client_folder)")")
    else
      client+=("$(client_run "$($client_folder)")")
      plain+=("$(plain_run "$($plain_folder)")")
    fi
    printf '  %-7s round %2d: plain %5d ms, client %5d ms\n' "$name" "$i" "${plain[-1]}" "${client[-1]}"
  done
  local p c
  p=$(printf '%s\n' "${plain[@]}" | median)
  c=$(printf '%s\n' "${client[@]}" | median)
  printf '%-7s median: plain %s ms, client %s ms, ratio %s\n' "$name" "$p" "$c" \
    "$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%.2f", c / p }')"
}

warm_profile() { echo "$scratch/plain-warm"; }
warm_data() { echo "$scratch/client-warm"; }
fresh_profile() { mktemp -d "$scratch/plain-fresh.XXXXXX"; }
fresh_data() { mktemp -d "$scratch/client-fresh.XXXXXX"; }

# One unmeasured start of each warms the profile, the stored endpoint and the disk
# cache; the client's tells the site and its address, as DoH gave them.
client_run "$(warm_data)" >/dev/null
ready=$(grep -m 1 '\[alidns\] ready https://' "$(warm_data)/Kestrune/kiv.log")
site=$(sed -E 's/.*ready (https:\/\/[^ ]+) @.*/\1/' <<<"$ready")
address=$(sed -E 's/.* @ ([0-9.]+).*/\1/' <<<"$ready")
host=${site#https://}
host=${host%%/*}
page="$site/?ref=ios"
# Every host the page reaches, written in by hand: the site, its player and chat
# hosts at its address, and the live match's CDN where the demo world puts it.
rules="MAP $host $address,MAP player.kivplay.test $address,MAP im.kivchat.test $address,MAP pull-flv.kivcdn.test 127.0.0.11"
plain_run "$(warm_profile)" >/dev/null
echo "start-up to the first load stop of $page, $rounds rounds per case"
compare stored warm_profile warm_data
# Prints the start-up lines of the last start logged in the data folder $1.
timeline() {
  awk '/^--- /{run=""} {run=run $0 "\n"} END{printf "%s", run}' "$1/Kestrune/kiv.log" |
    grep -E 'start-up|load main doc:' | sed 's/^/  /'
}
echo "the client's own timeline of its last stored start:"
timeline "$(warm_data)"
compare first fresh_profile fresh_data
echo "the client's own timeline of its last first start:"
timeline "$(ls -td "$scratch"/client-fresh.* | head -n 1)"
