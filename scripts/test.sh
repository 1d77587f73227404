#!/usr/bin/env bash
# Installs what is missing, builds, starts the test peers on loopback and runs every test:
# the whole suite on the release build, then again under AddressSanitizer and UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh

jobs=$(nproc)
cleanup() { bash scripts/test-services.sh stop >/dev/null 2>&1 || true; }
trap cleanup EXIT
# shellcheck disable=SC1091
source scripts/test-services.sh start

status=0
ctest --preset release -j "$jobs" || status=1

cmake --preset asan >/dev/null
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" || status=1

exit $status
