#!/usr/bin/env bash
# The web server of tessaray-ziridod against nginx, on loopback only, one request per connection.
#
# The program runs over a simulated 1024 x 1024 Videohub (router-sim). The script saves what it
# answers to GET /info and GET /outputs, serves the same bytes as static files with nginx, and
# prints four rows:
#   GET /info, GET /outputs      requests per second, ours beside nginx; ROUNDS runs of each,
#                                alternating ours and nginx, median of each side
#   PUT until the switch         p99 over SWITCHES REST switches, from opening the connection
#                                until the simulator reads the routing block (the time it prints
#                                with the block, on the monotonic clock that this script reads
#                                too), beside the p99 of a loopback TCP echo round trip (4 bytes
#                                each way), one after each round of switches; for reference, the
#                                switches timed until the simulator's line is read back here (one
#                                pipe hop more) and the echo made back to back; and the floor:
#                                the same switches through bench/SwitchFloorServer.cpp, the least
#                                that any server can do for them
#   RSS after load               the program's resident size after RSS_SECONDS more of GET
#                                /outputs, beside nginx's (master and workers together)
# On a shared machine absolute figures move a lot; the ratios of alternating runs move less.
# With BASELINE set to another tessaray-ziridod (an older build, say), that program runs beside
# ours over the same simulator and every row gets a figure for it, its runs alternating with
# ours and nginx's: figures before and after a change from the same machine state.
#
# Usage: bench/http.sh [BUILD_DIR]   (default: build; what is missing is built there)
# Environment: DURATION (seconds per run, 5), ROUNDS (3), CONNECTIONS (64), THREADS (2),
#              SWITCHES (500), RSS_SECONDS (60), BASELINE (path of another tessaray-ziridod).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
switches="${SWITCHES:-500}"
rss_seconds="${RSS_SECONDS:-60}"
baseline="${BASELINE:-}"
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "http.sh: BASELINE $baseline is not a program" >&2; exit 1; }

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http.sh: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -x "$build/bin/tessaray-ziridod" ] || [ ! -x "$build/bin/router-sim" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target tessaray-ziridod router-sim -j "$(nproc)" >/dev/null
fi

work="$(mktemp -d /tmp/zirido-http-bench.XXXXXX)"
sim_pid="" daemon_pid="" base_pid="" nginx_pid="" drain_pid="" floor_pid=""
cleanup() {
  [ -n "$drain_pid" ] && kill "$drain_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$base_pid" ] && kill "$base_pid" 2>/dev/null || true
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # file text
  for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "http.sh: '$2' never came in $1" >&2; cat "$1" >&2; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The simulator, its standard output on a pipe (descriptor 4) that the switch measurement
# blocks on, so that waiting for its lines costs no processor time.
mkfifo "$work/sim.pipe"
"$build/bin/router-sim" videohub --listen 127.0.0.1:0 --inputs 1024 --outputs 1024 --arrival-times >"$work/sim.pipe" 2>&1 &
sim_pid=$!
exec 4<"$work/sim.pipe"
sim_port=""
while [ -z "$sim_port" ] && IFS= read -r -t 10 line <&4; do
  case "$line" in *" listening on "*) sim_port="${line##*:}" ;; esac
done
[ -n "$sim_port" ] || { echo "http.sh: the simulator did not start" >&2; exit 1; }
# Until the switches are measured, its lines are read and dropped: a full pipe would stop the
# simulator, and the programs would lose their router (and with it what they keep rendered).
cat <&4 >/dev/null &
drain_pid=$!

start_daemon() {  # program, name -> its HTTP port in $started_port, its process in $started_pid
  started_port="$(free_port)"
  cat >"$work/$2.json" <<EOF
{"Connection Method": 4, "Videohub Static IP Address": "127.0.0.1:$sim_port", "HTTPPortNumber": $started_port}
EOF
  "$1" --settings "$work/$2.json" >"$work/$2.out" 2>&1 &
  started_pid=$!
  wait_for "$work/$2.out" 'Router status: Connected'
}
start_daemon "$build/bin/tessaray-ziridod" ours
port="$started_port" daemon_pid="$started_pid"
base_port=""
if [ -n "$baseline" ]; then
  start_daemon "$baseline" baseline
  base_port="$started_port" base_pid="$started_pid"
