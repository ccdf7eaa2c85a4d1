#!/usr/bin/env bash
# Configures every combination of the build's own options (ZELKOR_BUILD_TESTS,
# ZELKOR_BUILD_BENCHMARKS) in a scratch folder under build-options/. The project's targets
# link targets only (CMAKE_LINK_LIBRARIES_ONLY_TARGETS), so a library that one combination
# leaves out but another still links, such as test support that a benchmark uses, fails
# here when configured, in seconds, and not only at link time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for tests in ON OFF; do
  for benchmarks in ON OFF; do
    dir="$root/build-options/tests-$tests-benchmarks-$benchmarks"
    if ! log=$(cmake -S "$root" -B "$dir" -G Ninja -DZELKOR_BUILD_TESTS=$tests \
                     -DZELKOR_BUILD_BENCHMARKS=$benchmarks 2>&1); then
      printf "%s\n" "$log" >&2
      echo "scripts/check-build-options.sh: ZELKOR_BUILD_TESTS=$tests ZELKOR_BUILD_BENCHMARKS=$benchmarks does not configure" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "every combination of ZELKOR_BUILD_TESTS and ZELKOR_BUILD_BENCHMARKS configures"
exit "$status"
