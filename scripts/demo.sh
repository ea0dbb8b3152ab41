#!/usr/bin/env bash
# Runs the headless program in the foreground with settings of its own; Ctrl-C stops it.
set -euo pipefail
build_dir=${1:-build}
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/zirido-demo.XXXXXX")
trap 'rm -rf "$demo_dir"' EXIT
echo "demo: settings in $demo_dir/settings.json; press Ctrl-C to stop"
"$build_dir/bin/tessaray-ziridod" --settings "$demo_dir/settings.json" &
pid=$!
trap 'kill -INT $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
