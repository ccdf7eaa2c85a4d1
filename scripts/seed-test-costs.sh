#!/usr/bin/env bash
# Gives a sanitizer build that has no test times of its own yet (a fresh clone, as in CI)
# the plain build's: each test program's time is the sum of its suites' there.
#
#     bash scripts/seed-test-costs.sh PLAIN_BUILD SANITIZER_BUILD
#
# ctest starts the costliest tests first. The sanitizer builds run each test program whole,
# and the programs that record on the emulated instrument, the longest, come last in the
# folder order: started last, one of them would run on alone while the other cores idle.
set -euo pipefail
plain=$1
sanitized=$2
costs="$plain/Testing/Temporary/CTestCostData.txt"
seeded="$sanitized/Testing/Temporary/CTestCostData.txt"
[ -s "$costs" ] || exit 0
[ -s "$seeded" ] && exit 0
mkdir -p "$(dirname "$seeded")"
# "<suite> <program>" from the plain build's suite lists, then the costs summed per program;
# the tests that are no suite (corpus replays, the logging environment cases) keep their name.
find "$plain" -name '*_suites.cmake' -exec sed -n 's|^add_test(\[==\[\([^]]*\)\]==\] \[==\[[^]]*/\([^]/]*\)\]==\].*|\1 \2|p' {} + |
  awk 'NR == FNR { program[$1] = $2; next }
       /^---/ { exit }
       NF >= 3 { name = ($1 in program) ? program[$1] : $1; cost[name] += $3 }
       END { for (name in cost) print name, 1, cost[name]; print "---" }' - "$costs" >"$seeded"
