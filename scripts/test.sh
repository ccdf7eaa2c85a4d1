#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a full test run:
# installs what is missing, builds, and runs every test with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=$(bash "$root/scripts/build.sh" | tail -n 1)
# ZELKOR_TEST_JOBS runs that many tests at once, one per core by default.
jobs=${ZELKOR_TEST_JOBS:-$(nproc)}
# The sanitizers' run-time finds clang 15's symbolizer on the path (scripts/setup.sh --clang).
[ -n "${ZELKOR_SANITIZE:-}" ] && export PATH="/usr/lib/llvm-15/bin:$PATH"
# A sanitizer build without test times of its own starts its longest test programs first by
# the plain build's times (see scripts/seed-test-costs.sh).
[ -n "${ZELKOR_SANITIZE:-}" ] && bash "$root/scripts/seed-test-costs.sh" "$root/build" "$dir"
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" "$@"
