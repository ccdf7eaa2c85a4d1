#!/usr/bin/env bash
# Peak memory and wall time of captures that wait on something that never comes, each beside
# its healthy twin, run as a user runs them: the record-data command on the emulated
# instrument. Prints one table row per capture (peak resident set in MB, wall seconds, and
# the ratio of its peak to its twin's) and, as the program logged them, the most the recording
# was held back for a lag between the streams ("lag s": its allowance, at least 0.1 s), and what
# waited for the host: the most of the bulk stream that waited to be decoded ("decode MB") and the
# most data that waited for the recording's processing thread ("behind s", in the data's time). A
# host too busy to decode and store the stream as fast as it comes holds what waits, in read
# buffers and messages, beside what the plan holds: a row is measured against its twin plus what
# those hold. Not run by CI: the figures depend on the machine and its load, so name the load
# (uptime) with them.
#
#   bash scripts/peak-memory.sh                # every capture below
#   ZELKOR_PEAK_ONLY=timed bash scripts/peak-memory.sh   # only the rows whose name holds "timed"
#
# Needs build/tools/kez_data_recorder/kez_data_recorder (scripts/build.sh) and /usr/bin/time.
# Writes into a temporary folder that it removes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${ZELKOR_RECORDER:-$root/build/tools/kez_data_recorder/kez_data_recorder}
only=${ZELKOR_PEAK_ONLY:-}
[ -x "$program" ] || { echo "no $program: build it first (bash scripts/build.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# analog CHANNEL [PROBE]: at Probe1x the emulated signal stays below 4 V.
analog() { echo "{\"type\": \"AnalogChannel\", \"channel\": $1, \"centerVoltage\": 0.0, \"voltageRange\": 10.0, \"probeAttenuation\": \"${2:-Probe10x}\"}"; }
cable() { echo "{\"type\": \"LogicAnalyzerChannel\", \"port\": $1, \"channel\": $2}"; }
derived() { echo "{\"type\": \"DerivedDigitalChannel\", \"channel\": $1, \"thresholdLow\": -0.5, \"thresholdHigh\": 0.5}"; }

# settings CHANNELS RATIO CAPTURE EXPORT OUT
settings() {
  echo "{\"enabledChannels\": [$1], \"logicAnalyzerSettings\": {\"threshold\": 1.2}, \"derivedDigitalSettings\": {},
        \"analogSettings\": {\"downsampleRatio\": $2}, \"captureSettings\": $3, \"outputPath\": \"$5\",
        \"exportType\": \"$4\", \"exportAnalogFormat\": \"Volts\"}"
}
timed() { echo "{\"type\": \"TimedCaptureSettings\", \"durationSec\": $1}"; }
# triggered TIMEOUT THRESHOLD [POST]: 100 samples before the trigger, POST (20000) after it
triggered() {
  echo "{\"type\": \"TriggeredCaptureSettings\", \"timeoutSec\": $1, \"minWaveforms\": 3, \"preTriggerSamples\": 100,
        \"postTriggerSamples\": ${3:-20000}, \"triggerAnalogChannel\": 0, \"thresholdVoltage\": $2,
        \"triggerType\": {\"type\": \"TriggerType_Edge\", \"edgeType\": \"Rising\"}, \"triggerHysteresis\": 0.05}"
}

declare -A peak wall
printf '%-44s %10s %8s %10s %6s %9s %8s  %s\n' capture "peak MB" "wall s" "x twin" "lag s" "decode MB" "behind s" result
# run NAME TWIN DEVICES JSON: records once; TWIN names the row it is measured against ("" for a twin).
run() {
  local name=$1 twin=$2 devices=$3 json=$4
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && return 0
  local out="$work/$name"
  mkdir -p "$out"
  local start end kb
  start=$(date +%s.%N)
  ZELKOR_USB_BACKEND=emulated ZELKOR_EMULATED_DEVICES="$devices" \
    /usr/bin/time -f %M -o "$out/peak" "$program" cli capture record-data --json --args "$json" \
    >"$out/result" 2>"$out/log" || true
  end=$(date +%s.%N)
  kb=$(tail -n 1 "$out/peak")
  peak[$name]=$((kb / 1024))
  wall[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  local ratio=-
  if [ -n "$twin" ] && [ -n "${peak[$twin]:-}" ] && [ "${peak[$twin]}" -gt 0 ]; then
    ratio=$(awk -v a="${peak[$name]}" -v b="${peak[$twin]}" 'BEGIN { printf "%.2f", a / b }')
  fi
  # The result's figures, without the notes' text, and what the recording logged of the lag and
  # of how far its storing fell behind.
  local result behind lag seconds decode
  result=$(grep -o '"recordedDurationSec":[^,]*,"successful":[a-z]*' "$out/result" | head -n 1 || true)
  behind=$(grep -o 'held back for a lag of up to [0-9.]* s between the streams; storing fell up to [0-9.]* s' \
    "$out/result" | head -n 1 || true)
  lag=$(sed -n 's/.*a lag of up to \([0-9.]*\) s.*/\1/p' <<<"$behind")
  seconds=$(sed -n 's/.*storing fell up to \([0-9.]*\) s/\1/p' <<<"$behind")
  decode=$(sed -n 's/.*up to \([0-9.]*\) MB of the bulk stream waited to be decoded.*/\1/p' "$out/result" | head -n 1)
  printf '%-44s %10s %8s %10s %6s %9s %8s  %s\n' "$name" "${peak[$name]}" "${wall[$name]}" "$ratio" "${lag:--}" \
    "${decode:--}" "${seconds:--}" "${result:-no result}"
  rm -rf "$out"
}

three="$(analog 0), $(analog 1), $(cable 0 0)"
three1x="$(analog 0 Probe1x), $(analog 1 Probe1x), $(cable 0 0)"
seven="$(analog 0), $(analog 1), $(derived 0), $(derived 1), $(cable 0 0), $(cable 0 1), $(cable 2 0)"

# Triggered captures whose trigger never fires (the emulated signal never reaches 4 V), against
# the same capture whose trigger fires.
for timeout in 4 16; do
  run "triggered ${timeout} s, fires" "" kez:program-in-flash \
    "$(settings "$three1x" 16 "$(triggered "$timeout" 0.0)" Binary "$work/o")"
  run "triggered ${timeout} s, never fires" "triggered ${timeout} s, fires" kez:program-in-flash \
    "$(settings "$three1x" 16 "$(triggered "$timeout" 4.0)" Binary "$work/o")"
done

# A triggered capture whose trigger fires, beside a cable whose data breaks off (every 50th
# packet cannot be decoded and the stream never restarts).
broken() {
  echo "{\"type\": \"TriggeredCaptureSettings\", \"timeoutSec\": 8, \"minWaveforms\": 3, \"preTriggerSamples\": 1000,
        \"postTriggerSamples\": 9000, \"triggerAnalogChannel\": 0, \"thresholdVoltage\": 0.0,
        \"triggerType\": {\"type\": \"TriggerType_Edge\", \"edgeType\": \"Rising\"}, \"triggerHysteresis\": 0.05}"
}
run "triggered, ratio 1, healthy" "" kez:program-in-flash "$(settings "$(analog 0), $(cable 0 1)" 1 "$(broken)" Binary "$work/o")"
run "triggered, ratio 1, bad-digital-runs=50" "triggered, ratio 1, healthy" kez:program-in-flash,bad-digital-runs=50 \
  "$(settings "$(analog 0), $(cable 0 1)" 1 "$(broken)" Binary "$work/o")"

# A triggered capture whose waveforms lose chunks (every third chunk packet), on a busy host: what
# it holds must follow the lag the streams show now, flat in its time-out, not the largest a slow
# moment ever showed.
lossy() {
  echo "{\"type\": \"TriggeredCaptureSettings\", \"timeoutSec\": $1, \"minWaveforms\": 5, \"preTriggerSamples\": 200,
        \"postTriggerSamples\": 800, \"triggerAnalogChannel\": 1, \"thresholdVoltage\": 0.0,
        \"triggerType\": {\"type\": \"TriggerType_Edge\", \"edgeType\": \"Falling\"}, \"triggerHysteresis\": 0.05}"
}
lossy3="$(analog 0 Probe1x), $(analog 1 Probe1x), $(analog 2 Probe1x)"
for timeout in 2 8; do
  run "triggered ${timeout} s, three analog, healthy" "" kez:program-in-flash \
    "$(settings "$lossy3" 16 "$(lossy "$timeout")" Csv "$work/o")"
  run "triggered ${timeout} s, drop-waveform-chunks=3" "triggered ${timeout} s, three analog, healthy" \
    kez:program-in-flash,drop-waveform-chunks=3 "$(settings "$lossy3" 16 "$(lossy "$timeout")" Csv "$work/o")"
done

# A triggered capture of five channels beside a cable that stops after 30 ms: waiting out its
# limit (timeoutSec for each of the 3 waveforms and a 3 s margin), it holds the latest triggers
# once the cable is found stopped (and, until the cable could have shown a lag, those within the
# lag allowance), against the same capture beside a healthy cable; flat in timeoutSec.
five="$(analog 0 Probe1x), $(analog 1 Probe1x), $(derived 1), $(cable 0 0), $(cable 0 1)"
for timeout in 2 8; do
  ZELKOR_CLI_COMPLETION_MARGIN_MS=3000 run "triggered five ${timeout} s, healthy" "" kez:program-in-flash \
    "$(settings "$five" 16 "$(triggered "$timeout" 0.0 900)" Csv "$work/o")"
  ZELKOR_CLI_COMPLETION_MARGIN_MS=3000 run "triggered five ${timeout} s, cable-stops=30" \
    "triggered five ${timeout} s, healthy" kez:program-in-flash,cable-stops=30 \
    "$(settings "$five" 16 "$(triggered "$timeout" 0.0 900)" Csv "$work/o")"
done

# Timed captures of 0.5 s beside a cable that never delivers, stops or breaks off.
for export in Binary Csv; do
  healthy="timed 0.5 s, $export, healthy"
  run "$healthy" "" kez:program-in-flash "$(settings "$three" 16 "$(timed 0.5)" "$export" "$work/o")"
  for fault in late-cables=100000 cable-stops=100 bad-digital-runs=5; do
    run "timed 0.5 s, $export, $fault" "$healthy" "kez:program-in-flash,$fault" \
      "$(settings "$three" 16 "$(timed 0.5)" "$export" "$work/o")"
  done
done

# Waveforms cut short, with derived channels and a second cable.
run "timed 0.05 s, seven channels, healthy" "" kez:program-in-flash,cable-on-port=2 \
  "$(settings "$seven" 8 "$(timed 0.05)" Binary "$work/o")"
run "timed 0.05 s, seven channels, cut-waveforms" "timed 0.05 s, seven channels, healthy" \
  kez:program-in-flash,cable-on-port=2,cut-waveforms "$(settings "$seven" 8 "$(timed 0.05)" Binary "$work/o")"

# A timed capture beside a cable that starts late and lags, and a triggered one beside a cable
# three seconds behind (what the lag holds costs memory in proportion to the lag).
two="$(analog 0), $(cable 0 0)"
run "timed 0.05 s, A0 + LA 0.0, healthy" "" kez:program-in-flash "$(settings "$two" 16 "$(timed 0.05)" Binary "$work/o")"
run "timed 0.05 s, late-cables=3,cable-lags=150" "timed 0.05 s, A0 + LA 0.0, healthy" \
  kez:program-in-flash,late-cables=3,cable-lags=150 "$(settings "$two" 16 "$(timed 0.05)" Binary "$work/o")"
five="$(analog 0), $(analog 1), $(derived 1), $(cable 0 0), $(cable 0 1)"
behind() {
  echo "{\"type\": \"TriggeredCaptureSettings\", \"timeoutSec\": 30, \"minWaveforms\": 3, \"preTriggerSamples\": 100,
        \"postTriggerSamples\": 900, \"triggerAnalogChannel\": 0, \"thresholdVoltage\": 0.0,
        \"triggerType\": {\"type\": \"TriggerType_Edge\", \"edgeType\": \"Rising\"}, \"triggerHysteresis\": 0.05}"
}
run "triggered, five channels, healthy" "" kez:program-in-flash "$(settings "$five" 16 "$(behind)" Binary "$work/o")"
run "triggered, five channels, cable-lags=1000" "triggered, five channels, healthy" \
  kez:program-in-flash,cable-lags=1000 "$(settings "$five" 16 "$(behind)" Binary "$work/o")"
run "triggered, five channels, cable-lags=3000" "triggered, five channels, healthy" \
  kez:program-in-flash,cable-lags=3000 "$(settings "$five" 16 "$(behind)" Binary "$work/o")"

echo "load: $(uptime)"
