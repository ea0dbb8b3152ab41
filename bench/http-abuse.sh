#!/usr/bin/env bash
# The headless program's web server under a slow router and under large uploads, on loopback:
#   - GET /info round trips while 8 REST switches wait on a silent Sony router (simulator on a
#     pseudo-terminal), beside the same GET with nothing waiting;
#   - the program's peak resident size while 8 clients upload 96 MiB bodies at once, and what
#     they are answered.
#
# Usage: bench/http-abuse.sh [BUILD_DIR]   (default: build; the programs are built there if missing)
# Environment: SAMPLES (GET round trips per figure, default 20).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
samples="${SAMPLES:-20}"
command -v curl >/dev/null || { echo "http-abuse.sh: curl is missing" >&2; exit 1; }

if [ ! -x "$build/bin/tessaray-ziridod" ] || [ ! -x "$build/bin/router-sim" ] || [ ! -e "$build/bin/Plugins/Sony 12x2.so" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target tessaray-ziridod router-sim sony_plugin -j "$(nproc)" >/dev/null
fi

work="$(mktemp -d /tmp/zirido-abuse-bench.XXXXXX)"
sim_pid="" daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # file text
  for _ in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "http-abuse.sh: '$2' never came in $1" >&2; cat "$1" >&2; exit 1
}

# The simulator, steered through a pipe that stays open until the end.
mkfifo "$work/sim-in"
"$build/bin/router-sim" serial sony --link "$work/sony" <"$work/sim-in" >"$work/sim.out" 2>&1 &
sim_pid=$!
exec 7>"$work/sim-in"
wait_for "$work/sim.out" '^ready '

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/settings.json" <<EOF
{"Connection Method": 0, "Matrix Type Name": "Sony 12x2", "Serial Port Name": "sony", "HTTPPortNumber": $port}
EOF
mkdir -p "$work/empty-sysfs"
ZIRIDO_EXTRA_SERIAL_PORTS="$work/sony" ZIRIDO_SERIAL_SYSFS_DIR="$work/empty-sysfs" \
  "$build/bin/tessaray-ziridod" --settings "$work/settings.json" 2>"$work/daemon.err" &
daemon_pid=$!
wait_for "$work/daemon.err" 'Router status: Connected'
url="http://127.0.0.1:$port"

# Milliseconds of `samples` GET /info round trips: "min median max".
info_times() {
  for _ in $(seq 1 "$samples"); do
    curl -s -o /dev/null -w '%{time_total}\n' "$url/info"
  done | sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "%.1f %.1f %.1f", t[1], t[int((NR + 1) / 2)], t[NR] }'
}

idle="$(info_times)"

echo silent >&7
wait_for "$work/sim.out" '^mode silent'
clients=()
for i in $(seq 0 7); do
  curl -s -o "$work/put-$i" -X PUT -H 'Content-Type: application/json' -d "{\"input\": $i}" "$url/outputs/$((i % 2))" &
  clients+=($!)
done
# The first switch is at the router, which says nothing; the others queue behind it.
wait_for "$work/sim.out" '^rx '
busy="$(info_times)"
echo answer >&7
wait "${clients[@]}"

echo "GET /info round trips in ms (min median max), $samples each, loopback:"
printf '  %-44s %s\n' "nothing waiting" "$idle" "8 switches waiting on a silent Sony router" "$busy"

# Eight uploads at once, of the largest size and of 16 MiB (sparse files: read as zeros).
uploads() {  # size-label size
  truncate -s "$2" "$work/upload"
  local before peak codes clients=()
  before="$(awk '/^VmHWM:/ {print $2}' "/proc/$daemon_pid/status")"
  for i in $(seq 1 8); do
    curl -s -o /dev/null -w '%{http_code}\n' -X PUT --data-binary @"$work/upload" "$url/outputs/0" >"$work/upload-$i" 2>/dev/null &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  peak="$(awk '/^VmHWM:/ {print $2}' "/proc/$daemon_pid/status")"
  codes="$(cat "$work"/upload-* | sort | uniq -c | awk '{printf "%s x %s, ", $1, $2}')"
  echo "8 concurrent $1 uploads: answered ${codes%, } (404: read whole, not a switch body)"
  echo "  program's peak resident size: $((before / 1024)) MiB before, $((peak / 1024)) MiB after"
}
uploads "96 MiB" 96M
uploads "16 MiB" 16M
