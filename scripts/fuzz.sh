#!/usr/bin/env bash
# Runs one fuzz target with clang's libFuzzer under AddressSanitizer and UBSan:
#
#     bash scripts/fuzz.sh TARGET [SECONDS]    (SECONDS defaults to 60)
#     bash scripts/fuzz.sh --list              (the targets there are)
#     bash scripts/fuzz.sh --build             (builds every target, e.g. before runs side by side)
#
# Runs side by side configure and build one at a time (a lock in build-fuzz/), then fuzz at once.
#
# Builds into build-fuzz/ with clang 15 (Debian 12's clang-15, installed through
# scripts/setup.sh --clang when missing; the normal build does not need it). CLANG_CXX=...
# picks another clang at one's own risk: clang 14 lacks what the standard library's
# std::source_location needs, and from clang 19 on RapidJSON's header no longer compiles.
# The target starts from its corpus (fuzz/corpus/<Name>/ beside its code) and writes what it
# learns to build-fuzz/corpus/TARGET/. A crash is saved under build-fuzz/crashes/TARGET/: once
# mended, copy the input into the target's corpus folder, where every g++ build replays it as
# the ctest test TARGET_corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-fuzz"

find_clang() {
  if [ -n "${CLANG_CXX:-}" ]; then
    echo "$CLANG_CXX"
    return
  fi
  if ! command -v clang++-15 >/dev/null; then
    echo "scripts/fuzz.sh: installing clang 15" >&2
    bash "$root/scripts/setup.sh" --clang >&2
  fi
  echo clang++-15
}

# Runs started side by side share build-fuzz/: each configures and builds in turn, holding
# this lock, and only the fuzzing itself runs beside the others.
lock_build() {
  mkdir -p "$dir"
  exec 9>"$dir/.fuzz-build.lock"
  flock 9
}
unlock_build() {
  flock -u 9
  exec 9>&-
}

configure() {
  local cxx
  cxx=$(find_clang)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
        -DZELKOR_FUZZ=ON -DZELKOR_SANITIZE=address,undefined -DZELKOR_BUILD_TESTS=OFF \
        -DZELKOR_BUILD_BENCHMARKS=OFF -DZELKOR_PRECOMPILED_HEADERS=OFF >/dev/null
}

if [ "${1:-}" = "--list" ]; then
  lock_build
  configure
  cut -d' ' -f1 "$dir/zelkor_fuzz_targets.txt"
  exit 0
fi
if [ "${1:-}" = "--build" ]; then
  lock_build
  configure
  cmake --build "$dir" -j "${ZELKOR_BUILD_JOBS:-2}"
  exit 0
fi
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/fuzz.sh TARGET [SECONDS] | --list | --build" >&2
  exit 2
fi
target=$1
seconds=${2:-60}

lock_build
configure
corpus=$(awk -v t="$target" '$1 == t {print $2; exit}' "$dir/zelkor_fuzz_targets.txt")
if [ -z "$corpus" ]; then
  echo "scripts/fuzz.sh: no fuzz target '$target'; these exist:" >&2
  cut -d' ' -f1 "$dir/zelkor_fuzz_targets.txt" >&2
  exit 2
fi
if [ ! -d "$corpus" ]; then
  echo "scripts/fuzz.sh: the corpus folder of '$target' is missing: $corpus" >&2
  exit 2
fi
cmake --build "$dir" --target "$target" -j "${ZELKOR_BUILD_JOBS:-2}" >&2
unlock_build
program=$(find "$dir" -type f -name "$target" -perm -u+x | head -n 1)

work="$dir/corpus/$target"
crashes="$dir/crashes/$target"
mkdir -p "$work" "$crashes"
# halt_on_error: a UBSan finding is a crash like any other.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/fuzz-ubsan.supp}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
exec "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
     -artifact_prefix="$crashes/" "$work" "$corpus"
