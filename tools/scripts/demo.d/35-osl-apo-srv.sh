#!/usr/bin/env bash
# Step: switch a capture endpoint between noise and quiet mode with OslApoSrvDll on a scripted noise level
# Under a fresh system root: a capture endpoint that supports adaptive switching
# with the threshold scenario (3), the stand-in effect-setting server and a
# noise parameter file; osl-apo-host then loads the library as its caller does,
# switches it on and publishes a noise level that goes loud, quiet and loud
# again, printing what the library reports and the conditions it set.
set -euo pipefail
build=$1
out=$2
tool="$build"/tools/endpoint-store/kiv-endpoint-store
host="$build"/tools/osl-apo-host/osl-apo-host
root="$out"/osl-apo-srv-root
rm -rf "$root"
export KIV_SYSTEM_ROOT="$root"
mic='{0.0.1.00000000}.{5c3d2e1f-0000-4000-8000-00000000000c}'
keys='{913DFF54-0B79-4E96-B3DE-577F235B619B}'
"$tool" add-endpoint "$mic" capture 1 > /dev/null
"$tool" set "$mic" device "$keys,1" ui4 1   # supports adaptive switching
"$tool" set "$mic" device "$keys,0" ui4 3   # the threshold scenario
"$tool" set-default capture all "$mic"
"$host" install-effect-setting "$build"/platform/effect-setting/kiv-apo-effect-setting-server.so \
  'C:\Windows\System32\Codec\ApoEffectSetting.so'
config="$root"/Windows/System32/Osl/Config
mkdir -p "$config"
printf 'lower=-70\nupper=-55\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=1000\n' > "$config"/noise_params.txt
echo "noise_params.txt: $(tr '\n' ' ' < "$config"/noise_params.txt)"
[ "$(id -u)" = 0 ] || echo "note: the library reads only sections the system account owns; run as root to see it switch"
"$host" run "$build"/OslApoSrvDll/OslApoSrvDll.so "$mic" 250 \
  -40 -41 -40 -45 -80 -82 -85 -83 -80 -84 -78 -62 -41 -40 -42 -39 | tee "$out"/osl-apo-srv.txt
