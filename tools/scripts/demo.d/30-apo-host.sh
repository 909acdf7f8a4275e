#!/usr/bin/env bash
# Installs and registers the processing object in a fresh system root, lists
# and creates its classes, and streams the sample WAV through it in engine
# periods of varying size. The output is the pass-through of the input.
set -euo pipefail
build=$1
out=$2
root="$out/apo-system-root"
rm -rf "$root"
mkdir -p "$root"
export KIV_SYSTEM_ROOT="$root"
host="$build/tools/apo-host/apo-host"
sample="$(cd "$(dirname "$0")/../../.." && pwd)/samples/audio/tones-48k-stereo.wav"
"$host" --install "$build/kiv-velmo-apo/kiv-velmo-apo.so" --register --list-classes --create-all
"$host" --class efx --input "$sample" --output "$out/apo-host-constant-480.wav" --periods 480
"$host" --class sfx --input "$sample" --output "$out/apo-host-random.wav" --periods random:1024 --seed 7 --in-place
echo "wrote $out/apo-host-constant-480.wav and $out/apo-host-random.wav"
