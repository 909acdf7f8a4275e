#!/usr/bin/env bash
# Starts the hub service KivHubService as a child under a fresh system root on
# the sample product configuration and tuning package, with two product
# endpoints listed; it writes the product tuning into their stores; a pyzmq +
# msgpack client asks it for its devices; SIGTERM stops it. Prints the reply,
# the endpoints' state descriptors, the exit code and the status reports (kept
# in <out-dir>/hub-service.txt).
set -euo pipefail
build=$1
out=$2
src="$(cd "$(dirname "$0")/../../.." && pwd)"
tool="$build"/tools/endpoint-store/kiv-endpoint-store
service="$build"/kiv-corvel-component/kiv-corvel-service/KivHubService
plugin="$build"/kiv-corvel-component/request-handler/kiv-pass-through-request-handler.so
install="$out"/hub-service
rm -rf "$install"
mkdir -p "$install"/{sdks,translators,UserSettingsPlugin,CurrentSettings,DefaultSettings}
export KIV_SYSTEM_ROOT="$install"/root

# The effect definitions and compilers and the translators the hub loads; the
# pass-through request-handler plug-in, listing the sample product.
# The output folder may lie inside the build tree: leave it out of the search.
find "$(cd "$build" && pwd)" -path "$(cd "$out" && pwd)" -prune -o \
  \( -name 'kiv-*-definition-shared.so' -o -name 'kiv-*-compiler-shared.so' \) \
  -exec cp {} "$install"/sdks/ \;
cp "$build"/kiv-general-purpose-translator/kiv-general-purpose-translator-shared.so \
  "$build"/kiv-ctc-translator/kiv-ctc-translator-shared.so "$install"/translators/
cp "$plugin" "$install"/UserSettingsPlugin/
read -r product buses < <(/usr/bin/python3 - "$src"/samples/tuning/ProductConfiguration.xml <<'PY'
import sys
import xml.etree.ElementTree as ElementTree
ptm = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
root = ElementTree.parse(sys.argv[1]).getroot()
buses = sorted({u.text.strip() for bus in root.iter(ptm + "bus") for u in bus.findall(ptm + "uuid")})
print(root.find(ptm + "uuid").text.strip(), " ".join("{%s}" % b for b in buses))
PY
)
echo "{$product}" > "$install"/UserSettingsPlugin/kiv-pass-through-request-handler.products
/usr/bin/python3 -c 'import msgpack, sys; sys.stdout.buffer.write(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {}}))' \
  > "$install"/DefaultSettings/defaults.bin

headphones='{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000001}'
speakers='{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000002}'
# shellcheck disable=SC2086
"$tool" add-endpoint "$headphones" render 1 "{$product}" $buses
"$tool" set "$headphones" device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string 'Headphones'
"$tool" set "$headphones" device '{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0' ui4 3
# shellcheck disable=SC2086
"$tool" add-endpoint "$speakers" render 1 "{$product}" $buses
"$tool" set "$speakers" device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string 'Speakers'
"$tool" set "$speakers" device '{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0' ui4 1
"$tool" set-default render all "$speakers"

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
export KIV_HUB_REQUEST_PORT=$(free_port) KIV_HUB_PUBLISH_PORT=$(free_port)
status_log="$KIV_SYSTEM_ROOT/Windows/System32/services/KIV Hub Service.log"

{
  "$service" "$src"/samples/tuning/ProductConfiguration.xml "$src"/samples/tuning/TuningPackage.xml \
    "$install"/sdks "$install"/translators "$install"/UserSettingsPlugin \
    "$install"/CurrentSettings/CurrentSettings.bin "$install"/DefaultSettings/defaults.bin > "$install"/stdout.txt &
  pid=$!
  for _ in $(seq 300); do
    grep -q $'^[0-9]*\t16\t4\t' "$status_log" 2>/dev/null && break
    sleep 0.1
  done
  echo "KivHubService (pid $pid) is running; GetState v0/device/ on tcp://127.0.0.1:$KIV_HUB_REQUEST_PORT:"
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
  echo "status reports (state, controls accepted, exit code, service exit code, checkpoint, wait hint):"
  cut -f3- "$status_log" | sed 's/^/  /'
  [ "$code" = 0 ]
} | tee "$out"/hub-service.txt
