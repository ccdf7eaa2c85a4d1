#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to the program: installs what is missing,
# builds the program alone (no tests, benchmarks or fuzz drivers: scripts/test.sh builds
# those), and runs kez_data_recorder with the given arguments.
#
# Without arguments it records the demonstration capture of examples/record-data-demo.json
# on the emulated instrument (no hardware needed): two analog channels, one derived-digital
# channel and two smart-cable channels for 50 ms, exported as CSV into capture-output/ of the
# repository, then prints the JSON result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=$(ZELKOR_BUILD_TARGETS=kez_data_recorder bash "$root/scripts/build.sh" | tail -n 1)
if [ $# -eq 0 ]; then
  cd "$root"
  export ZELKOR_USB_BACKEND=${ZELKOR_USB_BACKEND:-emulated}
  set -- cli capture record-data --json --args-path examples/record-data-demo.json
fi
exec "$dir/tools/kez_data_recorder/kez_data_recorder" "$@"
