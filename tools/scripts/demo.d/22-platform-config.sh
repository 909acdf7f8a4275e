#!/usr/bin/env bash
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
KIV_SYSTEM_ROOT="$system_root" "$build"/tools/platform-config/kiv-platform-config | tee "$out"/platform-config.txt