fi

# Body of GET /<path> from 127.0.0.1:<port>.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET /%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$2" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
mkdir -p "$work/www"
# nginx started as root serves as "nobody", which must be able to read the files (mktemp made
# the folder for its owner alone).
chmod a+rx "$work" "$work/www"
for _ in $(seq 1 50); do  # until the whole routing has come in
  fetch "$port" outputs >"$work/www/outputs"
  [ "$(grep -c '"input"' "$work/www/outputs")" = 1024 ] && break
  sleep 0.1
done
fetch "$port" info >"$work/www/info"

# nginx on a free loopback port, serving the same bytes, in the foreground of its own.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type "application/json; charset=UTF-8";
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { add_header Cache-Control "no-cache, must-revalidate"; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.1
done
# Compared only when nginx answers with the same bytes (an error page would be far cheaper).
for path in info outputs; do
  fetch "$nginx_port" "$path" | cmp -s - "$work/www/$path" ||
    { echo "http.sh: nginx does not serve the same /$path" >&2; exit 1; }
done

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${duration}s" -H 'Connection: close' "$1" | awk '/^Requests\/sec:/ {print $2}'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f-%.0f", v[1], v[NR] }'; }

echo "Loopback, one request per connection; wrk -t$threads -c$connections, ${duration}s runs, $rounds alternating rounds (median, then lowest-highest)."
[ -z "$baseline" ] || echo "baseline: $baseline (its figure follows ours in each row: ratio to nginx in brackets)"
printf '%-30s %14s %14s %8s\n' measure zirido nginx ratio
for path in info outputs; do
  : >"$work/ours" && : >"$work/base" && : >"$work/theirs"
  for _ in $(seq 1 "$rounds"); do
    rate "http://127.0.0.1:$port/$path" >>"$work/ours"
    [ -z "$base_port" ] || rate "http://127.0.0.1:$base_port/$path" >>"$work/base"
    rate "http://127.0.0.1:$nginx_port/$path" >>"$work/theirs"
  done
  ours="$(median <"$work/ours")" theirs="$(median <"$work/theirs")"
  printf '%-30s %12s/s %12s/s %8s\n' "GET /$path ($(wc -c <"$work/www/$path") B)" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
  printf '%-30s %14s %14s\n' "" "$(spread <"$work/ours")" "$(spread <"$work/theirs")"
  if [ -n "$base_port" ]; then
    base="$(median <"$work/base")"
    printf '%-30s %12s/s %14s %8s\n' "  baseline" "$base" "" "($(ratio "$base" "$theirs"))"
    printf '%-30s %14s\n' "" "$(spread <"$work/base")"
  fi
done

# Switches: each PUT on a connection of its own, timed until the simulator reads the block (the
# time on its line); reading the line back here adds a pipe hop to our side only, so that figure
# is printed for reference.
# Echo: a 4-byte round trip on one loopback connection, served by a process of its own, one
# after each round of switches, so that both see the machine in the same state.
# The floor: the same switches through the least server there can be, over the same simulator.
"${CXX:-c++}" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/switch-floor-server" "$root/bench/SwitchFloorServer.cpp"
floor_port="$(free_port)"
"$work/switch-floor-server" "$floor_port" "$sim_port" >"$work/floor.out" 2>&1 &
floor_pid=$!
wait_for "$work/floor.out" 'listening on'
kill "$drain_pid" 2>/dev/null || true
wait "$drain_pid" 2>/dev/null || true
python3 - "$switches" "$floor_port" "$port" $base_port <<'EOF'
import os, selectors, socket, subprocess, sys, time

count, floor_port = int(sys.argv[1]), int(sys.argv[2])
ports = [int(p) for p in sys.argv[3:]] + [floor_port]
echo = subprocess.Popen([sys.executable, "-c", """
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    d = c.recv(64)
    if not d: break
    c.sendall(d)
"""], stdout=subprocess.PIPE, text=True)
echo_port = int(echo.stdout.readline())

def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] * 1000

