#!/usr/bin/env bash
# Configures and builds into build/ (or build-<sanitizer>/ when ZELKOR_SANITIZE is set,
# e.g. ZELKOR_SANITIZE=address,undefined). Prints the build folder on the last line.
# ZELKOR_WERROR=ON turns compiler warnings into errors (the CI does). ZELKOR_DEBUG_INFO=lines
# compiles the plain build with line tables only (the CI does; a quarter less compile time).
# ZELKOR_BUILD_TARGETS (space-separated) builds only those targets and what they need.
# The sanitizer builds compile with clang 15 (installed through scripts/setup.sh --clang when
# missing; ZELKOR_SANITIZER_CXX picks another): at -O0 with AddressSanitizer and UBSan it
# compiles the tests in half the time g++ takes, and its sanitizers are the reference ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${ZELKOR_SANITIZE:-}
dir="$root/build"
[ -n "$sanitize" ] && dir="$root/build-${sanitize//,/-}"

# Let ccache share objects between clones in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

# The sanitizer builds leave the benchmarks out: they would measure the sanitizers.
benchmarks=${ZELKOR_BUILD_BENCHMARKS:-ON}
[ -n "$sanitize" ] && benchmarks=${ZELKOR_BUILD_BENCHMARKS:-OFF}

compiler=()
if [ -n "$sanitize" ]; then
  cxx=${ZELKOR_SANITIZER_CXX:-clang++-15}
  if ! command -v "$cxx" >/dev/null; then
    echo "scripts/build.sh: installing clang 15 for the sanitizer build" >&2
    bash "$root/scripts/setup.sh" --clang >&2
  fi
  compiler=(-DCMAKE_CXX_COMPILER="$cxx")
fi

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${compiler[@]}" \
      -DZELKOR_SANITIZE="$sanitize" -DZELKOR_BUILD_BENCHMARKS="$benchmarks" \
      -DZELKOR_WERROR="${ZELKOR_WERROR:-OFF}" -DZELKOR_DEBUG_INFO="${ZELKOR_DEBUG_INFO:-full}" >/dev/null
# One compile job per 1.5 GB of available memory (at most one per core): the sanitizer
# builds of the heavier tests take well over 1 GB each.
jobs=${ZELKOR_BUILD_JOBS:-}
if [ -z "$jobs" ]; then
  avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
  jobs=$(( avail_kb / 1500000 ))
  cores=$(nproc)
  [ "$jobs" -gt "$cores" ] && jobs=$cores
  [ "$jobs" -lt 1 ] && jobs=1
fi
targets=()
for t in ${ZELKOR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}" -- -k 0 >&2
echo "$dir"
