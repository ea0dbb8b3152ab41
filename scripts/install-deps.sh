#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need. Idempotent: it
# asks apt only for what is missing, and updates the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libasio-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium wrk nginx-light
  clang libclang-rt-dev
  libavahi-client-dev avahi-daemon dbus iproute2
  libsdbus-c++-dev dbus-daemon python3-dbus python3-gi
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core xvfb xauth
)
# The machine may bring its own Node.js with npm; Debian's only when there is none.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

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
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Packages from the npm registry, into build-tools/npm (ignored by git): jQuery for the web
# page (the build copies it into bin/Resources/) and playwright-core for the browser test.
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/build-tools/npm"
npm_packages=(jquery@2.1.0 playwright-core@1.64.1)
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
