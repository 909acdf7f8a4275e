#!/usr/bin/env bash
# Step: the README's recipes (own audio, effect switch, RPC client) run as written on the tree the main job built
# tools/scripts/readme-recipes.sh runs every command block of the README's
# sections on one's own audio and on controlling the running hub, in order,
# in one shell in the project folder (kept in <out-dir>/readme-recipes.txt).
set -euo pipefail
build=$1
out=$2
bash "$(dirname "$0")"/../readme-recipes.sh "$build" 2>&1 | tee "$out"/readme-recipes.txt
