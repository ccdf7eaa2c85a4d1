#!/usr/bin/env bash
# Gives a sanitizer build that has no test times of its own yet (a fresh clone, as in CI)
# the plain build's: each test program's time is the sum of its suites' there, and each
# shard of a program has the program's time.
#
#     bash scripts/seed-test-costs.sh PLAIN_BUILD SANITIZER_BUILD
#
# ctest starts the costliest tests first. The sanitizer builds run each test program whole (the
# recorder's as shards), and the programs that record on the emulated instrument, the longest,
# come last in the folder order: started last, one of them would run on alone while the other
# cores idle.
set -euo pipefail
plain=$1
sanitized=$2
costs="$plain/Testing/Temporary/CTestCostData.txt"
seeded="$sanitized/Testing/Temporary/CTestCostData.txt"
[ -s "$costs" ] || exit 0
[ -s "$seeded" ] && exit 0
mkdir -p "$(dirname "$seeded")"
# "<test> <program>" from a build's suite lists.
tests_of() {
  find "$1" -name '*_suites.cmake' -exec sed -n 's|^add_test(\[==\[\([^]]*\)\]==\] \[==\[[^]]*/\([^]/]*\)\]==\].*|\1 \2|p' {} +
}
# The plain build's costs summed per program (a test there is one suite of it), then each test
# of the sanitizer build given its program's time. A program that the sanitizer build splits
# into shards is one they slow the most, so each shard gets the whole program's time and
# starts among the first. The tests that are no suite (corpus replays, the logging
# environment cases) keep their name and their time.
awk 'FILENAME == ARGV[1] { program[$1] = $2; isProgram[$2] = 1; next }
     FILENAME == ARGV[2] { if (/^---/) { nextfile } if (NF >= 3) { name = ($1 in program) ? program[$1] : $1; cost[name] += $3 } next }
     ($2 in cost) { print $1, 1, cost[$2] }
     END { for (name in cost) if (!(name in isProgram)) print name, 1, cost[name]; print "---" }' <(tests_of "$plain") "$costs" <(tests_of "$sanitized") >"$seeded"
