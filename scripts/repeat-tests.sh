#!/usr/bin/env bash
# Runs one test program's selected tests many times, as several copies at once pinned to a few
# cores, optionally beside busy loops on the same cores: a race that shows once in a hundred
# runs shows here. Prints each failing copy's output tail and a count of the runs that failed.
#
#     bash scripts/repeat-tests.sh [options] PROGRAM [gtest filter]
#
#   --copies N     copies started together (default 8)
#   --repeat N     --gtest_repeat of each copy (default 40)
#   --cpus LIST    the cores the copies (and the busy loops) are pinned to (default 0,1)
#   --busy N       busy loops started on those cores beside the copies (default 2)
#
# Examples: the recorder's timed and session suites, 1,000 repeats in one copy, and 8 copies on
# 2 busy cores x 40 repeats:
#     bash scripts/repeat-tests.sh --copies 1 --repeat 1000 --busy 0 \
#         build/tools/kez/recorder/kez_recorder_tests 'TimedCapture*:DataRecorderSession*'
#     bash scripts/repeat-tests.sh build/tools/kez/recorder/kez_recorder_tests 'TimedCapture*:DataRecorderSession*'
set -euo pipefail
copies=8 repeat=40 cpus=0,1 busy=2
while [ $# -gt 0 ]; do
  case "$1" in
    --copies) copies=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [options] PROGRAM [gtest filter]" >&2; exit 2; }
program=$1
filter=${2:-*}
logs=$(mktemp -d)
loops=()
stop_loops() {
  [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2>/dev/null || true
  rm -rf "$logs"
}
trap stop_loops EXIT
for _ in $(seq "$busy"); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  loops+=($!)
done
pids=()
for copy in $(seq "$copies"); do
  taskset -c "$cpus" "$program" --gtest_filter="$filter" --gtest_repeat="$repeat" --gtest_brief=1 \
    >"$logs/$copy.log" 2>&1 &
  pids+=($!)
done
failed_copies=0
for copy in $(seq "$copies"); do
  if ! wait "${pids[$((copy - 1))]}"; then
    failed_copies=$((failed_copies + 1))
    echo "== copy $copy failed; its last lines:"
    grep -E '^\[  FAILED  \]|Failure|error' "$logs/$copy.log" | tail -20 || tail -20 "$logs/$copy.log"
  fi
done
failures=$(cat "$logs"/*.log | grep -c '^\[  FAILED  \]' || true)
echo "== $copies copies x $repeat repeats of '$filter' on cores $cpus beside $busy busy loops:" \
  "$failed_copies copies failed, $failures failed test runs"
[ "$failed_copies" -eq 0 ]
