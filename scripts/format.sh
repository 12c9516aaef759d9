#!/usr/bin/env bash
# Checks the C++ sources against .clang-format, or with --fix rewrites them.
# The formatter is pinned: another major version lays code out differently.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
formatter=clang-format-14
command -v "$formatter" >/dev/null || { echo "format: $formatter is not installed" >&2; exit 2; }
cd "$root"
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h')
case "${1:-}" in
  --fix) "$formatter" -i "${files[@]}" ;;
  "")
    report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1) && exit 0
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/format: differs: \1/p' <<<"$report" | sort -u >&2
    echo "format: run scripts/format.sh --fix" >&2
    exit 1 ;;
  *) echo "usage: scripts/format.sh [--fix]" >&2; exit 2 ;;
esac
