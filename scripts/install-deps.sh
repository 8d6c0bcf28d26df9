#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Runs apt-get only when something is missing; uses sudo only when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev
  libsdl2-dev libsdl2-ttf-dev libfontconfig-dev libx11-dev fonts-dejavu-core
  xvfb xdotool x11-utils x11-apps imagemagick
  clang libclang-rt-14-dev
  hyperfine time clang-format
  libplplot-dev plplot-driver-cairo
  libhdf5-dev libgsl-dev python3-h5py python3-numpy
  zlib1g-dev libzstd-dev
  gzip zstd
  openmpi-bin libopenmpi-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
