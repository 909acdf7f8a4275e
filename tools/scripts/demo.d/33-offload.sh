#!/usr/bin/env bash
# Step: offload: the speakers' offload object runs its parametric equalizer on a simulated DSP, the headphones' falls back to the host
# The offload processing objects (omfx) of both endpoints, each chain the
# content equalizer on the host ahead of the parametric equalizer through its
# proxy. Each endpoint's topology leads to a simulated DSP of its own: the
# speakers' DSP has the parametric equalizer's module, so the chain offloads
# and the DSP logs its compiled image and enable command; the headphones' DSP
# lacks it, so the whole chain falls back to the host and the DSP gets nothing. The processed WAVs are <out-dir>/apo-host-<endpoint>-offload.wav;
# the report is kept in <out-dir>/offload.txt.
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" offload-job
# shellcheck source=lib/apo-host.sh
. "$(dirname "$0")"/lib/apo-host.sh
dsp_program="$build/platform/simulated-dsp/kiv-simulated-dsp"
offload_platform=7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a12
peq=AB941249-1569-48D2-B111-4DF3DFBAB75B
hub_stage
# The sample product tunes the source and mixer buses; a copy of it gives
# each endpoint an offload bus (the omfx class id) tuned as its mixer bus, so
# the hub writes the offload objects' stores too.
omfx=ABA50C18-7F12-4339-A680-9D2368A087B9
product_configuration="$install"/ProductConfiguration.xml
/usr/bin/python3 - "$src"/samples/tuning/ProductConfiguration.xml "$product_configuration" "$omfx" <<'PY'
import copy
import sys
import xml.etree.ElementTree as ElementTree
ptm = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
for prefix, uri in (("ptm", ptm[1:-1]), ("kiv", "http://schemas.kiv-audio.example/Kiv/Audio"),
                    ("ds", "http://www.w3.org/2000/09/xmldsig#")):
    ElementTree.register_namespace(prefix, uri)
tree = ElementTree.parse(sys.argv[1])
for configurations in tree.getroot().iter(ptm + "endpointConfigurations"):
    buses = configurations.findall(ptm + "busConfigurations")
    mixer = next(b for b in buses if b.find(ptm + "bus/" + ptm + "busType").text.strip() == "mixer")
    offload = copy.deepcopy(mixer)
    offload.find(ptm + "bus/" + ptm + "uuid").text = sys.argv[3]
    configurations.insert(list(configurations).index(mixer) + 1, offload)
tree.write(sys.argv[2], xml_declaration=True, encoding="UTF-8")
PY
buses="$buses {$omfx}"
hub_endpoints

dsp_pids=()
stop_all() {
  kill -TERM "$hub_pid" 2>/dev/null || true
  for pid in "${dsp_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}

# start_dsp <name> <effect uuid>: a DSP with the offload platform's module and
# one available effect module (compiled parameters version 3, 48 kHz, 32
# frames, 2 channels); waits until it accepts calls.
start_dsp() {
  local folder="$KIV_SYSTEM_ROOT/dsp"
  mkdir -p "$folder"
  printf 'name %s\nfamily intel\nmodule %s 42\nnode 11 1 1\neffect %s 100.200.300.400 1 3 48000 32 2 1 0\n' \
    "$1" "$offload_platform" "$2" > "$folder/$1.conf"
  "$dsp_program" --config "$folder/$1.conf" &
  dsp_pids+=($!)
  for _ in $(seq 300); do
    [ -s "$folder/$1.address" ] && return 0
    sleep 0.02
  done
  echo "the simulated DSP $1 did not start" >&2
  return 1
}

# What the host sent the DSP: its image and enable commands, in order.
dsp_traffic() {
  grep -E '^(image|enable) ' "$KIV_SYSTEM_ROOT/dsp/$1.log" 2>/dev/null | cut -d' ' -f1-3 | paste -sd';' - || true
}

{
  hub_start
  trap stop_all EXIT
  echo "KivHubService (pid $hub_pid) wrote the endpoint stores"
  sdks=()
  while IFS= read -r library; do sdks+=(--install-sdk "$library"); done < <(
    find "$(cd "$build" && pwd)" -path "$(cd "$out" && pwd)" -prune -o \
      \( -name 'kiv-*-generic-*-shared.so' -o -name 'KivPeqProxy*-shared.so' \) -print)
  "$host" --install "$build/kiv-velmo-apo/kiv-velmo-apo.so" "${sdks[@]}" \
    --install-platform-configuration "$platform_configuration" --register
  # The headphones' DSP has no equalizer module of the chain's, only the content equalizer's.
  start_dsp speakers-dsp "$peq"
  start_dsp headphones-dsp A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377
  "$host" --endpoint "$speakers" --offload-topology speakers-dsp
  "$host" --endpoint "$headphones" --offload-topology headphones-dsp
  for endpoint in speakers headphones; do
    id=${!endpoint}
    echo "== $endpoint, omfx bus"
    "$host" --class omfx --endpoint "$id" --input "$sample" --output "$out/apo-host-$endpoint-offload.wav" --periods 480
    traffic=$(dsp_traffic "$endpoint-dsp")
    if [ -n "$traffic" ]; then
      echo "offload: $endpoint: the chain runs offloaded on $endpoint-dsp, which received: $traffic" \
        "(a simulated DSP filters no audio: apo-host-$endpoint-offload.wav is the input, delayed)"
    else
      echo "offload: $endpoint: the chain fell back to the host; $endpoint-dsp received nothing"
    fi
  done
  hub_stop
  echo "wrote $out/apo-host-{speakers,headphones}-offload.wav"
  [ "$code" = 0 ]
} | tee "$out"/offload.txt
