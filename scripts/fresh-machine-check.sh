#!/usr/bin/env bash
# The README's commands as a new user runs them, on a fresh Debian 12 root rather than on a
# machine where earlier runs already installed packages.
#
#   scripts/fresh-machine-check.sh           make demo, until its page, /api.html and the
#                                            page's script answer 200; then Ctrl-C
#   scripts/fresh-machine-check.sh --test    and then make test
#   scripts/fresh-machine-check.sh --keep    leave the root in place afterwards (it is named)
#
# The root is Debian's minimal base with the packages of scripts/fresh-machine-packages.txt,
# made with mmdebstrap from Debian's archive and kept as a tarball in
# build-tools/fresh-root/ (ignored by git) so that a second run starts in seconds. A clean
# clone of HEAD (what is committed, nothing of the work tree) is copied into it and the
# commands run there as root, as on the machines. The root shares this machine's network (for
# apt and npm) and its loopback, so the demo's page is fetched from here.
#
# Needs root (chroot, mounts). Prints each step with its time; exits non-zero on any failure.
set -euo pipefail

run_tests=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    --keep) keep=1 ;;
    *)
      echo "fresh-machine-check: unknown option '$arg' (--test, --keep)" >&2
      exit 2
      ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine-check: needs root (chroot and mounts)" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
# Seconds from the start of make demo until its page answers; a machine busy with other
# builds needs longer (FRESH_CHECK_DEMO_TIMEOUT).
demo_timeout=${FRESH_CHECK_DEMO_TIMEOUT:-900}
check_start=$(date +%s)

step_start=0
step() {
  step_start=$(date +%s)
  echo "fresh-machine-check: == $* =="
}
step_done() {
  echo "fresh-machine-check: -- $1: $(($(date +%s) - step_start)) s"
}
fail() {
  echo "fresh-machine-check: FAILED: $*" >&2
  exit 1
}

# The package list without its comments, and the name of the tarball that holds a root made
# from it: a changed list makes a new root.
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$repo/scripts/fresh-machine-packages.txt" | grep -v '^$')
list_hash=$( (echo "$suite"; printf '%s\n' "${packages[@]}") | sha256sum | cut -c1-12)
cache_dir="$repo/build-tools/fresh-root"
tarball="$cache_dir/debian12-minbase-$list_hash.tar"

if [ ! -f "$tarball" ]; then
  step "making a Debian 12 root (minbase + ${packages[*]})"
  "$repo/scripts/install-deps.sh" fresh-check
  mkdir -p "$cache_dir"
  include=$(IFS=,; echo "${packages[*]}")
  mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$cache_dir/partial-$list_hash.tar" \
    "deb $mirror $suite main" "deb $mirror $suite-updates main" "deb $security $suite-security main"
  mv "$cache_dir/partial-$list_hash.tar" "$tarball"
  step_done "root made"
else
  echo "fresh-machine-check: the root of $tarball (delete it for a new one)"
fi

