#!/usr/bin/env bash
# Resolves the stack addresses in a log: every frame line of the form
#     #3  0x7f3a1c2b4e10 in /path/to/module+0x4e10
# gets the function, file and line that the module's debug information gives, below it.
# The program logs only addresses on paths that go on, since resolving them takes seconds.
#
#     bash scripts/symbolise-trace.sh < kez_data_recorder.log
#     bash scripts/symbolise-trace.sh LOG...
#
# Run it on the machine that wrote the log, against the same build (addr2line from binutils).
set -euo pipefail
command -v addr2line >/dev/null || { echo "addr2line (binutils) is needed" >&2; exit 1; }

frame='#[0-9]+ +0x[0-9a-f]+ in (.+)\+(0x[0-9a-f]+)$'
cat "$@" | while IFS= read -r line; do
  printf '%s\n' "$line"
  if [[ "$line" =~ $frame ]]; then
    module=${BASH_REMATCH[1]} offset=${BASH_REMATCH[2]}
    # A return address points just past its call: one byte back lands on the call itself.
    at=$(printf '0x%x' $((offset - 1)))
    if [ -r "$module" ]; then
      addr2line -f -C -i -e "$module" "$at" 2>/dev/null | paste - - | sed 's/^/      /; s/\t/ at /'
    fi
  fi
done
