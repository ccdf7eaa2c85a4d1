#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing. Runs as root, or through sudo.
#
#     bash scripts/setup.sh          the build, the tests and the benchmarks
#     bash scripts/setup.sh --clang  only clang 15, the compiler of the sanitizer builds, of
#                                    scripts/fuzz.sh and of scripts/check-clang.sh
set -euo pipefail

if [ "${1:-}" = "--clang" ]; then
  # clang 15 brings libFuzzer and the sanitizers' run-time with it; llvm 15 the symbolizer
  # that puts file and line into their reports.
  packages=(clang-15 llvm-15)
else
  packages=(
    cmake ninja-build g++ lld pkg-config ccache clang-format
    libcli11-dev rapidjson-dev libfmt-dev libspdlog-dev
    libboost-dev libboost-container-dev libboost-stacktrace-dev libboost-serialization-dev
    libhowardhinnant-date-dev libmsgsl-dev libusb-1.0-0-dev
    libgtest-dev libgmock-dev libbenchmark-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
