#!/usr/bin/env bash
# Runs the tests of one build folder the way make test does: every test once, then the ones
# that failed once more. A test that passes only on its second run does not fail the run, but
# it is a fault to mend, not noise: it is named in <build>/flaky-tests.txt with the last lines
# of its first failure, and --report prints those lists at the end of a run.
#
#   scripts/run-tests.sh BUILD_DIR [CTEST_ARGS...]     run (exit status: the second run's)
#   scripts/run-tests.sh --report BUILD_DIR...        print the tests that needed a second run
set -euo pipefail

failure_lines=15  # lines of a first failure's output kept in the list

report() {
  local found=0 dir
  for dir in "$@"; do
    if [ -s "$dir/flaky-tests.txt" ]; then
      if [ "$found" -eq 0 ]; then echo "== Tests that passed only on their second run (to be mended) =="; fi
      found=1
      echo "-- in $dir:"
      cat "$dir/flaky-tests.txt"
    fi
  done
  if [ "$found" -eq 0 ]; then echo "== No test needed a second run =="; fi
}

if [ "${1:-}" = --report ]; then
  shift
  report "$@"
  exit 0
fi

build_dir=${1:?usage: run-tests.sh BUILD_DIR [CTEST_ARGS...]}
shift
build_dir=$(cd "$build_dir" && pwd)
first_run="$build_dir/Testing/first-run.xml"
flaky="$build_dir/flaky-tests.txt"
rm -f "$flaky" "$first_run"

status=0
ctest --test-dir "$build_dir" --output-on-failure --output-junit "$first_run" "$@" || status=$?
if [ "$status" -eq 0 ]; then exit 0; fi

failed_log="$build_dir/Testing/Temporary/LastTestsFailed.log"
if [ ! -s "$failed_log" ]; then
  echo "run-tests: ctest failed ($status) without naming a failed test" >&2
  exit "$status"
fi
cut -d: -f2- "$failed_log" | sort >"$build_dir/Testing/first-failed.txt"
echo "run-tests: running $(wc -l <"$build_dir/Testing/first-failed.txt") failed test(s) once more"
status=0
ctest --test-dir "$build_dir" --output-on-failure --rerun-failed "$@" || status=$?

# The flaky ones: failed at first, not in the second run's failures.
if [ "$status" -eq 0 ]; then
  cp "$build_dir/Testing/first-failed.txt" "$build_dir/Testing/flaky.txt"
else
  cut -d: -f2- "$failed_log" | sort | comm -23 "$build_dir/Testing/first-failed.txt" - >"$build_dir/Testing/flaky.txt"
fi
if [ -s "$build_dir/Testing/flaky.txt" ]; then
  python3 - "$first_run" "$build_dir/Testing/flaky.txt" "$failure_lines" >"$flaky" <<'EOF'
import sys
import xml.etree.ElementTree as ET

junit, names_file, keep = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = [line.rstrip("\n") for line in open(names_file, encoding="utf-8") if line.strip()]
outputs = {}
try:
    for case in ET.parse(junit).getroot().iter("testcase"):
        text = case.findtext("system-out") or ""
        outputs[case.get("name")] = text.rstrip().splitlines()
except (OSError, ET.ParseError) as error:
    print(f"(the first run's output could not be read: {error})")
for name in names:
    print(f"{name}: failed, then passed")
    for line in outputs.get(name, [])[-keep:]:
        print(f"    {line}")
EOF
fi
exit "$status"
