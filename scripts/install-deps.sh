#!/usr/bin/env bash
# Installs the Debian packages (and the npm packages) that one purpose needs. Idempotent: it
# asks apt only for what is missing, and updates the package lists only then.
#
#   scripts/install-deps.sh demo    building and running the programs and the simulators (Qt
#                                   for the desktop program only when there is a display)
#   scripts/install-deps.sh release the same with Qt, for the release preset's programs
#   scripts/install-deps.sh test    the same, and what the tests use (the default)
#   scripts/install-deps.sh bench   the same as test, and the benchmark and fuzzing tools
#   scripts/install-deps.sh fresh-check   only what scripts/fresh-machine-check.sh runs on the
#                                   machine itself (the commands it checks run in its root)
set -euo pipefail

purpose=${1:-test}
case "$purpose" in
  demo | release | test | bench | fresh-check) ;;
  *)
    echo "install-deps: unknown purpose '$purpose' (demo, release, test, bench or fresh-check)" >&2
    exit 2
    ;;
esac

# What the programs, the plug-ins and the simulators need to build and run.
packages=(
  build-essential cmake pkg-config git
  libasio-dev nlohmann-json3-dev
  libavahi-client-dev libsdbus-c++-dev
  libcurl4-openssl-dev libpugixml-dev
  libssl-dev zip
)
# The desktop program's Qt. A demo without a display runs the headless program alone, so it
# does not wait for Qt's packages (about a third of a fresh machine's download).
if [ "$purpose" != demo ] || [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  packages+=(qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core)
fi
# CMake finds GoogleTest when it configures the tests, which are on by default.
packages+=(libgtest-dev libgmock-dev)
if [ "$purpose" != demo ] && [ "$purpose" != release ]; then
  # The tests' real peers: a browser, a system bus and avahi-daemon, an X server, private
  # buses for the scripting tests with the D-Bus clients that scripts use (gdbus, Python).
  packages+=(chromium avahi-daemon dbus iproute2 xvfb xauth dbus-daemon libglib2.0-bin python3-dbus python3-gi)
  # The support tests open the support zip with libzip; openssl makes a self-signed
  # certificate and a TLS peer for the support desk client.
  packages+=(libzip-dev openssl)
  # scripts/run-tests.sh reads the first run's report to list the tests that needed a rerun.
  packages+=(python3)
  # The sanitizer builds' compiler, its sanitizer runtimes and its linker.
  packages+=(clang libclang-rt-dev lld)
fi
if [ "$purpose" = bench ]; then
  # The HTTP benchmarks beside nginx (curl and python3 for bench/http-abuse.sh) and the
  # micro-benchmarks; the fuzzers use the sanitizer builds' Clang (its libFuzzer).
  packages+=(libbenchmark-dev wrk nginx-light curl python3)
fi
# The machine may bring its own Node.js with npm; Debian's only when there is none.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
if [ "$purpose" = fresh-check ]; then
  # A Debian root made from Debian's archive, and the client that fetches the demo's page.
  packages=(mmdebstrap curl git)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  # Installing a package never starts its service (nginx on port 80, avahi-daemon on the
  # network): a policy that denies every start while apt runs, unless the machine has one.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Set by install-deps.sh while it installs: no service starts.\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Packages from the npm registry, into build-tools/npm (ignored by git): jQuery for the web
# page (the build copies it into bin/Resources/), playwright-core for the browser test and
# s3rver, the S3-compatible server that the support upload tests and benchmark store into.
if [ "$purpose" = fresh-check ]; then exit 0; fi
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/build-tools/npm"
npm_packages=(jquery@2.1.0)
if [ "$purpose" != demo ] && [ "$purpose" != release ]; then npm_packages+=(playwright-core@1.64.1 s3rver@3.7.1 io-videohub@2.0.0); fi
npm_missing=0
for package in "${npm_packages[@]}"; do
  name="${package%@*}" version="${package##*@}"
  manifest="$npm_dir/node_modules/$name/package.json"
  if [ ! -f "$manifest" ] || ! grep -q "\"version\": *\"$version\"" "$manifest"; then npm_missing=1; fi
done
if [ "$npm_missing" -eq 1 ]; then
  echo "install-deps: installing ${npm_packages[*]} into $npm_dir"
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts \
    "${npm_packages[@]}"
fi