root=$(mktemp -d /var/tmp/zirido-fresh-root.XXXXXX)
mounted=()
demo_pid=
cleanup() {
  local status=$?
  if [ -n "$demo_pid" ]; then kill -KILL -- "-$demo_pid" 2>/dev/null || true; fi
  # Whatever still runs inside the root (a daemon a test left, the demo) goes with it.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  sleep 0.5
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R -l "${mounted[$i]}" 2>/dev/null || true
  done
  if [ "$keep" -eq 1 ]; then
    echo "fresh-machine-check: the root is kept in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  echo "fresh-machine-check: total $(($(date +%s) - check_start)) s"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "unpacking the root into $root"
tar -xf "$tarball" -C "$root"
step_done "root unpacked"

# A clean clone: only what HEAD holds, as a new user gets it.
step "cloning HEAD ($(git -C "$repo" rev-parse --short HEAD)) into the root"
git clone --quiet --no-hardlinks "$repo" "$root/root/tessaray-zirido"
git -C "$root/root/tessaray-zirido" checkout --quiet --detach "$(git -C "$repo" rev-parse HEAD)"
step_done "cloned"

mount_into() {  # mount_into TARGET ARGS...: mount and remember it for the clean-up
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mount_into /proc -t proc proc
# Bound trees are made slaves, so that unmounting them here never reaches the machine's own.
mount_into /sys --rbind /sys
mount --make-rslave "$root/sys"
mount_into /dev --rbind /dev
mount --make-rslave "$root/dev"
mount_into /run -t tmpfs -o mode=755 tmpfs
mount_into /tmp -t tmpfs -o mode=1777 tmpfs
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A new machine names itself and localhost; Debian's minimal base has no /etc/hosts.
[ -e "$root/etc/hosts" ] || cp /etc/hosts "$root/etc/hosts"
# The machine's own Node.js (not Debian's, whose version 18 Playwright refuses) comes with a
# new machine of this kind: when this machine has it, it goes into the root as it is.
if dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -q nodesource; then
  dpkg-query -L nodejs | while IFS= read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
      mkdir -p "$root$(dirname "$path")"
      cp -a "$path" "$root$path"
    fi
  done
  # npm as the machine has it: upgraded in place over the package's own, so whole.
  if [ -d /usr/lib/node_modules ]; then
    rm -rf "$root/usr/lib/node_modules"
    cp -a /usr/lib/node_modules "$root/usr/lib/node_modules"
  fi
  # npm's own settings on the machine (its certificate bundle among them).
  for rc in /usr/etc/npmrc /etc/npmrc /root/.npmrc; do
    if [ -f "$rc" ]; then mkdir -p "$root$(dirname "$rc")" && cp "$rc" "$root$rc"; fi
  done
fi
# The machine's trust in its network: a new machine of this kind comes with certificate
# authorities of its own (for the package registries) and variables that name the bundle.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates in the root"
fi
passed_env=()
for name in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE GIT_SSL_CAINFO \
  http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!name:-}" ]; then passed_env+=("$name=${!name}"); fi
done

in_root() {  # in_root COMMAND: a login shell in the clone, as a new user's terminal
  chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 "${passed_env[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/tessaray-zirido && $1"
}

# Prefixes each line with the seconds since the step began, so that the packages, the
# configure, the build and the start can be told apart in the log afterwards.
stamp() {
  local start=$1 line now
  while IFS= read -r line; do
    printf -v now '%(%s)T' -1
    printf '[%4d s] %s\n' $((now - start)) "$line"
  done
}

fetch_status() {  # fetch_status URL: the HTTP status, or 000
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" || true
}

step "make demo"
demo_log="$root/tmp/demo.log"
: >"$demo_log"
demo_start=$(date +%s)
# A process group of its own, so that the terminal's Ctrl-C can be sent to it as a whole.
setsid bash -c "$(declare -f in_root stamp); $(declare -p passed_env); root='$root'; in_root 'make demo' 2>&1 | stamp $demo_start" \
  >"$demo_log" 2>&1 &
demo_pid=$!
url=
while :; do
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    tail -n 40 "$demo_log" >&2
    fail "make demo ended before its page answered"
  fi
  if [ -z "$url" ]; then
    url=$(sed -n 's|.*demo: web page at \(http://127\.0\.0\.1:[0-9]*/\).*|\1|p' "$demo_log" | head -n 1) || true
  fi
  if [ -n "$url" ] && [ "$(fetch_status "$url")" = 200 ]; then break; fi
  if [ $(($(date +%s) - demo_start)) -gt "$demo_timeout" ]; then
    tail -n 40 "$demo_log" >&2
    fail "make demo: no page within $demo_timeout s"
  fi
  sleep 1
done
demo_ready=$(($(date +%s) - demo_start))
configured=$(sed -n 's/^\[ *\([0-9]*\) s\] -- Configuring done.*/\1/p' "$demo_log" | head -n 1)
echo "fresh-machine-check: make demo served its page after $demo_ready s (configure done at ${configured:-?} s)"

for path in "" api.html jquery-2.1.0.min.js favicon.ico; do
  status=$(fetch_status "$url$path")
  echo "fresh-machine-check: GET /$path: $status"
  [ "$status" = 200 ] || fail "GET /$path answered $status"
done
# The page is the control page, not some other document.
curl -s --max-time 5 "$url" | grep -q '<title>' || fail "GET / is not an HTML page"
# The page comes up before the program has reached the simulated router: give it a moment.
routing=
for _ in $(seq 1 30); do
  routing=$(curl -s --max-time 5 "${url}outputs" || true)
  case "$routing" in *'"input"'*) break ;; esac
  sleep 1
done
case "$routing" in
  *'"input"'*) echo "fresh-machine-check: GET /outputs lists the simulated router's outputs" ;;
  *) fail "GET /outputs answered: ${routing:0:200}" ;;
esac

# Ctrl-C at the terminal: SIGINT to the whole foreground group.
kill -INT -- "-$demo_pid"
for _ in $(seq 1 100); do
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$demo_pid" 2>/dev/null; then
  tail -n 20 "$demo_log" >&2
  fail "make demo still runs 10 s after Ctrl-C"
fi
wait "$demo_pid" 2>/dev/null || true
demo_pid=
left=()
for pid in $(ls /proc | grep -E '^[0-9]+$'); do
  if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ]; then left+=("$pid:$(cat "/proc/$pid/comm" 2>/dev/null)"); fi
done
[ ${#left[@]} -eq 0 ] || fail "processes left after Ctrl-C: ${left[*]}"
echo "fresh-machine-check: Ctrl-C stopped the demo and everything it started"
grep -E '^\[ *[0-9]+ s\] (install-deps:|demo:)' "$demo_log" | cut -c1-160 || true
step_done "make demo"

if [ "$run_tests" -eq 1 ]; then
  step "make test"
  test_log="$root/tmp/test.log"
  test_start=$(date +%s)
  status=0
  # The DNS-SD tests run avahi-daemon in a network namespace of its own, which a chroot cannot
  # give them: they are left out here (and run by make test on the machine itself).
  in_root "make test CTEST_FLAGS='-j 4 -LE dnssd -E SharedRouterProgram'" 2>&1 | stamp "$test_start" >"$test_log" || status=$?
  grep -E 'tests passed|tests failed|needed a second run|Total Test time|^\[ *[0-9]+ s\] +[0-9]+ - ' "$test_log" | tail -n 60 || true
  cp "$test_log" "$repo/build-tools/fresh-root/last-test.log" 2>/dev/null || true
  [ "$status" -eq 0 ] || fail "make test exited with $status (log: build-tools/fresh-root/last-test.log)"
  step_done "make test"
fi
echo "fresh-machine-check: passed"
