#!/usr/bin/env bash
# Fails when a source under src/ includes a layer it must not see: each layer
# may include only itself and the layers its build target links (src/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer of a path under src/, or of an embedded script header.
layer_of() {
  case "$1" in
    base/*) echo base ;;
    platform/ui_port.hpp | platform/web_view_port.hpp | platform/web_view_types.*) echo ports ;;
    platform/cdp/* | cdp_scripts.hpp) echo web_view ;;
    platform/qt/* | my_app/bootstrap_panel.* | my_app/browser_toolbar.* | webview2_gate_pages.*) echo ui ;;
    platform/*) echo platform ;;
    alidns/* | my_app/* | doctor/doctor.* | windows_webview_environment.* | webview2_runtime.* | \
      desktop_window.* | webview_devtools.* | page_scripts.hpp | link_scripts.hpp | \
      chat_scripts.hpp | ws_scripts.hpp | player_scripts.hpp) echo shell ;;
    cli/*) echo cli ;;
    doctor/main.cpp) echo doctor ;;
    main.cpp) echo app ;;
    *) echo unknown ;;
  esac
}

# The layers each layer may include.
declare -A allowed=(
  [base]="base"
  [platform]="base platform"
  [ports]="base platform ports"
  [shell]="base platform ports shell"
  [web_view]="base platform ports web_view"
  [ui]="base platform ports shell ui"
  [cli]="cli"
  [doctor]="base platform ports shell web_view cli doctor"
  [app]="base platform ports shell web_view ui cli app"
)

failures=0
while IFS= read -r file; do
  path=${file#src/}
  from=$(layer_of "$path")
  if [ "$from" = unknown ]; then
    echo "layers: $file belongs to no layer" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r included; do
    to=$(layer_of "$included")
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "layers: $file ($from) includes $included ($to)" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files --cached --others --exclude-standard 'src/*.cpp' 'src/*.hpp')

[ "$failures" -eq 0 ] || { echo "layers: $failures includes run the wrong way" >&2; exit 1; }
