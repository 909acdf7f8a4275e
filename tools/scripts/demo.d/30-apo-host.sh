#!/usr/bin/env bash
# Step: the whole system: the hub writes the endpoint stores, the engine stand-in streams the sample music through each endpoint's chains
# The whole system: KivHubService starts under a fresh system root on the
# sample product configuration and tuning package and writes the endpoint
# stores; apo-host installs and registers the processing object and its effect
# plug-ins in that root and streams the sample music through the source-bus
# object of each endpoint, then that output through its mixer-bus object and
# that through its group-bus object, following the hub's store changes, and
# prints which effects ran with their latency; SIGTERM stops the hub. The
# processed WAVs are <out-dir>/apo-host-<endpoint>[-mixer|-group].wav; the report is kept in
# <out-dir>/apo-host.txt.
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" system-job
# shellcheck source=lib/apo-host.sh
. "$(dirname "$0")"/lib/apo-host.sh
hub_stage
hub_endpoints

{
  hub_start
  hub_stop_on_exit
  echo "KivHubService (pid $hub_pid, request-handler plug-in $(ls "$install"/UserSettingsPlugin)) wrote the endpoint stores; speakers state descriptor: $("$tool" get "$speakers" "{$product}" "{$product},3")"
  # The processing object and the effect plug-ins of its chains.
  apo_host_install --list-classes
  # Each endpoint's source bus, then its mixer bus on what the source bus gave.
  for endpoint in speakers headphones; do
    id=${!endpoint}
    echo "== $endpoint, source bus"
    "$host" --class sfx --endpoint "$id" --input "$sample" --output "$out/apo-host-$endpoint.wav" --periods 480
    echo "== $endpoint, mixer bus"
    "$host" --class mfx --endpoint "$id" --input "$out/apo-host-$endpoint.wav" \
      --output "$out/apo-host-$endpoint-mixer.wav" --periods 480
    echo "== $endpoint, group bus"
    "$host" --class efx --endpoint "$id" --input "$out/apo-host-$endpoint-mixer.wav" \
      --output "$out/apo-host-$endpoint-group.wav" --periods 480
  done
  hub_stop
  echo "wrote $out/apo-host-{speakers,headphones}{,-mixer,-group}.wav"
  echo "(an effect of a chain runs only in the content modes the tuning package tunes it for on that bus, here" \
    "the hub's first, Music: step 2 marks them; the summary names each effect that did not run, and why)"
  [ "$code" = 0 ]
} | tee "$out"/apo-host.txt
