#!/usr/bin/env bash
# A DNS-SD environment for the tests: a D-Bus system bus and an avahi-daemon that lives in a
# network namespace whose only interface is lo, so that no multicast ever leaves the machine.
# Programs in the normal namespace reach the daemon over the system bus, as they would on a
# desktop.
#
#   dnssd-test-env.sh start     bring it up (idempotent); register the caller as a user
#   dnssd-test-env.sh stop      drop the caller; tear down when no user is left
#   dnssd-test-env.sh stop --force   tear down whatever this script started
#   dnssd-test-env.sh status    say what runs
#   dnssd-test-env.sh run CMD…  start, run CMD, stop; exits with CMD's status
#
# Users are counted so that two test runs at once (a normal and a sanitizer build, say) do not
# pull the daemon from under each other. A user is the process that called the script (for
# CTest fixtures: the ctest process), or $ZIRIDO_DNSSD_OWNER; users that have died no longer
# count. Only what this script started is ever stopped: a system bus or an avahi-daemon that
# was running before is used as it is.
#
# Needs root (network namespaces, the system bus), dbus-daemon, avahi-daemon and ip.
set -euo pipefail

STATE_DIR=${ZIRIDO_DNSSD_STATE_DIR:-/run/zirido-dnssd}
NETNS=${ZIRIDO_DNSSD_NETNS:-zirido-dnssd}
OWNER=${ZIRIDO_DNSSD_OWNER:-$PPID}
START_TIMEOUT=20  # seconds for the bus name, the server state and a loopback resolution

# Every message also goes to a log in the state folder: runs from several build trees share
# this environment, and a failure is easier to follow with what the others did before it.
say() {
  echo "dnssd-test-env: $*" >&2
  if [ -d "$STATE_DIR" ]; then
    echo "$(date '+%F %T') [$$ for $OWNER] $*" >> "$STATE_DIR/env.log" 2>/dev/null || true
  fi
}
die() { say "error: $*"; exit 1; }

# True for a live process; a zombie (nobody reaps daemons in a container) counts as dead.
alive() {
  local pid=$1 state
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed -E 's/^.*\) ([A-Za-z]).*$/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ "$state" != Z ] && [ "$state" != X ]
}

# The process behind a pid file we wrote, if it still runs the program we started.
recorded_pid() {
  local file=$1 name=$2 pid
  [ -r "$file" ] || return 1
  pid=$(tr -dc '0-9' < "$file")
  alive "$pid" || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 1
  echo "$pid"
}

bus_call() {
  timeout 5 dbus-send --system --print-reply=literal "$@" 2>/dev/null
}

bus_running() { bus_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null; }

avahi_on_bus() {
  [ "$(bus_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.Avahi | awk '{print $NF}')" = "true" ]
}

avahi_state() {  # 2 is AVAHI_SERVER_RUNNING
  bus_call --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState | awk '{print $2}'
}

avahi_host() {
  bus_call --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetHostNameFqdn | tr -d ' '
}

# Resolves the daemon's own host name over IPv4; prints the address.
avahi_resolve_self() {
  local host
  host=$(avahi_host) || return 1
  [ -n "$host" ] || return 1
  bus_call --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.ResolveHostName \
    int32:-1 int32:0 "string:$host" int32:0 uint32:0 | grep -oE '([0-9]{1,3}\.){3}[0-9]{1,3}' | head -n 1
}

