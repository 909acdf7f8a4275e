#!/usr/bin/env bash
# Reads the sample product configuration and tuning package as the hub does and
# prints what they hold (kept in <out-dir>/tuning-check.txt).
set -euo pipefail
build=$1
out=$2
root="$(cd "$(dirname "$0")/../../.." && pwd)"
"$build"/tools/tuning-check/kiv-tuning-check \
  "$root"/samples/tuning/ProductConfiguration.xml \
  "$root"/samples/tuning/TuningPackage.xml | tee "$out"/tuning-check.txt
