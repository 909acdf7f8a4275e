#!/usr/bin/env bash
# Step: the hub with the user settings plug-in: clear dialog, graphic EQ and custom tone settings sent to the running hub become tunings in the speakers' store
# KivHubService starts under a fresh system root with the user settings plug-in
# KivUserSettingsPlugin as its request-handler plug-in, on the sample product,
# which has clear dialogue on the speakers' source bus and the graphic EQ and
# tone effects on their group bus. A pyzmq + msgpack client changes the
# speakers' clear dialog setting and preset, one graphic EQ band and one
# custom tone setting while the hub runs; each change is shown as the hub's
# reply, the publication and the image the hub wrote into the speakers' store
# (for the graphic EQ and tone, the image before and after, and the 32-bit
# words of it that changed, read as floats). SIGTERM stops the hub,
# and the persisted settings are printed (kept in <out-dir>/user-settings.txt).
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" user-settings
scripts="$src"/kiv-velmo-user-settings-plugin/scripts
hub_stage
# No default settings: the user settings come from the client below.
/usr/bin/python3 -c 'import sys, msgpack; sys.stdout.buffer.write(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {}}))' \
  > "$install"/DefaultSettings/defaults.bin
hub_endpoints

{
  hub_start
  hub_stop_on_exit
  echo "KivHubService (pid $hub_pid) runs with $(ls "$install"/UserSettingsPlugin) for product $product"
  /usr/bin/python3 -B - "$KIV_HUB_REQUEST_PORT" "$KIV_HUB_PUBLISH_PORT" "$tool" "$speakers" "$speakers_source" "$scripts" <<'PY'
import struct
import subprocess
import sys
import msgpack
import zmq
request_port, publish_port, tool, speakers, bus, scripts = sys.argv[1:7]
sys.path.insert(0, scripts)
import plugin_product

context = zmq.Context()
client = context.socket(zmq.REQ)
client.setsockopt(zmq.LINGER, 0)
client.setsockopt(zmq.RCVTIMEO, 10000)
client.connect("tcp://127.0.0.1:" + request_port)
sub = context.socket(zmq.SUB)
sub.setsockopt(zmq.LINGER, 0)
processing = "v2/processing/%s/stateMap/" % plugin_product.PRODUCT
for prefix in (b"v0/custom/", b"v0/geq/", b"v0/cleardialog/", processing.encode()):
    sub.setsockopt(zmq.SUBSCRIBE, prefix)
sub.connect("tcp://127.0.0.1:" + publish_port)
# An empty processing state map republishes the processing state: once one
# arrives, the subscription is in place.
for _ in range(100):
    client.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {processing: {}}}))
    client.recv()
    if sub.poll(100):
        break
while sub.poll(200):
    sub.recv_multipart()


def image():
    dump = subprocess.run([tool, "dump", speakers, "{%s}" % bus], capture_output=True, text=True, check=True).stdout
    found = plugin_product.clear_dialogue_image(dump)
    if found is None:
        return "no clear dialogue image"
    problems = plugin_product.image_problems(found)
    level = plugin_product.image_level(found)
    return "%d-byte clear dialogue image (%s)%s" % (
        len(found), ", ".join(problems) or "container and CRC-32s sound",
        "" if level is None else ", level field %d" % level)


def group_image(sdk, content_mode, version):
    dump = subprocess.run([tool, "dump", speakers, "{%s}" % plugin_product.GROUP_BUS], capture_output=True,
                          text=True, check=True).stdout
    return plugin_product.clear_dialogue_image(dump, sdk, content_mode, version)


def describe(image, sdk, version):
    if image is None:
        return "none"
    problems = plugin_product.image_problems(image, sdk, version)
    return "%d bytes (%s): %s" % (len(image), ", ".join(problems) or "container and CRC-32s sound", image.hex())


def tuning_change(what, state_map, name, sdk, content_mode, version):
    before = group_image(sdk, content_mode, version)
    print("%s image on the speakers' group bus before: %s" % (name, describe(before, sdk, version)))
    change(what, state_map, show=False)
    after = group_image(sdk, content_mode, version)
    print("  %s image after: %s" % (name, describe(after, sdk, version)))
    if before is not None and after is not None and len(before) == len(after):
        words = ["byte %d: %g -> %g" % (at, struct.unpack_from("<f", before, at)[0], struct.unpack_from("<f", after, at)[0])
                 for at in range(36, len(after) - 4, 4) if before[at:at + 4] != after[at:at + 4]]
        print("  changed parameter words: %s" % ("; ".join(words) or "none"))


def change(what, state_map, show=True):
    client.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map}))
    reply = msgpack.unpackb(client.recv(), raw=False)
    print("%s: %r" % (what, state_map))
    print("  reply: %s" % ", ".join("%s=%r" % item for item in sorted(reply.items())))
    while sub.poll(500):
        topic, value = sub.recv_multipart()
        if topic.decode() == processing:
            continue
        print("  published %s = %r" % (topic.decode(), msgpack.unpackb(value, raw=False)))
    if show:
        print("  speakers' store: %s" % image())


speakers_topic = "v0/custom/cleardialog/stateMap/1/"
print("before any setting, speakers' store: %s" % image())
change("clear dialog on, level 12", {speakers_topic: {"enabled": True, "value": 12}})
change("level 30 (beyond the effect's range)", {speakers_topic: {"value": 30}})
change("preset high, with high configured as 18",
       {"v0/cleardialog/configMap/": {"cleardialogLevel": {"high": 18}},
        "v0/custom/cleardialogpreset/stateMap/1/": {"cleardialogEnabled": True, "cleardialogLevel": 1}})
change("a NaN level (refused)", {speakers_topic: {"value": float("nan")}})
change("the headphones (no clear dialogue effect there)", {"v0/custom/cleardialog/stateMap/0/": {"value": 6}})
tuning_change("graphic EQ on, band 3 at +7 dB", {"v0/geq/stateMap/1/": {"enabled": True, "band3": {"gain": 7}}},
              "graphic EQ (common)", plugin_product.GEQ, "00000000-0000-0000-0000-000000000000", 3)
tuning_change("custom tone: bass on at -6 dB", {"v0/custom/tone/stateMap/1/": {"bassEnabled": True, "bassLevel": -6}},
              "bass enhancement (custom mode)", plugin_product.BASS, plugin_product.CUSTOM_CONTENT_MODE, 1)
client.close()
sub.close()
context.term()
PY
  hub_stop "; persisted user settings:"
  /usr/bin/python3 - "$install"/CurrentSettings/CurrentSettings.bin <<'PY'
import sys
import msgpack
with open(sys.argv[1], "rb") as f:
    state = msgpack.unpackb(f.read(), raw=False).get("stateMap", {})
for topic, value in sorted(state.items()):
    print("  %s = %r" % (topic, value))
PY
  [ "$code" = 0 ]
} | tee "$out"/user-settings.txt