prune_users() {
  local f
  mkdir -p "$STATE_DIR/users"
  for f in "$STATE_DIR"/users/*; do
    [ -e "$f" ] || continue
    alive "$(basename "$f")" || rm -f "$f"
  done
}

user_count() { find "$STATE_DIR/users" -type f | wc -l; }

start_bus() {
  if bus_running; then return; fi
  say "starting a D-Bus system bus"
  mkdir -p /run/dbus
  # A pid file left by a bus that died makes dbus-daemon refuse to start.
  rm -f /run/dbus/pid
  local pid
  pid=$(dbus-daemon --system --fork --print-pid 9>&- 2>>"$STATE_DIR/env.log") ||
    die "dbus-daemon --system failed (see $STATE_DIR/env.log)"
  echo "$pid" > "$STATE_DIR/dbus.pid"
  for _ in $(seq 50); do bus_running && return; sleep 0.1; done
  die "the system bus does not answer"
}

netns_present() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$NETNS"; }

start_netns() {
  if ! netns_present; then
    # A namespace file left half-removed makes "add" fail; clear it and try once more.
    ip netns add "$NETNS" 2>/dev/null || { ip netns del "$NETNS" 2>/dev/null; ip netns add "$NETNS"; } ||
      die "cannot create the network namespace $NETNS"
  fi
  ip netns exec "$NETNS" ip link set lo up || die "cannot bring up lo in the network namespace $NETNS"
}

write_config() {
  cat > "$STATE_DIR/avahi-daemon.conf" <<'EOF'
# Written by dnssd-test-env.sh: mDNS on loopback only, inside a namespace that has nothing else.
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
EOF
}

start_avahi() {
  local pid
  if avahi_on_bus; then
    if pid=$(recorded_pid "$STATE_DIR/avahi.pid" avahi-daemon); then
      return
    fi
    pid=$(cat /run/avahi-daemon/pid 2>/dev/null || true)
    say "using the avahi-daemon that already runs (pid ${pid:-unknown}, network namespace" \
        "$(ip netns identify "${pid:-0}" 2>/dev/null || true)); it may be on the real network"
    return
  fi
  # Ours, but it lost the bus (the bus was restarted): start it again.
  if pid=$(recorded_pid "$STATE_DIR/avahi.pid" avahi-daemon); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  fi
  # The daemon refuses to start while its pid file names a live process; a zombie or a dead
  # process (a daemon killed hard) leaves a stale file that we clear.
  pid=$(tr -dc '0-9' < /run/avahi-daemon/pid 2>/dev/null || true)
  if [ -n "$pid" ]; then
    if alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = avahi-daemon ]; then
      die "an avahi-daemon runs (pid $pid) but is not on the system bus; stop it first"
    fi
    rm -f /run/avahi-daemon/pid
  fi
  write_config
  mkdir -p /run/avahi-daemon
  say "starting avahi-daemon in network namespace $NETNS (log: $STATE_DIR/avahi-daemon.log)"
  # Not -D: that sends the daemon's messages to syslog, which a bare machine does not have.
  setsid ip netns exec "$NETNS" avahi-daemon -f "$STATE_DIR/avahi-daemon.conf" \
    --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    < /dev/null > "$STATE_DIR/avahi-daemon.log" 2>&1 9>&- &
  echo $! > "$STATE_DIR/avahi.pid"
}

# The daemon's own pid file is the word on which process it is; keep ours in step with it.
adopt_avahi_pid() {
  local pid
  pid=$(tr -dc '0-9' < /run/avahi-daemon/pid 2>/dev/null) || return 0
  alive "$pid" || return 0
  [ "$(ip netns identify "$pid" 2>/dev/null)" = "$NETNS" ] && echo "$pid" > "$STATE_DIR/avahi.pid"
  return 0
}

wait_ready() {
  local deadline=$((SECONDS + START_TIMEOUT)) address=""
  until avahi_on_bus && [ "$(avahi_state)" = 2 ]; do
    if ! recorded_pid "$STATE_DIR/avahi.pid" avahi-daemon >/dev/null && ! avahi_on_bus; then
      cat "$STATE_DIR/avahi-daemon.log" >&2 2>/dev/null || true
      die "avahi-daemon exited (its log is above)"
    fi
    [ $SECONDS -lt $deadline ] || die "avahi-daemon did not come up within ${START_TIMEOUT} s"
    sleep 0.1
  done
  until address=$(avahi_resolve_self) && [ -n "$address" ]; do
    [ $SECONDS -lt $deadline ] || die "avahi-daemon does not resolve its own host name"
    sleep 0.2
  done
  adopt_avahi_pid
  say "ready: $(avahi_host) resolves to $address"
}

do_start() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and the system bus)"
  local tool
  for tool in dbus-daemon dbus-send avahi-daemon ip setsid; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"
  done
  mkdir -p "$STATE_DIR/users"
  exec 9> "$STATE_DIR/lock"
  flock 9
  prune_users
  touch "$STATE_DIR/users/$OWNER"
  say "start (users: $(ls "$STATE_DIR/users" | tr '\n' ' '))"
  start_bus
  start_netns
  start_avahi
  wait_ready
}

teardown() {
  local pid
  if pid=$(recorded_pid "$STATE_DIR/avahi.pid" avahi-daemon); then
    say "stopping avahi-daemon (pid $pid)"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$STATE_DIR/avahi.pid"
  if netns_present; then
    ip netns del "$NETNS" || say "cannot remove the network namespace $NETNS"
  fi
  if pid=$(recorded_pid "$STATE_DIR/dbus.pid" dbus-daemon); then
    say "stopping the D-Bus system bus (pid $pid)"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    rm -f /run/dbus/pid
  fi
  rm -f "$STATE_DIR/dbus.pid"
}

do_stop() {
  [ -d "$STATE_DIR" ] || return 0
  exec 9> "$STATE_DIR/lock"
  flock 9
  rm -f "$STATE_DIR/users/$OWNER"
  prune_users
  if [ "${1:-}" != "--force" ] && [ "$(user_count)" -gt 0 ]; then
    say "still used by pid(s) $(ls "$STATE_DIR/users" | tr '\n' ' ')- left running"
    return 0
  fi
  rm -f "$STATE_DIR"/users/*
  say "tear-down"
  teardown
}

do_status() {
  local pid
  if bus_running; then echo "system bus: running"; else echo "system bus: not running"; fi
  if pid=$(recorded_pid "$STATE_DIR/dbus.pid" dbus-daemon 2>/dev/null); then
    echo "  started by this script (pid $pid)"
  fi
  if netns_present; then
    echo "network namespace $NETNS: present"
  else
    echo "network namespace $NETNS: absent"
  fi
  if avahi_on_bus; then
    echo "avahi-daemon: on the bus, state $(avahi_state), host $(avahi_host)"
  else
    echo "avahi-daemon: not on the bus"
  fi
  if pid=$(recorded_pid "$STATE_DIR/avahi.pid" avahi-daemon 2>/dev/null); then
    echo "  started by this script (pid $pid, namespace $(ip netns identify "$pid" 2>/dev/null))"
  fi
  [ -d "$STATE_DIR/users" ] && prune_users && echo "users: $(ls "$STATE_DIR/users" | tr '\n' ' ')"
  return 0
}

case "${1:-}" in
  start) do_start ;;
  stop) do_stop "${2:-}" ;;
  status) do_status ;;
  run)
    shift
    [ $# -gt 0 ] || die "run needs a command"
    OWNER=$$
    do_start
    exec 9>&-
    set +e
    "$@"
    status=$?
    set -e
    do_stop
    exit $status
    ;;
  *) die "usage: $0 start|stop [--force]|status|run COMMAND..." ;;
esac
