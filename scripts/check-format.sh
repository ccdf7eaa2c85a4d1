#!/usr/bin/env bash
# Fails when C++ files differ from .clang-format, naming each one.
#
#     bash scripts/check-format.sh                 every file changed since FORMAT_BASE (CI)
#     bash scripts/check-format.sh --all           every tracked C++ file
#     bash scripts/check-format.sh FILE...         the files given
#     bash scripts/check-format.sh --fix [FILE...] rewrites them in place instead of checking
#
# FORMAT_BASE defaults to the commit that formatted the whole tree; files changed since then
# (committed or not) are checked. Uses the clang-format that scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The commit that brought the whole tree to .clang-format.
base=${FORMAT_BASE:-$(git log -1 --format=%H --grep='^Format the whole tree with clang-format' 2>/dev/null || true)}

fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi

is_cpp() { [[ "$1" =~ \.(cpp|h)$ ]]; }

files=()
if [ "${1:-}" = "--all" ]; then
  while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z '*.cpp' '*.h')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  [ -n "$base" ] || base=$(git rev-list --max-parents=0 HEAD | tail -1)
  while IFS= read -r f; do
    is_cpp "$f" && [ -f "$f" ] && files+=("$f")
  done < <( { git diff --name-only "$base"; git ls-files --others --exclude-standard; } | sort -u)
fi
[ ${#files[@]} -eq 0 ] && { echo "format: no C++ files to check"; exit 0; }

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format -i
  exit 0
fi

# Each batch writes its few names at once, so that parallel batches cannot interleave.
bad=$(printf '%s\0' "${files[@]}" |
        xargs -0 -P "$(nproc)" -n 40 sh -c 'clang-format --dry-run "$@" 2>&1 |
          sed -n "s/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p" | sort -u' _ |
        sort -u)
if [ -n "$bad" ]; then
  echo "format: these files differ from .clang-format (bash scripts/check-format.sh --fix FILE...):"
  echo "$bad" | sed 's/^/  /'
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
