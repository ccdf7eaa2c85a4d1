#!/usr/bin/env bash
# Checks that clang 15, the fuzz build's compiler, accepts every source file: the libraries,
# the programs, the tests, the benchmarks and the fuzz targets, compiled as the build compiles
# them (thirty-two files to a unit, the third-party headers precompiled), syntax only. g++ accepts
# a few constructs that clang refuses (a using-enum of an alias, for one); this finds them
# in a few minutes, where the fuzz build would take far longer. Warnings are left to g++.
#
#     bash scripts/check-clang.sh            every unit
#     bash scripts/check-clang.sh _bench.dir  only the units whose path holds the text (CI: the
#                                            benchmarks, as the sanitizer builds compile the
#                                            rest with clang)
#
# Configures build-clang/ with clang 15 (installed through scripts/setup.sh --clang when
# missing) and runs ZELKOR_BUILD_JOBS (default: the number of cores) checks side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-clang"
cxx=${CLANG_CXX:-clang++-15}
if ! command -v "$cxx" >/dev/null; then
  echo "scripts/check-clang.sh: installing clang 15" >&2
  bash "$root/scripts/setup.sh" --clang >&2
fi
jobs=${ZELKOR_BUILD_JOBS:-$(nproc)}

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
      -DZELKOR_BUILD_TESTS=ON -DZELKOR_BUILD_BENCHMARKS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Every compile command but those making the precompiled headers, JSON escapes undone.
sed -n 's/^  "command": "\(.*\)",$/\1/p' "$dir/compile_commands.json" | sed 's/\\\(.\)/\1/g' |
  grep -v -- '-emit-pch' | grep -F -- "${1:-}" >"$dir/clang-check-commands.txt"
count=$(wc -l <"$dir/clang-check-commands.txt")
# The precompiled headers first, those the units read.
pch=$(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.pch\): .*/\1/p' |
  grep -F -f <(grep -o 'zelkor_pch_[a-z]*\.dir' "$dir/clang-check-commands.txt" | sort -u) || true)
# shellcheck disable=SC2086
[ -z "$pch" ] || ninja -C "$dir" -j "$jobs" $pch >/dev/null
cd "$dir"
# Each command's diagnostics are printed whole, with the unit it belongs to.
# shellcheck disable=SC2016 # the inner shell expands them
if ! tr '\n' '\0' <clang-check-commands.txt |
  xargs -0 -P "$jobs" -n 1 sh -c 'out=$(eval "$1 -fsyntax-only -w" 2>&1) ||
    { printf "%s\nclang refuses %s\n" "$out" "${1##* }" >&2; exit 1; }' sh; then
  echo "scripts/check-clang.sh: clang 15 refuses the units above" >&2
  exit 1
fi
echo "clang 15 accepts all $count units"
