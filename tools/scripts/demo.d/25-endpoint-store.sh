#!/usr/bin/env bash
# Step: set and read endpoint property-store values from two processes with kiv-endpoint-store
# Lists an endpoint under a fresh system root, sets values in its stores with
# kiv-endpoint-store and dumps them as another process reads them.
set -euo pipefail
build=$1
out=$2
tool="$build"/tools/endpoint-store/kiv-endpoint-store
root="$out"/endpoint-store-root
rm -rf "$root"
export KIV_SYSTEM_ROOT="$root"
endpoint='{0.0.0.00000000}.{7a7a7a7a-0000-4000-8000-000000000001}'
product='{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1}'
bus='{0B0B0B0B-0000-4000-8000-000000000001}'
"$tool" add-endpoint "$endpoint" render 1 "$product" "$bus"
set_values=()
# set_value <store> <key> <type> <value>: sets it and keeps it as a dump prints it.
set_value() {
  "$tool" set "$endpoint" "$@"
  set_values+=("$2 $3 $4")
}
set_value "$product" "$product,2" clsid '{C0C0C0C0-0000-4000-8000-00000000000A}'
set_value "$product" "$product,3" ui4 3   # sequence number 1, ready
set_value "$product" "$product,4" bool true
set_value device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string 'Speakers'
"$tool" set-default render all "$endpoint"
{
  "$tool" list
  echo "device properties:"
  "$tool" dump "$endpoint" device | tee "$root"/dumped.txt
  echo "common store:"
  "$tool" dump "$endpoint" "$product" | tee -a "$root"/dumped.txt
  bus_values=$("$tool" dump "$endpoint" "$bus")
  if [ -n "$bus_values" ]; then printf 'bus store:\n%s\n' "$bus_values"
  else echo "bus store: empty (the hub writes the effects' parameter images here)"; fi
  read_back=0
  for value in "${set_values[@]}"; do grep -qixF "$value" "$root"/dumped.txt && read_back=$((read_back + 1)); done
  echo "read back by another process: $read_back of ${#set_values[@]} values as set"
} | tee "$out"/endpoint-store.txt
