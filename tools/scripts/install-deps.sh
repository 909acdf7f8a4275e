#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root). With --tests it adds what the
# tests, fuzzers and benchmarks need: their oracles (numpy, scipy, PyTorch, FFTW,
# libebur128, libsoxr, libsamplerate, ...), clang for the fuzzers, lld for the
# sanitizer build's links and Google Benchmark.
set -euo pipefail
. "$(dirname "$0")"/lib/usage.sh
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libxerces-c-dev xsdcxx libzmq3-dev cppzmq-dev libmsgpack-cxx-dev
  libspdlog-dev libfmt-dev libtinyxml2-dev libsimpleini-dev libsndfile1-dev
  python3 python3-zmq python3-msgpack
)
if [ "${1:-}" = --tests ]; then
  packages+=(
    git clang libclang-rt-14-dev lld libxml2-utils libbenchmark-dev
    zlib1g-dev libfftw3-dev libkissfft-dev libebur128-dev libsoxr-dev libsamplerate0-dev libzita-convolver-dev libssl-dev
    python3-numpy python3-scipy python3-torch espeak-ng
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--tests]" >&2
  exit 2
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log=${KIV_APT_LOG:-/dev/stdout}
  echo "installing ${#missing[@]} Debian packages: ${missing[*]}"
  if ! { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } >>"$log" 2>&1; then
    [ "$log" = /dev/stdout ] || echo "apt-get failed; its output is in $log" >&2
    exit 1
  fi
fi
