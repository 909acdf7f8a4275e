#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test.
set -euo pipefail
. "$(dirname "$0")"/lib/usage.sh
cd "$(dirname "$0")/../.."
bash tools/scripts/install-deps.sh --tests
cpus=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$cpus"
# Twice as many tests as CPUs: many wait on the processes they start.
ctest --preset asan -j "$((cpus * 2))"
