# Sourced by the run and package-check commands: start_test_world FOLDER stands
# the local test world up in FOLDER (its settings are FOLDER/settings.json) with a
# home, FOLDER/home, whose browser profile trusts the world's test CA;
# stop_test_world ends it.
start_test_world() {
  local folder=$1 server="$root/build/testworld/kestrune-testworld"
  if [ "$(id -u)" -ne 0 ]; then
    # The site listens on port 443 of its loopback address, as origins carry no port.
    sudo setcap cap_net_bind_service=+ep "$server"
  fi
  "$server" "$folder" >"$folder/testworld.log" 2>&1 &
  world_pid=$!
  for _ in $(seq 100); do
    [ -f "$folder/settings.json" ] && break
    kill -0 "$world_pid" 2>/dev/null || { cat "$folder/testworld.log" >&2; return 1; }
    sleep 0.1
  done
  mkdir -p "$folder/home/.pki/nssdb"
  certutil -d "sql:$folder/home/.pki/nssdb" -N --empty-password
  certutil -d "sql:$folder/home/.pki/nssdb" -A -t C,, -n kestrune-test-world -i "$folder/test-ca.pem"
}

stop_test_world() {
  [ -n "${world_pid:-}" ] || return 0
  kill "$world_pid" 2>/dev/null
  wait "$world_pid" 2>/dev/null
  world_pid=""
}
