#!/usr/bin/env bash
# Installs everything the launcher needs to build, run and test on Debian 12:
# the Debian packages and the page layer's npm packages. Quick and quiet when
# everything is already there. This is the only install step of the project.
# With --bench it also installs the reference tools that only the benchmarks
# run (tools/bench.sh passes it), so tests and CI never wait for them.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # browser engine, windows, web channel
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev libxcb1-dev
  # Qt's own texts in Chinese (native dialogs), the splash's drawing tool
  qt6-translations-l10n librsvg2-bin
  # resource endpoint, scripts, network, compression
  libboost-dev libluajit-5.1-dev luajit lua-dkjson lua-penlight
  libcurl4-openssl-dev libssl-dev openssl libc-ares-dev zlib1g-dev libdeflate-dev libminizip-dev
  libbz2-dev nlohmann-json3-dev libtorrent-rasterbar-dev
  # hardware probes
  libvulkan-dev mesa-vulkan-drivers libpci-dev pci.ids pciutils
  # fonts, shell services
  fonts-wqy-microhei libfontconfig-dev xdg-utils util-linux
  # test and asset tools
  xvfb x11-utils xauth xdotool imagemagick sox ffmpeg zip unzip xdelta3 bsdiff python3-dnslib
  iputils-ping
  # the page test that watches every address the launcher's processes reach
  strace
  # the unpacker the installation ships runs 7-Zip; the Lua linter
  7zip lua-check
  nodejs
)
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(
    # the resource endpoint's bench: reference server and load tool
    nginx-light wrk
    # the downloader's bench: reference client (web seeds and peers)
    aria2
    # the compression rows of the patching bench
    pigz
    # the benches' page faults and peak memory of the reference tools
    time
  )
fi

# One query for all of them (one per package takes seconds on a busy
# machine); a package dpkg does not know is missing.
missing=()
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
  | sed -n 's/^\([^:]*\):.* ok installed$/\1/p' | tr '\n' ' ') "
for p in "${PACKAGES[@]}"; do
  if [[ "$installed" != *" $p "* ]]; then missing+=("$p"); fi
done

# npm ships inside some nodejs builds; Debian packages it apart.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The bench starts nginx itself on 127.0.0.1; the system service that the
  # package starts (on every address) is not wanted.
  if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi

# Page-layer libraries (copied into the resource tree at build time).
if [ ! -f node_modules/.qm-installed ] || [ package.json -nt node_modules/.qm-installed ] \
   || [ package-lock.json -nt node_modules/.qm-installed ]; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.qm-installed
fi
