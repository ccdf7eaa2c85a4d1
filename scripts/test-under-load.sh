#!/usr/bin/env bash
# Runs every test suite that ctest lists, several copies of each at once, pinned to two cores,
# beside load that shares the machine's memory and disks: compiles of the tree without the
# compiler cache, memory streaming, a large file written, read back and hashed, and more
# copies of the suites. The load grows until the machine's load average reaches a target and
# is held there: workers are added while it is below, stopped while it is above, as the tests
# and the machine's other users come and go. A test that waits for a time slot instead of for
# the condition it checks fails here; a busy loop alone does not find those, memory and I/O
# stalls do.
#
#     bash scripts/test-under-load.sh [options] [-- ctest selection, e.g. -R Program -E Bench]
#
#   --build DIR        the build whose tests run (default build/; build it first)
#   --copies N         copies of each suite started together (default 3)
#   --rounds N         rounds, each a fresh pass over every suite (default 3)
#   --jobs N           test processes running at once (default 8)
#   --test-cpus LIST   the cores the tests are pinned to (default 0,1)
#   --load-cpus LIST   the cores of the load (default every core but the test cores; every
#                      core when the tests have them all)
#   --target-load N    the load average to reach and hold (default 4.5 a core: 36 on eight
#                      cores); 0: the fixed load alone
#   --max-workers N    workers added for the target at most (default 4 a core)
#   --min-free-mb N    no worker is added while less memory is available, the newest is
#                      stopped below half of it (default 4096)
#   --warm-up S        the longest wait before the first round for the load average to come
#                      within 15 % of the target (default 300)
#   --build-jobs N     compile jobs of the fixed load's build (default 2)
#   --memory-jobs N    fixed memory-bandwidth loops (default 1)
#   --io-jobs N        fixed write / read back / hash loops (default 1)
#   --scratch DIR      the load's build folder and files (default a temporary folder, removed)
#   --load-only        start the load and keep it up until interrupted (to run a test by hand
#                      beside it: taskset -c 0,1 build/.../x_tests --gtest_filter=...)
#
# The workers added for the target take turns: a compile of one file of the tree, a copy of a
# suite (chosen at random, on the load cores), a memory loop, another compile, a file loop,
# another suite (at most 3 file loops and one memory loop a core). The load is judged by the
# runnable and waiting (disk) tasks, sampled every 2 s and averaged over 16 s, which the load
# average follows within a minute; its decisions go to the log (KEEP_SCRATCH=1 keeps it).
#
# Each round prints its time, the load average seen (sampled every 5 s), the load's workers,
# every failure with the tail of its output, and the slowest suites against their ctest
# time-out (one past half of it is flagged). Exit code 1 when any round had a failure or a
# suite past its time-out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cores=$(nproc)
build="$root/build"
copies=3 rounds=3 jobs=8 test_cpus=0,1 load_cpus="" build_jobs=2 memory_jobs=1 io_jobs=1 scratch="" load_only=0
target_load=$(awk -v c="$cores" 'BEGIN { print c * 4.5 }') max_workers=$((cores * 4)) min_free_mb=4096 warm_up=300
selection=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --copies) copies=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --test-cpus) test_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --target-load) target_load=$2; shift 2 ;;
    --max-workers) max_workers=$2; shift 2 ;;
    --min-free-mb) min_free_mb=$2; shift 2 ;;
    --warm-up) warm_up=$2; shift 2 ;;
    --build-jobs) build_jobs=$2; shift 2 ;;
    --memory-jobs) memory_jobs=$2; shift 2 ;;
    --io-jobs) io_jobs=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --load-only) load_only=1; shift ;;
    --) shift; selection=("$@"); break ;;
    *) echo "Unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
awk -v t="$target_load" 'BEGIN { exit !(t ~ /^[0-9]+(\.[0-9]+)?$/) }' ||
  { echo "--target-load wants a number, not '$target_load'" >&2; exit 2; }

