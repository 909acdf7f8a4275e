#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/scripts/install-deps.sh --tests
cpus=$(nproc)
cmake --preset asan
# One compile more than CPUs keeps them busy through links and generators;
# twice as many tests as CPUs, since many wait on the processes they start.
cmake --build --preset asan -j "$((cpus + 1))"
ctest --preset asan -j "$((cpus * 2))"
