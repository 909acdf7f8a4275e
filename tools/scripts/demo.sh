#!/usr/bin/env bash
# Builds the Release tree and runs the main job on the bundled sample data.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
out="$PWD/build/release/demo"
mkdir -p "$out"
ran=0
for step in tools/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step")"
  bash "$step" build/release "$out"
  ran=1
done
[ "$ran" = 1 ] || echo "no demo steps yet"
echo "demo output in $out"
