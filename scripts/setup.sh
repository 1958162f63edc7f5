#!/usr/bin/env bash
# Installs everything vaxo needs to build, test and run on a fresh Debian machine.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libopencv-dev libopencv-contrib-dev
  libqrencode-dev
  libssl-dev
  libicu-dev
  libcurl4-openssl-dev
  ffmpeg
  chromium
  xvfb xauth
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine; install Debian's only where they are missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# The browser driver is pinned by package-lock.json; `npm ci` installs exactly that.
if [ -f package-lock.json ]; then
  pinned=$(node -p "require('./package-lock.json').packages['node_modules/patchright-core'].version")
  installed=$(node -p "try { require('./node_modules/patchright-core/package.json').version } catch (e) { '' }" 2>/dev/null || true)
  if [ "$pinned" != "$installed" ]; then
    npm ci --no-audit --no-fund
  fi
fi
echo "setup: done"
