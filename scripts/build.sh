#!/usr/bin/env bash
# Configures and builds into build/ (or build-<sanitizer>/ when ZELKOR_SANITIZE is set,
# e.g. ZELKOR_SANITIZE=address,undefined). Prints the build folder on the last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${ZELKOR_SANITIZE:-}
dir="$root/build"
[ -n "$sanitize" ] && dir="$root/build-${sanitize//,/-}"

# Let ccache share objects between clones in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
      -DZELKOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -- -k 0 >&2
echo "$dir"
