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
# A copy without git metadata: the source folders only.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc' \
      | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done
  else
    find src tools tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) \
      -print0 2>/dev/null
  fi
}

if [ "$mode" = check ]; then
  list_files | xargs -0 -r "$clang_format" --dry-run -Werror
  echo "clang-format: no drift"
else
  list_files | xargs -0 -r "$clang_format" -i
fi
