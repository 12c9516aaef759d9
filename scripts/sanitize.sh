#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs every test that needs no display (label "window" left out);
# any report fails its test. Arguments go to ctest, e.g. -R ali_dns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ ! -f "$root/build-asan/build.ninja" ]; then
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DKESTRUNE_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --build "$root/build-asan" --parallel "$(nproc)"
cd "$root/build-asan"
ctest --output-on-failure --timeout 600 -j "$(nproc)" --label-exclude window "$@"
