#!/usr/bin/env bash
# `start STATE`: when ctest runs without a display, start Xvfb and openbox and
# write the display's name and their process ids to STATE, where the window
# tests look for it. `stop STATE`: stop what `start` started.
set -uo pipefail
action=$1 state=$2

if [ "$action" = stop ]; then
  [ -f "$state" ] || exit 0
  read -r _ pids < "$state"
  kill $pids 2>/dev/null
  rm -f "$state"
  exit 0
fi

rm -f "$state"
if [ -n "${DISPLAY:-}" ]; then echo "using the display $DISPLAY"; exit 0; fi
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed: the window tests will be skipped (scripts/install-deps.sh installs it)"
  exit 0
fi
for number in $(seq 130 160); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
done
# Every stream closed: ctest waits for whatever holds the test's output open.
Xvfb ":$number" -screen 0 1600x1000x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$number" ] || { echo "Xvfb did not start on :$number"; kill $server 2>/dev/null; exit 1; }
DISPLAY=":$number" openbox </dev/null >/dev/null 2>&1 &
manager=$!
# A window mapped before openbox has taken the screen may never be exposed:
# the tests start once it names its check window on the root.
managed() { DISPLAY=":$number" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
for _ in $(seq 50); do
  managed && break
  sleep 0.1
done
if ! managed; then
  echo "openbox did not take the display :$number"
  kill $manager $server 2>/dev/null
  exit 1
fi
echo ":$number $server $manager" > "$state"
echo "started Xvfb and openbox on :$number"
