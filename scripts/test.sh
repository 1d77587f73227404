#!/usr/bin/env bash
# Installs what is missing, builds, starts the test peers on loopback and runs every test:
# the whole suite on the release build, then again under AddressSanitizer and UBSan, then the
# runtime, engine, node and monitoring suites under ThreadSanitizer. ctest runs each GoogleTest
# suite as one process; the last line is one CTest-style summary of the test cases over the three
# runs, and the exit code is non-zero when any build or test failed.
#
# The two sanitizer builds run at the lowest priority beside the release and ASan runs: most of a
# suite's time is spent waiting on peers and timers, and the builds take the cores it leaves. A
# build's phase time is the wait that was left after the run before it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# The wall time of each phase, printed at the end so that every log shows the budget.
phase_names=()
phase_seconds=()
phase_start=$SECONDS
phase_done() {
  phase_names+=("$1")
  phase_seconds+=($((SECONDS - phase_start)))
  phase_start=$SECONDS
}

if ! bash scripts/setup.sh --tests; then
  echo "setup or release build failed" >&2
  echo
  echo "0% tests passed, 1 tests failed out of 1"
  exit 1
fi

jobs=${VELMORA_TEST_JOBS:-$(nproc)}
# The whole output of every suite goes into the JUnit file (ctest keeps only the first 1 KiB of a
# passed test's output otherwise): the summary counts the cases from it.
ctest_output="--test-output-size-passed 67108864 --test-output-size-failed 67108864"
logs=$(mktemp -d)
builds_pid=""
cleanup() {
  [ -z "$builds_pid" ] || kill -TERM -- -"$builds_pid" 2>/dev/null || true
  bash scripts/test-services.sh stop >/dev/null 2>&1 || true
  rm -rf "$logs"
}
trap cleanup EXIT

# The suites where threads meet (the runtime kit, channels, lanes, the node kinds, the event bus,
# the journal writer) once more under ThreadSanitizer, selected by the label of their folder
# under tests/; that build compiles only those folders of tests. Death tests fork a process that
# already runs threads, which ThreadSanitizer reports on its own; they run in the other passes.
tsan_folders="engine;monitor;nodes;runtime"
# One after the other, in a session of their own (so that an interrupted run stops them); each
# leaves its output and exit code in $logs. Where the kernel shares the processor between
# sessions first (autogroup), nice ranks the builds only among themselves and their session would
# get as much as all the tests together: so the session's own share is lowered as well.
setsid -w nice -n 19 bash -c '
  echo 19 2>/dev/null >/proc/self/autogroup || true
  cd "$1"
  { cmake --preset asan >/dev/null && cmake --build --preset asan; } >"$2/asan-build.log" 2>&1
  echo $? >"$2/asan-build.rc"
  { cmake --preset tsan -D VELMORA_TEST_FOLDERS="$3" >/dev/null &&
    cmake --build --preset tsan --target velmora_tests; } >"$2/tsan-build.log" 2>&1
  echo $? >"$2/tsan-build.rc"
' _ "$here" "$logs" "$tsan_folders" &
builds_pid=$!
# Waits for one of the two builds, prints its output and tells whether it succeeded.
build_done() {
  while [ ! -e "$logs/$1-build.rc" ] && kill -0 "$builds_pid" 2>/dev/null; do
    sleep 1
  done
  cat "$logs/$1-build.log" 2>/dev/null || true
  [ "$(cat "$logs/$1-build.rc" 2>/dev/null)" = 0 ]
}

# shellcheck disable=SC1091
source scripts/test-services.sh start

status=0
bash scripts/check-includes.sh || status=1
phase_done "set-up and release build"
ctest --preset release -j "$jobs" $ctest_output --output-junit "$logs/release.xml" 2>&1 | tee "$logs/release.log" || status=1
phase_done "release run"

if build_done asan; then
  phase_done "ASan build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$here/scripts/lsan.supp" \
    ctest --preset asan -j "$jobs" $ctest_output --output-junit "$logs/asan.xml" 2>&1 | tee "$logs/asan.log" || status=1
  phase_done "ASan run"
else
  echo "asan build failed" >&2
  status=1
  phase_done "ASan build"
fi

if build_done tsan; then
  phase_done "TSan build"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$here/scripts/tsan.supp" \
    ctest --preset tsan -j "$jobs" $ctest_output -L "^(${tsan_folders//;/|})\$" -E "DeathTest" --output-junit "$logs/tsan.xml" \
      2>&1 | tee "$logs/tsan.log" || status=1
  phase_done "TSan run"
else
  echo "tsan build failed" >&2
  status=1
  phase_done "TSan build"
fi

# Count the test cases of every pass from the output of its suites (kept in the JUnit file):
# a case that started and ended neither OK nor skipped (a case that does not apply, such as a
# dialect's own behaviour asked of another dialect) failed, crashed or timed out.
total=0
failed=0
for pass in release asan tsan; do
  if [ ! -s "$logs/$pass.xml" ]; then
    status=1
    continue
  fi
  # By name: a death test's child process prints its case's start again, and a suite's closing
  # list of skipped cases names them again.
  grep -oE '^\[ RUN      \] [^ ]+' "$logs/$pass.xml" | sed -E 's/^\[[^]]*\] //' | sort -u >"$logs/$pass.started"
  started=$(wc -l <"$logs/$pass.started")
  ok=$(grep -oE '^\[(       OK|  SKIPPED) \] [^ ]+' "$logs/$pass.xml" | sed -E 's/^\[[^]]*\] //' | sort -u |
    comm -12 - "$logs/$pass.started" | wc -l)
  echo "$pass: $ok of $started test cases passed"
  failed=$((failed + started - ok))
  total=$((total + started))
done
[ "$failed" -eq 0 ] || status=1
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; total=$((total > 0 ? total : 1)); fi
passed=$((total - failed))
echo
echo "Phase times (wall):"
for i in "${!phase_names[@]}"; do
  printf '  %-26s %3d min %02d s\n' "${phase_names[$i]}" $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60))
done
printf '  %-26s %3d min %02d s\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
percent=0
[ "$total" -eq 0 ] || percent=$((passed * 100 / total))
echo
echo "${percent}% tests passed, ${failed} tests failed out of ${total}"
exit $status
