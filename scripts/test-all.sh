#!/usr/bin/env bash
# What make test runs once the optimised build is made: its tests, then the AddressSanitizer
# and the ThreadSanitizer passes side by side. The tests spend most of their time waiting for simulated
# routers and time-outs (the processors are busy 10-20% of a run), so the sanitizer builds
# are compiled beside the runs, at the lowest priority (SCHED_IDLE, or nice 19 where that is
# refused): they take only the processor time that the tests leave, and a test never waits
# for a compiler. Their output goes to <build>/sanitizer-builds.log, printed when one fails.
#
#   scripts/test-all.sh MAKE BUILD_DIR ASAN_DIR TSAN_DIR
#
# The Makefile passes its own make and the test commands (RUN_FAST, RUN_ASAN, RUN_TSAN) in
# the environment, so that make test-fast, test-asan and test-tsan run the same commands.
set -uo pipefail
make_cmd=${1:?usage: test-all.sh MAKE BUILD_DIR ASAN_DIR TSAN_DIR}
build_dir=$2
asan_dir=$3
tsan_dir=$4
: "${RUN_FAST:?} ${RUN_ASAN:?} ${RUN_TSAN:?}"

log="$build_dir/sanitizer-builds.log"
asan_built="$build_dir/.asan-built-beside"
rm -f "$asan_built"

lowest=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then lowest=(chrt --idle 0); fi

start=$(date +%s)
elapsed() { echo "$(($(date +%s) - start)) s"; }

# One chain: the longest build first, beside the optimised build's tests, then the short
# ThreadSanitizer one beside the AddressSanitizer tests.
setsid "${lowest[@]}" bash -c "$make_cmd --no-print-directory build-asan && touch '$asan_built' && \
  $make_cmd --no-print-directory build-tsan" >"$log" 2>&1 &
builds=$!
stop_builds() { kill -- "-$builds" 2>/dev/null; }
trap 'stop_builds; exit 130' INT TERM
trap stop_builds EXIT

builds_failed() {
  echo "test-all: the sanitizer builds failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
}

status=0
echo "test-all: == optimised build's tests (the sanitizer builds go on beside them: $log) =="
bash -c "$RUN_FAST" || status=1

echo "test-all: == AddressSanitizer pass (the ThreadSanitizer pass runs beside it once built) =="
while [ ! -e "$asan_built" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
[ -e "$asan_built" ] || { wait "$builds"; builds_failed; }
echo "test-all: AddressSanitizer build ready at $(elapsed)"
bash -c "$RUN_ASAN" &
asan_run=$!

# The ThreadSanitizer pass starts as soon as its build is ready rather than after the
# AddressSanitizer tests: both mostly wait, so side by side they take little more than the
# longer of the two. Its output is kept apart and printed when it ends, so that the two
# passes' lines do not mix.
tsan_log="$build_dir/tsan-pass.log"
tsan_status=0
if wait "$builds"; then
  echo "test-all: ThreadSanitizer build ready at $(elapsed); its tests run beside (output: $tsan_log)"
  bash -c "$RUN_TSAN" >"$tsan_log" 2>&1 || tsan_status=1
  echo "test-all: ThreadSanitizer tests done at $(elapsed)"
else
  wait "$asan_run"
  builds_failed
fi
wait "$asan_run" || status=1
echo "test-all: AddressSanitizer tests done at $(elapsed)"
echo "test-all: == ThreadSanitizer pass =="
cat "$tsan_log"
[ "$tsan_status" -eq 0 ] || status=1
rm -f "$asan_built"
exit "$status"
