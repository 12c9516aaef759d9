#!/usr/bin/env bash
# Installs the Debian packages the client, its tests (clang and its runtimes for the
# fuzz targets, the pinned formatter), its package and the test world need, and the
# test world's player library from npm.
# Idempotent: packages already present are left alone and nothing is downloaded.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config curl chromium libnss3-tools
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl nlohmann-json3-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libx11-dev xvfb openbox xdotool x11-utils imagemagick fonts-noto-cjk
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream
  clang libclang-rt-14-dev clang-format-14
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The player library (mpegts.js) the test world's player frame plays with, as its
# lock file pins it; installed again only when that file has changed.
testworld="$(cd "$(dirname "${BASH_SOURCE[0]}")/../testworld" && pwd)"
stamp="$testworld/node_modules/.installed-lock.sha256"
lock_sum="$(sha256sum "$testworld/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$testworld/node_modules/mpegts.js/dist/mpegts.js" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "installing the test world's npm packages"
  (cd "$testworld" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