# The simulator's lines so far (the program's connection) are old news.
os.set_blocking(4, False)
try:
    while os.read(4, 65536):
        pass
except BlockingIOError:
    pass
waiting = selectors.DefaultSelector()
waiting.register(4, selectors.EVENT_READ)
pending = b""
def wait_block(deadline):
    """The monotonic time (ns) at which the simulator read the next routing block, or None."""
    global pending
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if b" block (" in line and b"VIDEO OUTPUT ROUTING" in line:
                return int(line.rsplit(b" at ", 1)[1])
        left = deadline - time.perf_counter()
        if left <= 0 or not waiting.select(left):
            return None
        try:
            pending += os.read(4, 65536)
        except BlockingIOError:
            pass

c = socket.create_connection(("127.0.0.1", echo_port))
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
echo_times = []
def echo_round_trip():
    t0 = time.perf_counter()
    c.sendall(b"ping")
    got = b""
    while len(got) < 4:
        got += c.recv(4 - len(got))
    return time.perf_counter() - t0

# Ours, the baseline program's and the floor's switches alternate, one by one.
put_times = {port: [] for port in ports}
read_back_times = {port: [] for port in ports}
for i in range(count):
    for n, port in enumerate(ports):
        output, source = i % 1024, (i * 7 + 1 + n * 13) % 1024
        body = '{"input": %d}' % source
        request = ("PUT /outputs/%d HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (output, len(body), body)).encode()
        t0, t0_ns = time.perf_counter(), time.monotonic_ns()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        arrived_ns = wait_block(t0 + 5)
        if arrived_ns is None:
            sys.exit("http.sh: switch %d never reached the simulator" % i)
        read_back_times[port].append(time.perf_counter() - t0)
        put_times[port].append((arrived_ns - t0_ns) / 1e9)
        while s.recv(4096):
            pass
        s.close()
    echo_times.append(echo_round_trip())
# For reference, the same count back to back: processors that never fall idle answer faster.
back_to_back = [echo_round_trip() for _ in range(count)]
c.close()
echo.wait()

echo_p99 = p99(echo_times)
for n, port in enumerate(ports):
    switch_p99 = p99(put_times[port])
    label = "PUT until the switch (p99)" if n == 0 else "  floor: least server" if port == floor_port else "  baseline"
    print("%-30s %12.3fms %12.3fms %8.2f" % (label, switch_p99, echo_p99, switch_p99 / echo_p99))
print("%-30s %14s %14s %8s" % ("", "", "(echo RTT)", ""))
print("%-30s goal: at most %.3f ms (2 x echo + 0.2 ms)" % ("", 2 * echo_p99 + 0.2))
print("%-30s (echo p99 back to back, not between switches: %.3f ms)" % ("", p99(back_to_back)))
print("%-30s (switch p99 until its line is read back here, in the order above: %s)" % (
    "", ", ".join("%.3f ms" % p99(read_back_times[port]) for port in ports)))
EOF

# Memory after more of the polling load (the baseline's after the same load of its own).
wrk -t"$threads" -c"$connections" -d"${rss_seconds}s" -H 'Connection: close' "http://127.0.0.1:$port/outputs" >/dev/null
ours_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status")"
if [ -n "$base_port" ]; then
  wrk -t"$threads" -c"$connections" -d"${rss_seconds}s" -H 'Connection: close' "http://127.0.0.1:$base_port/outputs" >/dev/null
  base_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$base_pid/status")"
fi
theirs_kb=0
for pid in $nginx_pid $(pgrep -P "$nginx_pid" || true); do
  theirs_kb=$((theirs_kb + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
done
printf '%-30s %11.1fMB %11.1fMB %8s\n' "RSS after ${rss_seconds}s of GET /outputs" "$(awk -v k="$ours_kb" 'BEGIN{print k/1024}')" \
  "$(awk -v k="$theirs_kb" 'BEGIN{print k/1024}')" "$(ratio "$ours_kb" "$theirs_kb")"
[ -z "$base_port" ] || printf '%-30s %11.1fMB\n' "  baseline" "$(awk -v k="$base_kb" 'BEGIN{print k/1024}')"
