#!/usr/bin/env bash
# HTTP server throughput against nginx, on loopback only, one request per connection.
#
# Runs the REST server over a scripted 1024 x 1024 router (tests' web-fixture), saves what it
# answers to GET /info and GET /outputs, serves the same bytes as static files with nginx, and
# runs wrk against both in the same run; prints requests per second and the ratio.
#
# Usage: bench/http.sh [BUILD_DIR]   (default: build; web-fixture is built there if missing)
# Environment: DURATION (seconds per run, default 5), CONNECTIONS (default 32), THREADS (2).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http.sh: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

fixture="$build/tests/web-fixture"
if [ ! -x "$fixture" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target web-fixture -j "$(nproc)" >/dev/null
fi

work="$(mktemp -d /tmp/zirido-http-bench.XXXXXX)"
fixture_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server, fed from a pipe that stays open until the end of the run.
mkfifo "$work/in"
"$fixture" --resources "$build/bin/Resources" --inputs 1024 --outputs 1024 <"$work/in" >"$work/fixture.out" 2>&1 &
fixture_pid=$!
exec 7>"$work/in"
for _ in $(seq 1 100); do
  grep -q '^LISTENING ' "$work/fixture.out" 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$work/fixture.out")"
[ -n "$port" ] || { echo "http.sh: the server did not start" >&2; cat "$work/fixture.out" >&2; exit 1; }

# Body of GET /<path> from 127.0.0.1:<port>.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET /%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$2" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
mkdir -p "$work/www"
fetch "$port" info >"$work/www/info"
fetch "$port" outputs >"$work/www/outputs"

# nginx on a free loopback port, serving the same bytes, in the foreground of its own.
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18080)"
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

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${duration}s" -H 'Connection: close' "$1" | awk '/^Requests\/sec:/ {print $2}'
}

echo "One request per connection, $connections connections, $threads threads, ${duration}s per run, loopback."
printf '%-14s %10s %14s %14s %8s\n' path bytes zirido/s nginx/s ratio
for path in info outputs; do
  ours="$(rate "http://127.0.0.1:$port/$path")"
  theirs="$(rate "http://127.0.0.1:$nginx_port/$path")"
  ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  printf '%-14s %10s %14s %14s %8s\n' "GET /$path" "$(wc -c <"$work/www/$path")" "$ours" "$theirs" "$ratio"
done
exec 7>&-
