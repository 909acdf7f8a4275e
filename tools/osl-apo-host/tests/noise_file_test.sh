#!/usr/bin/env bash
# osl-apo-host with the threshold scenario: a noise parameter file the library
# refuses is named as refused, and the environment it reports then is marked
# as the built-in thresholds'; a file it takes is not.
#   noise_file_test.sh <kiv-endpoint-store> <osl-apo-host> <OslApoSrvDll.so> <effect-setting server>
set -euo pipefail
tool=$1 host=$2 library=$3 server=$4
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for file in good bad; do
  export KIV_SYSTEM_ROOT="$work/$file"
  mic='{0.0.1.00000000}.{5c3d2e1f-0000-4000-8000-00000000000c}'
  keys='{913DFF54-0B79-4E96-B3DE-577F235B619B}'
  "$tool" add-endpoint "$mic" capture 1 > /dev/null
  "$tool" set "$mic" device "$keys,1" ui4 1
  "$tool" set "$mic" device "$keys,0" ui4 3
  "$tool" set-default capture all "$mic"
  "$host" install-effect-setting "$server" 'C:\Windows\System32\Codec\ApoEffectSetting.so' > /dev/null
  config="$KIV_SYSTEM_ROOT"/Windows/System32/Osl/Config
  mkdir -p "$config"
  if [ "$file" = good ]; then
    printf 'lower=-70\nupper=-55\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=1000\n' > "$config"/noise_params.txt
  else
    printf 'lower=-70\nupper=-55\n' > "$config"/noise_params.txt
  fi
  output="$("$host" run "$library" "$mic" 10 -40 -80 2>&1)"
  echo "$output"
  refused=no
  grep -q "^the noise parameter file .*noise_params.txt was refused (" <<< "$output" && refused=yes
  marked=$(grep -c 'environment .* (built-in thresholds: the noise parameter file was refused)$' <<< "$output" || true)
  if { [ "$file" = bad ] && { [ $refused = no ] || [ "$marked" != 2 ]; }; } ||
     { [ "$file" = good ] && { [ $refused = yes ] || [ "$marked" != 0 ]; }; }; then
    echo "FAIL: the $file file: refusal said: $refused, environment lines marked: $marked" >&2
    status=1
  fi
done
exit $status
