#!/usr/bin/env bash
# Builds the Debian package (build/kestrune_<version>_<arch>.deb) and checks it
# the way a distribution would: lintian, the desktop entry, the AppStream data.
# The last line printed is the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null

cd "$root/build"
rm -f kestrune_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
debs=(kestrune_*.deb)
deb="$root/build/${debs[0]}"

unpacked=$(mktemp -d /tmp/kestrune-package.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
if dpkg-deb -c "$deb" | grep -i testworld; then
  echo "the package holds the test world" >&2
  exit 1
fi

echo "== lintian"
# lintian warns about running as root, which is what CI does.
lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "== desktop-file-validate"
desktop-file-validate "$unpacked/usr/share/applications/net.kestrune.kestrune.desktop"
echo "== appstreamcli validate"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/net.kestrune.kestrune.metainfo.xml"
appstreamcli validate-tree --no-net "$unpacked"
echo "== contents"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
dpkg-deb -c "$deb" | awk '{print $6}'
echo "$deb"
