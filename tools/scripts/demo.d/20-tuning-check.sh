#!/usr/bin/env bash
# Step: read the sample product configuration and tuning package as the hub does
# Reads the sample product configuration and tuning package as the hub does and
# prints what they hold (kept in <out-dir>/tuning-check.txt).
set -euo pipefail
build=$1
out=$2
root="$(cd "$(dirname "$0")/../../.." && pwd)"
"$build"/tools/tuning-check/kiv-tuning-check \
  "$root"/samples/tuning/ProductConfiguration.xml \
  "$root"/samples/tuning/TuningPackage.xml > "$out"/tuning-check.txt
# The product, its endpoints and each bus's effects; the tunings stay in the file.
awk '
  /^    effect: / { sub(/^    effect: (KIV )?/, ""); sub(/ [0-9]+[.][0-9]+[.][0-9].*/, ""); fx = fx (fx ? ", " : "") $0; next }
  { if (fx) { print "      " fx; fx = "" } }
  /^(product|endpoint|  bus|content mode|auto selection|signature|tuning package)/ { print }
  END { if (fx) print "      " fx }' "$out"/tuning-check.txt
echo "the $(grep -c 'tuning: ' "$out"/tuning-check.txt) tunings with their requirements: $out/tuning-check.txt"
