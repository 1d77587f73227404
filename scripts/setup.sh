#!/usr/bin/env bash
# Installs the Debian packages the runner needs and builds the release preset's runner and
# signing tool, optimised by a profile of the runner at work. Safe to run again: apt only
# installs what is missing, the builds are incremental.
#
#   bash scripts/setup.sh           the runner and velmora-sign only
#   bash scripts/setup.sh --tests   also what the test suites need (GoogleTest, the browser and
#                                   Python module some tests check output with), and the test
#                                   program, in the same release build (scripts/test.sh does this)
#   bash scripts/setup.sh --bench   also the benchmarks under bench/ and what they run (Google
#                                   Benchmark, mawk, /usr/bin/time)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

tests=OFF
bench=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) tests=ON ;;
    --bench) bench=ON ;;
    *) echo "usage: scripts/setup.sh [--tests] [--bench]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  nlohmann-json3-dev libfmt-dev libssl-dev libre2-dev libicu-dev
  libhowardhinnant-date-dev libasio-dev
  libpq-dev libmariadb-dev unixodbc-dev libsqlite3-dev libssh2-1-dev zlib1g-dev
  libzip-dev libcurl4-openssl-dev libcpp-httplib-dev libmosquitto-dev libldap2-dev
  libxlsxwriter-dev libfreexl-dev libmimalloc-dev
  # Links the large test programs several times faster than the default linker.
  mold
  # The profile of the runner comes from the benchmark's flows (bench/compare.sh), which make
  # their inputs with mawk and measure with time.
  mawk time
)
[ "$tests" = OFF ] || packages+=(libgtest-dev libgmock-dev python3-openpyxl chromium)
[ "$bench" = OFF ] || packages+=(libbenchmark-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$here"
# The profile: a build of the runner that counts what its code does runs the benchmark's flows
# on small inputs, and the release build is optimised by those counts (which branches are
# taken, what is hot). It is made again on every call; a source the release build has compiled
# since its last change is not compiled again for a new profile.
cmake --preset profile >/dev/null
cmake --build --preset profile --target velmora-runner velmora-sign
rm -rf build/profile-data
if ! VELMORA_BENCH_BUILD=build/profile VELMORA_BENCH_SCALE=0.02 VELMORA_BENCH_RUNS=1 \
  VELMORA_BENCH_FLOWS="gen csv jsonl csv_out log tmap" bash bench/compare.sh >build/profile/training.log 2>&1; then
  cat build/profile/training.log >&2
  echo "the profile run failed" >&2
  exit 1
fi
# One release build serves the runner, the tests and the benchmarks: a later call that asks for
# fewer of them keeps what an earlier one configured.
args=()
[ "$tests" = OFF ] || args+=(-D VELMORA_BUILD_TESTS=ON)
[ "$bench" = OFF ] || args+=(-D VELMORA_BUILD_BENCH=ON)
cmake --preset release "${args[@]}" >/dev/null
targets=(velmora-runner velmora-sign)
[ "$tests" = OFF ] || targets+=(velmora_tests)
[ "$bench" = OFF ] || targets=(all)
cmake --build --preset release --target "${targets[@]}"
