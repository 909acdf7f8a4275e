#!/usr/bin/env bash
# Step: the README's recipes (own audio, effect switch, RPC client) run as written on the tree the main job built
# tools/scripts/readme-recipes.sh runs every command block of the README's
# sections on one's own audio and on controlling the running hub, in order,
# in one shell in the project folder, printing each command and what it
# printed (kept in <out-dir>/readme-recipes.txt; here a command's output of
# more than 12 lines shows its first 6).
set -euo pipefail
build=$1
out=$2
bash "$(dirname "$0")"/../readme-recipes.sh "$build" 2>&1 | tee "$out"/readme-recipes.txt | awk -v kept="$out/readme-recipes.txt" '
  function flush() {
    if (n > 12) { for (i = 1; i <= 6; i++) print held[i]; print "  ... " n - 6 " more lines (all in " kept ")" }
    else for (i = 1; i <= n; i++) print held[i]
    n = 0
  }
  /^(\$|--) / { flush(); print; command = 1; next }
  command && /^  / { print; next }
  { command = 0; held[++n] = $0 }
  END { flush() }'
