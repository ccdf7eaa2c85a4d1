#!/usr/bin/env bash
# Fails when the README's layout table and the tree disagree: a folder that holds C++ code
# without a row of its own, or a row that names a folder that does not exist. Test support
# (test/, testing/, bench/, fuzz/ and everything below them) needs no row: the README says
# in one sentence where it lives.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first cell of every row of the table under "## Layout", without its backticks and a
# trailing slash.
rows=$(awk '/^## / { inside = ($0 == "## Layout"); next }
            inside && /^\| `[^`]+`/ { split($0, cell, "`"); sub(/\/$/, "", cell[2]); print cell[2] }' README.md |
       LC_ALL=C sort -u)

folders=$(find core devices nodes tools \( -name test -o -name testing -o -name bench -o -name fuzz \) -prune -o \
               -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -printf '%h\n' | LC_ALL=C sort -u)

missing=$(LC_ALL=C comm -23 <(printf '%s\n' "$folders") <(printf '%s\n' "$rows"))
stale=""
while IFS= read -r row; do
  [ -z "$row" ] || [ -d "$row" ] || stale+="$row"$'\n'
done <<< "$rows"

status=0
if [ -n "$missing" ]; then
  echo "Folders with code but no row in README.md's layout table:"
  printf '  %s\n' $missing
  status=1
fi
if [ -n "$stale" ]; then
  echo "Rows of README.md's layout table naming a folder that does not exist:"
  printf '  %s\n' $stale
  status=1
fi
[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$folders" | wc -l) folders with code, each with a row of the layout table"
exit "$status"
