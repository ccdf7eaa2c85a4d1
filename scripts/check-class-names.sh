#!/usr/bin/env bash
# Fails when two files define a class of the same name in the same named namespace. Two such
# classes linked into one program break the one-definition rule silently: they share one
# typeinfo, so a dynamic_pointer_cast to one accepts the other and reads it with the wrong
# layout. Library code only: test, benchmark and fuzz programs keep their helpers apart.
# Reads classes and structs defined at namespace scope (column 0, as the project's layout
# writes them), with their namespaces; anonymous namespaces are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

definitions=$(find core devices nodes tools \( -name test -o -name bench -o -name fuzz \) -prune -o \
                   \( -name '*.h' -o -name '*.cpp' \) -print | LC_ALL=C sort | xargs awk '
  FNR == 1 { depth = 0 }
  /^namespace [A-Za-z_:]+ \{/ { stack[++depth] = $2; next }
  /^namespace \{/ { stack[++depth] = ""; next }
  /^\}[ ]*\/\/ namespace/ { if (depth > 0) depth--; next }
  /^(class|struct) [A-Za-z_][A-Za-z_0-9]*( final)?( :.*| \{.*)?$/ {
    anonymous = 0; ns = ""
    for (i = 1; i <= depth; i++) { if (stack[i] == "") anonymous = 1; ns = ns stack[i] "::" }
    if (!anonymous && depth > 0) print ns $2 "\t" FILENAME
  }')

clashes=$(printf '%s\n' "$definitions" | LC_ALL=C sort -u | awk -F'\t' '
  $1 == name { if (!shown) print previous; print; shown = 1; next }
  { name = $1; previous = $0; shown = 0 }')
if [ -n "$clashes" ]; then
  echo "Classes defined twice in one namespace (rename one, or keep one class for both users):"
  printf '%s\n' "$clashes"
  exit 1
fi
echo "$(printf '%s\n' "$definitions" | wc -l) class definitions, no name defined twice"
