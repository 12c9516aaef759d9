#!/usr/bin/env bash
# Builds everything, checks the sources' layout and that no include runs up the
# layers, runs every test (under a virtual display when there is none), fuzzes
# each parser for a few seconds, then builds the Debian package and checks that
# it installs and runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
"$root/scripts/format.sh"
"$root/scripts/check-layers.sh"
. "$root/scripts/display.sh"
start_virtual_display
trap stop_virtual_display EXIT
cd "$root/build"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
"$root/scripts/fuzz.sh" 5
"$root/scripts/package-check.sh"
