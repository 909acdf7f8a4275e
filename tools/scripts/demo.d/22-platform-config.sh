#!/usr/bin/env bash
# Step: install the sample platform configuration and print the product model the processing object reads
# Installs the sample platform configuration through the sample INI file under a
# fresh system root and prints the product model the processing object reads
# from it (kept in <out-dir>/platform-config.txt).
set -euo pipefail
build=$1
out=$2
root="$(cd "$(dirname "$0")/../../.." && pwd)"
system_root="$out/platform-config-root"
rm -rf "$system_root"
config="$system_root/Windows/System32/KIV/PC/Tamsa/bin/Config"
mkdir -p "$config"
cp "$root"/samples/platform-configuration/kiv-apo.ini "$root"/samples/platform-configuration/platform-configuration.xml "$config"/
KIV_SYSTEM_ROOT="$system_root" "$build"/tools/platform-config/kiv-platform-config > "$out"/platform-config.txt
# Each platform's chains per endpoint and bus; the mode maps and effect list stay in the file.
awk '
  /^platform / || /^  endpoint [a-z]+:$/ { print; next }
  /^    [a-z]+:$/ { bus = $1; next }
  /^      [0-9]+[.] / { chain[bus] = chain[bus] (chain[bus] ? " -> " : "") $2 (/bypass/ ? "*" : ""); order[bus] = 1 }
  /^    dsp:/ { for (b in order) print "    " b " " chain[b]; delete chain; delete order }' "$out"/platform-config.txt
echo "(* bypassed in some system modes; the whole model: $out/platform-config.txt)"
