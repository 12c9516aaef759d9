#!/usr/bin/env bash
# Installs the Debian packages the client, its tests (clang and its runtimes for the
# fuzz targets), its package and the test world need.
# Idempotent: packages already present are left alone and nothing is downloaded.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config curl chromium libnss3-tools
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libx11-dev xvfb openbox xdotool x11-utils imagemagick fonts-noto-cjk
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
