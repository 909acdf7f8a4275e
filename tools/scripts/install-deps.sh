#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need (Debian 12, as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev libxml2-utils
  libgtest-dev libgmock-dev libbenchmark-dev libtorch-dev
  libxerces-c-dev xsdcxx libzmq3-dev cppzmq-dev libmsgpack-cxx-dev
  libspdlog-dev libfmt-dev libtinyxml2-dev libsimpleini-dev libsndfile1-dev
  zlib1g-dev libfftw3-dev libkissfft-dev libebur128-dev libsoxr-dev libzita-convolver-dev libssl-dev
  python3 python3-numpy python3-scipy python3-zmq python3-msgpack
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
