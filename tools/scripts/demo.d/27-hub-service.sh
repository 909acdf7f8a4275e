#!/usr/bin/env bash
# Step: start the hub service from its fixed folders, ask it for its devices over its request socket, stop it with SIGTERM
# Starts the hub service KivHubService as a child under a fresh system root
# without a command line: it runs from a staged folder (a hard link of the
# executable beside Config/kiv-common.ini, which names the sample product
# configuration, and the folders TuningPackage, DefaultSettings,
# CurrentSettings, UserSettingsPlugin with KivUserSettingsPlugin, translators
# and sdks), with two product endpoints listed; it writes the product tuning
# into their stores; a pyzmq + msgpack client asks it for its devices; SIGTERM
# stops it. Prints the layout, the reply, the endpoints' state descriptors, the
# exit code and the status reports (kept in <out-dir>/hub-service.txt).
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" hub-service
hub_stage
hub_endpoints

{
  [ -e "$install"/CurrentSettings/CurrentSettings.bin ] && current=kept || current=missing
  hub_start fixed
  hub_stop_on_exit
  pid=$hub_pid
  echo "KivHubService (pid $pid) runs as $install/KivHubService with no arguments, from the folders beside it:"
  (cd "$install" && find Config TuningPackage DefaultSettings CurrentSettings UserSettingsPlugin -type f | sort |
    sed 's/^/  /')
  echo "  translators: $(ls "$install"/translators | wc -l) libraries, sdks: $(ls "$install"/sdks | wc -l) libraries"
  sed 's/^/  Config\/kiv-common.ini: /' "$install"/Config/kiv-common.ini
  if [ $current = missing ] && [ -e "$install"/CurrentSettings/CurrentSettings.bin ]; then
    echo "  CurrentSettings/CurrentSettings.bin was missing before the start: the hub created it from DefaultSettings/defaults.bin"
  fi
  echo "GetState v0/device/ on tcp://127.0.0.1:$KIV_HUB_REQUEST_PORT:"
  /usr/bin/python3 - "$KIV_HUB_REQUEST_PORT" <<'PY'
import sys
import msgpack
import zmq
context = zmq.Context()
client = context.socket(zmq.REQ)
client.setsockopt(zmq.LINGER, 0)
client.setsockopt(zmq.RCVTIMEO, 10000)
client.connect("tcp://127.0.0.1:" + sys.argv[1])
client.send(msgpack.packb({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/device/"}))
reply = msgpack.unpackb(client.recv(), raw=False)
for topic, value in sorted(reply.get("stateMap", {}).items()):
    print("  %s = %r" % (topic, value))
client.close()
context.term()
PY
  echo "state descriptors written at start (sequence number << 1 | ready):"
  for endpoint in "$headphones" "$speakers"; do
    echo "  $endpoint: $("$tool" get "$endpoint" "{$product}" "{$product},3")"
  done
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  echo "stopped with SIGTERM: exit code $code"
  echo "status reports the service sent to the service control stand-in:"
  states=(- stopped "start pending" "stop pending" running "continue pending" "pause pending" paused)
  while IFS=$'\t' read -r _ _ state accepted exit_code service_code checkpoint wait_hint; do
    controls=()
    (( accepted & 1 )) && controls+=(stop)
    (( accepted & 2 )) && controls+=(pause/continue)
    (( accepted & 4 )) && controls+=(shutdown)
    (( accepted & 256 )) && controls+=(pre-shutdown)
    printf '  %s; accepts %s; exit code %s (service-specific %s); checkpoint %s, wait hint %s ms\n' \
      "${states[$state]:-state $state}" "${controls[*]:-no controls}" "$exit_code" "$service_code" "$checkpoint" "$wait_hint"
  done < "$status_log"
  [ "$code" = 0 ]
} | tee "$out"/hub-service.txt
