#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to the program: installs what is missing,
# builds, and runs kez_data_recorder with the given arguments (--help when none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=$(bash "$root/scripts/build.sh" | tail -n 1)
[ $# -gt 0 ] || set -- --help
exec "$dir/tools/kez_data_recorder/kez_data_recorder" "$@"
