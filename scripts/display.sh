# Sourced by the run and test commands: without an X display, start a virtual
# one (Xvfb) with a window manager (openbox) and stop both on exit.
start_virtual_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local number
  for number in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
  done
  Xvfb ":$number" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  virtual_display_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  export DISPLAY=":$number"
  openbox >/dev/null 2>&1 &
  window_manager_pid=$!
  started_virtual_display=1
  # A window mapped before openbox has taken the screen may never be exposed.
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  echo "openbox did not take the display $DISPLAY" >&2
}

stop_virtual_display() {
  [ -n "${started_virtual_display:-}" ] || return 0
  kill "${window_manager_pid}" "${virtual_display_pid}" 2>/dev/null || true
}
