#!/usr/bin/env bash
# make demo: a simulated 40 x 40 Videohub with named inputs on a free loopback port, and the
# headless program connected to it by static address, with settings of its own. The
# simulator's lines are shown with the prefix "router-sim: ". Ctrl-C stops both.
set -euo pipefail
build_dir=${1:-build}
bin_dir="$build_dir/bin"
for program in router-sim tessaray-ziridod; do
  if [ ! -x "$bin_dir/$program" ]; then
    echo "demo: $bin_dir/$program is missing; run 'make build' first" >&2
    exit 1
  fi
done

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/zirido-demo.XXXXXX")
sim_pid=
tail_pid=
daemon_pid=
cleanup() {
  for pid in $daemon_pid $sim_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $daemon_pid $sim_pid $tail_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$demo_dir"
}
trap cleanup EXIT

inputs=()
for i in $(seq 1 12); do inputs+=("Camera $i"); done
for i in $(seq 1 6); do inputs+=("VT $i"); done
for i in $(seq 1 4); do inputs+=("Graphics $i"); done
for i in $(seq 1 6); do inputs+=("Remote $i"); done
for i in $(seq 1 4); do inputs+=("Replay $i"); done
inputs+=("Clean Feed" "Programme" "Preview" "Multiviewer" "Bars" "Black" "Clock" "Studio Return")
input_labels=$(IFS=,; echo "${inputs[*]}")
output_labels="Transmission,Transmission Backup,Record 1,Record 2,Stream,Studio Floor 1,Studio Floor 2,Gallery Wall"

sim_log="$demo_dir/router-sim.log"
: >"$sim_log"
"$bin_dir/router-sim" videohub --listen 127.0.0.1:0 --inputs 40 --outputs 40 \
  --input-labels "$input_labels" --output-labels "$output_labels" >"$sim_log" &
sim_pid=$!

# The simulator names its port on its first line.
port=
for _ in $(seq 1 100); do
  first=$(head -n 1 "$sim_log")
  if [ -n "$first" ]; then
    port=${first##*:}
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: router-sim did not start" >&2
  exit 1
fi
tail --pid="$sim_pid" -n +1 -f "$sim_log" | sed -u 's/^/router-sim: /' &
tail_pid=$!

# The web page's port: 2028 unless something already answers there.
http_port=
for candidate in $(seq 2028 2099); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    http_port=$candidate
    break
  fi
done

cat >"$demo_dir/settings.json" <<EOF
{
  "Connection Method": 4,
  "Videohub Static IP Address": "127.0.0.1:$port",
  "HTTPPortNumber": ${http_port:-2028}
}
EOF

# With a display, the desktop program (window and web page); without, the headless one.
front=tessaray-ziridod
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin_dir/tessaray-zirido" ]; then front=tessaray-zirido; fi
echo "demo: a 40 x 40 Videohub simulator listens on 127.0.0.1:$port"
echo "demo: $front connects to it (settings in $demo_dir/settings.json); press Ctrl-C to stop"
echo "demo: web page at http://127.0.0.1:${http_port:-2028}/ (REST API described at /api.html)"
"$bin_dir/$front" --settings "$demo_dir/settings.json" &
daemon_pid=$!
# Background jobs of a script ignore the terminal's Ctrl-C: hand it on.
trap 'kill -INT $daemon_pid 2>/dev/null || true' INT TERM
wait "$daemon_pid" || true
wait "$daemon_pid" 2>/dev/null || true
