#!/usr/bin/env bash
# Step: clear dialogue: the hub switched to the clear dialog content mode, the speakers' source bus runs the neural dialogue enhancer on the sample WAV
# KivHubService starts under a fresh system root on the sample documents;
# a SetState on its processing topic selects the product's clear dialog
# content mode, whose tuning enables clear dialogue on the speakers' source
# bus; apo-host streams the sample WAV through that bus and prints the
# effects that ran and the stream's delay. The output is
# <out-dir>/apo-host-speakers-clear-dialog.wav, the report
# <out-dir>/clear-dialogue.txt.
set -euo pipefail
build=$1
out=$2
src="$(cd "$(dirname "$0")/../../.." && pwd)"
install="$out"/clear-dialogue-job
export KIV_SYSTEM_ROOT="$install"/root
# shellcheck source=lib/hub.sh
. "$(dirname "$0")"/lib/hub.sh
host="$build/tools/apo-host/apo-host"
sample="$src/samples/audio/tones-48k-stereo.wav"
hub_stage
hub_endpoints

{
  hub_start
  hub_stop_on_exit
  sdks=()
  while IFS= read -r library; do sdks+=(--install-sdk "$library"); done < <(
    find "$(cd "$build" && pwd)" -path "$(cd "$out" && pwd)" -prune -o -name 'kiv-*-generic-*-shared.so' -print)
  "$host" --install "$build/kiv-velmo-apo/kiv-velmo-apo.so" "${sdks[@]}" \
    --install-platform-configuration "$src/samples/platform-configuration/platform-configuration.xml" --register
  /usr/bin/python3 - "$KIV_HUB_REQUEST_PORT" "$product" <<'PY'
import sys, uuid
import msgpack
import zmq
port, product = int(sys.argv[1]), sys.argv[2].upper()
clear_dialog = uuid.UUID("3098BDE8-E75D-4839-92DC-121A0731C432")
context = zmq.Context()
socket = context.socket(zmq.REQ)
socket.setsockopt(zmq.LINGER, 0)
socket.setsockopt(zmq.RCVTIMEO, 10000)
socket.connect("tcp://127.0.0.1:%d" % port)
topic = "v1/processing/%s/stateMap/" % product
socket.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState",
                           "stateMap": {topic: {"enabled": True, "contentMode": clear_dialog.bytes}}}))
reply = msgpack.unpackb(socket.recv(), raw=False)
socket.close()
context.term()
if "errorMessage" in reply or reply.get("requestType") == "Error":
    sys.exit("the hub refused the clear dialog content mode: %r" % reply)
print("the hub runs the clear dialog content mode {%s}" % clear_dialog)
PY
  echo "== speakers, source bus, clear dialog content mode"
  "$host" --class sfx --endpoint "$speakers" --input "$sample" \
    --output "$out/apo-host-speakers-clear-dialog.wav" --periods 480
  kill -TERM "$hub_pid"
  code=0
  wait "$hub_pid" || code=$?
  echo "KivHubService stopped with SIGTERM: exit code $code"
  echo "wrote $out/apo-host-speakers-clear-dialog.wav"
  [ "$code" = 0 ]
} | tee "$out"/clear-dialogue.txt