# Every core of a list such as 0-3,6, one a line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
if [ -z "$load_cpus" ]; then
  load_cpus=$(comm -23 <(seq 0 $((cores - 1)) | sort) <(expand_cpus "$test_cpus" | sort) | sort -n | paste -sd, -)
  [ -n "$load_cpus" ] || load_cpus="0-$((cores - 1))"
fi

[ -f "$build/CTestTestfile.cmake" ] || { echo "No build in $build: run scripts/build.sh first" >&2; exit 2; }
own_scratch=0
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/test-under-load.XXXXXX")
  own_scratch=1
fi
mkdir -p "$scratch"
logs="$scratch/logs"
mkdir -p "$logs"

# ---- the suites, as ctest runs them -----------------------------------------------------------
# One line a suite: name, time-out, working folder, environment, the output that passes it
# (ctest's PASS_REGULAR_EXPRESSION, which then decides alone), command; tab-separated, the lists
# inside a field separated by \x1f. ctest's JSON is read by cmake itself.
ctest --test-dir "$build" --show-only=json-v1 "${selection[@]}" >"$scratch/tests.json"
cat >"$scratch/list-tests.cmake" <<'EOF'
file(READ "${JSON}" json)
string(ASCII 31 us)
string(JSON count LENGTH "${json}" tests)
set(out "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  # One test's object, so that each look-up below parses only it.
  string(JSON test GET "${json}" tests ${i})
  string(JSON name GET "${test}" name)
  string(JSON has ERROR_VARIABLE missing GET "${test}" command)
  set(command "")
  if(NOT missing)
    string(JSON n LENGTH "${test}" command)
    math(EXPR n "${n} - 1")
    foreach(j RANGE ${n})
      string(JSON word GET "${test}" command ${j})
      string(APPEND command "${word}${us}")
    endforeach()
  endif()
  set(timeout 600)
  set(dir ".")
  set(environment "")
  set(pass "")
  string(JSON np ERROR_VARIABLE noprops LENGTH "${test}" properties)
  if(NOT noprops AND np GREATER 0)
    math(EXPR np "${np} - 1")
    foreach(j RANGE ${np})
      string(JSON key GET "${test}" properties ${j} name)
      if(key STREQUAL "TIMEOUT")
        string(JSON timeout GET "${test}" properties ${j} value)
        string(REGEX REPLACE "\\..*" "" timeout "${timeout}")
      elseif(key STREQUAL "WORKING_DIRECTORY")
        string(JSON dir GET "${test}" properties ${j} value)
      elseif(key STREQUAL "ENVIRONMENT" OR key STREQUAL "ENVIRONMENT_MODIFICATION")
        # NAME=value, or NAME=operation:value for a modification.
        set(kind "=")
        if(key STREQUAL "ENVIRONMENT_MODIFICATION")
          set(kind "~")
        endif()
        string(JSON ne LENGTH "${test}" properties ${j} value)
        math(EXPR ne "${ne} - 1")
        foreach(k RANGE ${ne})
          string(JSON e GET "${test}" properties ${j} value ${k})
          string(APPEND environment "${kind}${e}${us}")
        endforeach()
      elseif(key STREQUAL "PASS_REGULAR_EXPRESSION")
        string(JSON ne LENGTH "${test}" properties ${j} value)
        math(EXPR ne "${ne} - 1")
        foreach(k RANGE ${ne})
          string(JSON e GET "${test}" properties ${j} value ${k})
          string(APPEND pass "${e}${us}")
        endforeach()
      endif()
    endforeach()
  endif()
  # No field is empty: read would run two tabs together.
  if(environment STREQUAL "")
    set(environment "-")
  endif()
  if(command STREQUAL "")
    set(command "-")
  endif()
  if(pass STREQUAL "")
    set(pass "-")
  endif()
  string(APPEND out "${name}\t${timeout}\t${dir}\t${environment}\t${pass}\t${command}\n")
endforeach()
file(WRITE "${OUT}" "${out}")
EOF
cmake -DJSON="$scratch/tests.json" -DOUT="$scratch/tests.tsv" -P "$scratch/list-tests.cmake"

# Longest first, so that the round does not end on one long suite: by ctest's own record of
# the suites' times where it has one, after the first round by that round's times.
order_tests() {
  awk -F'\t' -v costs="$1" '
    BEGIN { while ((getline line < costs) > 0) { split(line, f, " "); if (f[1] != "---") cost[f[1]] = f[3] } }
    { print (($1 in cost) ? cost[$1] : 0) "\t" $0 }' "$scratch/tests.tsv" |
    sort -t$'\t' -k1,1gr | cut -f2- >"$scratch/ordered.tsv"
}
order_tests "$build/Testing/Temporary/CTestCostData.txt"
suites=$(wc -l <"$scratch/ordered.tsv")

# run-one.sh OUT CPUS LINE COPY runs one copy of one suite; appends "name copy exit-code seconds time-out" to the results.
cat >"$scratch/run-one.sh" <<'EOF'
#!/usr/bin/env bash
out=$1 cpus=$2 copy=$4
IFS=$'\t' read -r name timeout dir environment pass command <<<"$3"
words=() variables=() patterns=()
[ "$command" = - ] || IFS=$'\x1f' read -r -a words <<<"${command%$'\x1f'}"
[ "$environment" = - ] || IFS=$'\x1f' read -r -a variables <<<"${environment%$'\x1f'}"
[ "$pass" = - ] || IFS=$'\x1f' read -r -a patterns <<<"${pass%$'\x1f'}"
log="$out/${name//\//_}.$copy.log"
start=$EPOCHREALTIME
if [ ${#words[@]} -eq 0 ]; then
  echo "not built" >"$log"; code=127
else
  (
    # ENVIRONMENT (=NAME=value) and ENVIRONMENT_MODIFICATION (~NAME=operation:value).
    for item in "${variables[@]}"; do
      kind=${item:0:1} item=${item:1}
      variable=${item%%=*} value=${item#*=}
      if [ "$kind" = "=" ]; then export "$variable=$value"; continue; fi
      operation=${value%%:*} value=${value#*:}
      case "$operation" in
        set) export "$variable=$value" ;;
        unset) unset "$variable" ;;
        reset) ;;
        string_append) export "$variable=${!variable:-}$value" ;;
        string_prepend) export "$variable=$value${!variable:-}" ;;
        *) echo "environment modification '$operation' is not supported here"; exit 126 ;;
      esac
    done
    # timeout runs the suite in a process group of its own, whose id is this process's: the
    # clean-up stops a suite still running (an interrupted round, the load's copies) by it.
    echo "$BASHPID" >"$log.pid"
    cd "$dir" && exec taskset -c "$cpus" timeout -k 10 "$timeout" "${words[@]}"
  ) >"$log" 2>&1
  code=$?
  rm -f "$log.pid"
  if [ ${#patterns[@]} -gt 0 ] && [ "$code" != 124 ] && [ "$code" != 137 ]; then
    code=1
    for pattern in "${patterns[@]}"; do
      grep -qE -- "$pattern" "$log" && code=0
    done
  fi
fi
end=$EPOCHREALTIME
printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$copy" "$code" "$(awk "BEGIN { printf \"%.1f\", $end - $start }")" "$timeout" \
  >>"$out/results.tsv"
EOF

# ---- the load ---------------------------------------------------------------------------------
# Each worker runs in a process group of its own (set -m), so that stopping it stops its
# children. load-worker.sh KIND INDEX is one worker:
#   build   compiles the whole tree into the scratch build, again and again (the fixed load)
#   compile compiles the tree's files one after the other, each by its own compile command
#   memory  copies between two buffers far larger than any cache (1 GiB in all)
#   file    writes a 2 GiB file, reads it back past the page cache and hashes it
#   tests   runs suites chosen at random, one after the other, their results thrown away
# The compiler cache stays out of every compile.
mkdir -p "$scratch/build" "$scratch/objects"
CCACHE_DISABLE=1 cmake -S "$root" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# One compile command a line: folder, tab, command (compile_commands.json read by cmake itself).
cat >"$scratch/list-compiles.cmake" <<'EOF'
file(READ "${JSON}" json)
string(JSON count LENGTH "${json}")
set(out "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON dir GET "${json}" ${i} directory)
  string(JSON command GET "${json}" ${i} command)
  string(APPEND out "${dir}\t${command}\n")
endforeach()
file(WRITE "${OUT}" "${out}")
EOF
cmake -DJSON="$scratch/build/compile_commands.json" -DOUT="$scratch/compiles.tsv" -P "$scratch/list-compiles.cmake"

cat >"$scratch/memory-traffic.c" <<'EOF'
#include <stdlib.h>
#include <string.h>
int main(void)
{
    const size_t size = 512u << 20;  // two of them: about a capture's buffer pool
    char* a = malloc(size);
    char* b = malloc(size);
    if (!a || !b)
        return 1;
    memset(a, 1, size);
    for (unsigned char round = 0;; ++round)
    {
        memcpy(b, a, size);
        a[round] = b[size - 1 - round];
        memcpy(a, b, size);
    }
}
EOF
cc -O2 -o "$scratch/memory-traffic" "$scratch/memory-traffic.c"

cat >"$scratch/load-worker.sh" <<'EOF'
#!/usr/bin/env bash
kind=$1 index=$2 scratch=$3 build_jobs=$4 cpus=$5
export CCACHE_DISABLE=1
case "$kind" in
  build)
    while true; do
      ninja -C "$scratch/build" -j "$build_jobs" -k 0 >/dev/null || true
      ninja -C "$scratch/build" -t clean >/dev/null
    done ;;
  compile)
    mapfile -t compiles <"$scratch/compiles.tsv"
    [ ${#compiles[@]} -gt 0 ] || exit 1
    for ((k = index * 7; ; ++k)); do
      line=${compiles[k % ${#compiles[@]}]}
      command=$(sed -E "s# -o [^ ]+# -o $scratch/objects/$index.o#" <<<"${line#*$'\t'}")
      (cd "${line%%$'\t'*}" && eval "$command") >/dev/null 2>&1 || true
    done ;;
  memory)
    while true; do
      "$scratch/memory-traffic" || echo "memory traffic ended: $?"
      sleep 1
    done ;;
  file)
    while true; do
      # Written as a capture's export is, through the page cache: with a few of these the
      # dirty pages pass the kernel's limit and every process that writes waits (the tests'
      # logs too). The read past the cache writes them out first.
      dd if=/dev/zero of="$scratch/big.$index" bs=1M count=2048 status=none
      dd if="$scratch/big.$index" iflag=direct bs=4M status=none | sha256sum >/dev/null
      rm -f "$scratch/big.$index"
    done ;;
  tests)
    mapfile -t suites <"$scratch/tests.tsv"
    out="$scratch/load-tests/$index"
    mkdir -p "$out"
    while true; do
      : >"$out/results.tsv"
      bash "$scratch/run-one.sh" "$out" "$cpus" "${suites[RANDOM % ${#suites[@]}]}" 1
    done ;;
esac
EOF

start_worker() {  # KIND INDEX; the worker's process id goes to $worker
  set -m
  taskset -c "$load_cpus" bash "$scratch/load-worker.sh" "$1" "$2" "$scratch" "$build_jobs" "$load_cpus" \
    >>"$logs/load.log" 2>&1 &
  worker=$!
  set +m
}

# The tasks that make the load average: runnable ones and ones waiting for the disk.
load_now() { awk '/^procs_running/ { r = $2 } /^procs_blocked/ { b = $2 } END { print r + b - 1 }' /proc/stat; }
available_mb() { awk '/^MemAvailable/ { print int($2 / 1024) }' /proc/meminfo; }

# Holds the target: every 10 s, workers are added while the average of the last 16 s is
# under nine tenths of it (a third of the gap, 1 to 6 at once), the newest is stopped while
# it is over 115 % of it or memory runs short. The workers now running are listed in
# workers.txt (kind a line).
hold_target() {
  local kinds=(compile tests memory compile file tests) turn=0 pids=() names=() samples=() tick=0
  local -A count=([compile]=0 [tests]=0 [memory]=0 [file]=0)
  local -A cap=([compile]=1000 [tests]=1000 [memory]="$cores" [file]=3)
  trap - EXIT INT
  trap 'for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done; wait; exit 0' TERM
  : >"$scratch/workers.txt"
  while true; do
    sleep 2
    samples+=("$(load_now)")
    [ ${#samples[@]} -gt 8 ] && samples=("${samples[@]:1}")
    tick=$((tick + 1))
    [ $((tick % 5)) -eq 0 ] && [ ${#samples[@]} -eq 8 ] || continue
    local average free add i kind last
    average=$(printf '%s\n' "${samples[@]}" | awk '{ s += $1 } END { printf "%.1f", s / NR }')
    free=$(available_mb)
    if { [ "$free" -lt $((min_free_mb / 2)) ] || awk -v a="$average" -v t="$target_load" 'BEGIN { exit !(a > t * 1.15) }'; } &&
       [ ${#pids[@]} -gt 0 ]; then
      last=$((${#pids[@]} - 1))
      kill -TERM -- "-${pids[last]}" 2>/dev/null || true
      wait "${pids[last]}" 2>/dev/null || true
      count[${names[last]}]=$((count[${names[last]}] - 1))
      echo "$(date +%T) load $average, $free MB free: stopped a ${names[last]} worker" >>"$logs/load.log"
      unset "pids[$last]" "names[$last]"
    elif awk -v a="$average" -v t="$target_load" 'BEGIN { exit !(a < t * 0.9) }' && [ "$free" -ge "$min_free_mb" ]; then
      add=$(awk -v a="$average" -v t="$target_load" 'BEGIN { n = int((t - a) / 3 + 0.999); print (n < 1 ? 1 : (n > 6 ? 6 : n)) }')
      for ((i = 0; i < add && ${#pids[@]} < max_workers; ++i)); do
        kind=${kinds[turn % ${#kinds[@]}]}
        turn=$((turn + 1))
        [ "${count[$kind]}" -lt "${cap[$kind]}" ] || { i=$((i - 1)); continue; }
        start_worker "$kind" "x${#pids[@]}"
        pids+=("$worker")
        names+=("$kind")
        count[$kind]=$((count[$kind] + 1))
      done
      echo "$(date +%T) load $average, $free MB free: ${#pids[@]} workers" >>"$logs/load.log"
    fi
    [ ${#names[@]} -eq 0 ] || printf '%s\n' "${names[@]}" >"$scratch/workers.txt.new"
    [ ${#names[@]} -gt 0 ] || : >"$scratch/workers.txt.new"
    mv "$scratch/workers.txt.new" "$scratch/workers.txt"
  done
}

load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
cleanup() {
  stop_load
  local file
  while IFS= read -r file; do
    kill -TERM -- "-$(cat "$file")" 2>/dev/null || true
  done < <(find "$scratch/logs" "$scratch/load-tests" -name '*.log.pid' 2>/dev/null)
  rm -f "$scratch"/big.*
  [ "$own_scratch" = 1 ] && [ -z "${KEEP_SCRATCH:-}" ] && rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$build_jobs" -gt 0 ]; then start_worker build 0; load_pids+=("$worker"); fi
for ((i = 0; i < memory_jobs; ++i)); do start_worker memory "m$i"; load_pids+=("$worker"); done
for ((i = 0; i < io_jobs; ++i)); do start_worker file "f$i"; load_pids+=("$worker"); done
if awk -v t="$target_load" 'BEGIN { exit !(t > 0) }'; then
  set -m
  hold_target 2>>"$logs/load.log" &
  load_pids+=($!)
  set +m
fi

# The workers now added for the target, by kind ("none" without any).
added_workers() {
  sort "$scratch/workers.txt" 2>/dev/null | uniq -c | awk '{ printf "%s%d %s", (NR > 1 ? ", " : ""), $1, $2 } END { if (NR == 0) printf "none" }'
}

fixed="$build_jobs compile jobs, $memory_jobs memory, $io_jobs file"
if [ "$load_only" = 1 ]; then
  echo "Load on cores $load_cpus ($fixed; target load average $target_load); interrupt to stop it"
  while true; do
    sleep 30
    echo "$(date +%T) load average $(cut -d' ' -f1 /proc/loadavg), added workers: $(added_workers)"
  done
fi

echo "Suites: $suites, $copies copies each, $jobs at once on cores $test_cpus; load on cores $load_cpus" \
     "($fixed; target load average $target_load); scratch $scratch"
# The first round starts once the load average is near the target (or after the warm-up).
waited=0
while [ "$waited" -lt "$warm_up" ] &&
      ! awk -v t="$target_load" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN { exit !(l >= t * 0.85) }'; do
  sleep 5
  waited=$((waited + 5))
done
[ "$waited" -ge 20 ] || sleep $((20 - waited))
echo "Load average $(cut -d' ' -f1 /proc/loadavg) after ${waited} s; added workers: $(added_workers)"

status=0
for ((round = 1; round <= rounds; ++round)); do
  out="$logs/round$round"
  mkdir -p "$out"
  : >"$out/results.tsv"
  ( while true; do cut -d' ' -f1 /proc/loadavg >>"$out/load.txt"; sleep 5; done ) &
  sampler=$!
  began=$(date +%s)
  while IFS= read -r line; do
    for ((copy = 1; copy <= copies; ++copy)); do
      printf '%s\0%s\0' "$line" "$copy"
    done
  done <"$scratch/ordered.tsv" |
    xargs -0 -n 2 -P "$jobs" bash "$scratch/run-one.sh" "$out" "$test_cpus" >/dev/null 2>&1 || true
  seconds=$(( $(date +%s) - began ))
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true

  runs=$(wc -l <"$out/results.tsv")
  failed=$(awk -F'\t' '$3 != 0' "$out/results.tsv" | wc -l)
  load=$(awk '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 } END {
                printf "%.1f (%.1f-%.1f)", s / NR, lo, hi }' "$out/load.txt")
  printf 'Round %d: %dm%02ds, %d runs, %d failed, load average %s; added workers at the end: %s\n' \
         "$round" $((seconds / 60)) $((seconds % 60)) "$runs" "$failed" "$load" "$(added_workers)"
  [ "$runs" -eq $((suites * copies)) ] || { echo "  only $runs of $((suites * copies)) runs reported"; status=1; }
  awk -F'\t' '$3 != 0 { printf "  FAILED %s (copy %s): exit %s after %s s (time-out %s s)\n", $1, $2, $3, $4, $5 }' \
      "$out/results.tsv"
  while IFS=$'\t' read -r name copy code secs limit; do
    log="$out/${name//\//_}.$copy.log"
    { grep -E '^\[  FAILED  \]|Failure|Expected|Which is|error' "$log" || true; } | head -n 12 | sed 's/^/      /'
    tail -n 3 "$log" | sed 's/^/      | /' || true
  done < <(awk -F'\t' '$3 != 0' "$out/results.tsv")
  echo "  Slowest suites (seconds, of the time-out):"
  sort -t$'\t' -k4,4gr "$out/results.tsv" | awk -F'\t' '!seen[$1]++ && shown++ < 8 {
    printf "    %7.1f of %4d  %s%s\n", $4, $5, $1, ($4 > $5 / 2 ? "  <- past half its time-out" : "") }'
  sort -t$'\t' -k4,4gr "$out/results.tsv" | awk -F'\t' '!seen[$1]++ { print $1, 0, $4 }' >"$scratch/costs.txt"
  order_tests "$scratch/costs.txt"
  if [ "$failed" -gt 0 ] || awk -F'\t' '$4 > $5 / 2 { bad = 1 } END { exit !bad }' "$out/results.tsv"; then
    status=1
  fi
done
[ "$own_scratch" = 1 ] && [ -n "${KEEP_SCRATCH:-}" ] && echo "Logs kept in $logs"
exit $status
