#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format-19 and .clang-format.
#   scripts/format.sh           rewrites the files that drift
#   scripts/format.sh --check   changes nothing; lists the drift and fails if there is any
# Files are the tracked ones plus new files git does not ignore, so build trees are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format-19}
list_files() {
  git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc' \
    | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done
}

if [ "$mode" = check ]; then
  list_files | xargs -0 -r "$clang_format" --dry-run -Werror
  echo "clang-format: no drift"
else
  list_files | xargs -0 -r "$clang_format" -i
fi
