#!/usr/bin/env bash
# Step: the hub with the user settings plug-in: clear dialog settings sent to the running hub become tunings in the speakers' store; the graphic EQ, a tone setting, a mode and the clear dialog level changed through RPC and the socket, each heard in the output per octave band
# KivHubService starts under a fresh system root with the user settings plug-in
# KivUserSettingsPlugin as its request-handler plug-in, on the sample product,
# which has clear dialogue on both source buses (in the voice mode) and the
# graphic EQ and tone effects on both group buses. A pyzmq + msgpack client
# changes the speakers' clear dialog setting and preset while the hub runs;
# each change is shown as the hub's reply, the publication and the image the
# hub wrote into the speakers' store. Then apo-host streams the sample music
# through the speakers' chain that carries each setting before and after it is
# changed: the graphic EQ (shipped off) switched on and one band raised through
# kiv-rpc-client, the custom mode chosen through it, the custom treble level
# raised through the socket, the voice mode and the clear dialog level through
# kiv-rpc-client; for each the level of every octave band of the output is
# printed before -> after. SIGTERM stops the hub, and the persisted settings
# are printed (kept in <out-dir>/user-settings.txt).
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" user-settings
# shellcheck source=lib/apo-host.sh
. "$(dirname "$0")"/lib/apo-host.sh
scripts="$src"/kiv-velmo-user-settings-plugin/scripts
hub_stage
# No default settings: the user settings come from the client below.
/usr/bin/python3 -c 'import sys, msgpack; sys.stdout.buffer.write(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {}}))' \
  > "$install"/DefaultSettings/defaults.bin
hub_endpoints
# The object is installed before the hub starts.
apo_host_install > "$install"/apo-host-install.txt

{
  hub_start
  hub_stop_on_exit
  echo "KivHubService (pid $hub_pid) runs with $(ls "$install"/UserSettingsPlugin) for product $product"
  /usr/bin/python3 -B - "$KIV_HUB_REQUEST_PORT" "$KIV_HUB_PUBLISH_PORT" "$tool" "$speakers" "$speakers_source" "$scripts" <<'PY'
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
change("the headphones' level (their own clear dialogue tuning; the speakers' stays)",
       {"v0/custom/cleardialog/stateMap/0/": {"value": 6}})
client.close()
sub.close()
context.term()
PY
  echo "== the settings heard: the sample music through the speakers' chain that carries each, before -> after"
  /usr/bin/python3 -B - "$KIV_HUB_REQUEST_PORT" "$host" "$speakers" "$sample" "$build/tools/rpc-client/kiv-rpc-client" \
    "$out" "$src" <<'PY'
import runpy
import subprocess
import sys
import types
import msgpack
import zmq
port, host, speakers, sample, rpc_client, out, src = sys.argv[1:8]
summary = types.SimpleNamespace(**runpy.run_path(src + "/tools/scripts/demo-summary.py"))
BUSES = {"sfx": "source bus", "efx": "group bus"}
context = zmq.Context()
client = context.socket(zmq.REQ)
client.setsockopt(zmq.LINGER, 0)
client.setsockopt(zmq.RCVTIMEO, 10000)
client.connect("tcp://127.0.0.1:" + port)
count = 0


def levels(bus):
    global count
    count += 1
    target = "%s/user-settings-%d-%s.wav" % (out, count, bus)
    run = subprocess.run([host, "--class", bus, "--endpoint", speakers, "--input", sample, "--output", target,
                          "--periods", "480"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("apo-host failed: " + run.stdout + run.stderr)
    rate, channels = summary.read_wav(target)
    return summary.octave_levels(channels, rate)


def rpc(*arguments):
    run = subprocess.run([rpc_client, "--device", speakers] + list(arguments), capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("kiv-rpc-client failed: " + run.stdout + run.stderr)
    return run.stdout.strip()



def socket(state_map):
    client.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map}))
    reply = msgpack.unpackb(client.recv(), raw=False)
    if reply.get("replyType") != "Success":
        sys.exit("the hub refused %r: %r" % (state_map, reply))


def heard(what, how, bus, change, suppressing=False):
    before = levels(bus)
    change()
    after = levels(bus)
    lines, largest, at = summary.band_changes(before, after)
    print("%s (%s), speakers' %s, per octave band:" % (what, how, BUSES[bus]))
    for line in lines:
        print("  " + line)
    if suppressing:
        fallen = [a - b for a, b in zip(after, before) if a - b <= -1.0]
        print("  the dialogue enhancer keeps what it takes for speech and turns the rest down: the sample music"
              " holds no speech, only a sung vowel line, so %d of %d bands fall (by up to %.1f dB)" % (
                  len(fallen), len(before), -min(fallen, default=0.0)))
    print("setting heard: %s, speakers' %s: %+.1f dB at %g Hz" % (what, BUSES[bus], largest, at))
    if abs(largest) < 0.5:
        sys.exit("%s changed nothing that can be heard" % what)


rpc("set-mode", "music")
# The graphic EQ ships off: switched on, flat, and band 3 raised, from the shipped state.
heard("graphic EQ on, band 3 (250 Hz) at +7 dB", 'kiv-rpc-client set "GEQ Enable" 1, set "GEQ Band3 Gain" 7', "efx",
      lambda: (rpc("set", "GEQ Enable", "1"), rpc("set", "GEQ Band3 Gain", "7")))
heard("the custom mode", "kiv-rpc-client set-mode custom: bass, treble and dialog enhancement join", "efx",
      lambda: rpc("set-mode", "custom"))
# The custom settings at the tuning's levels first (each write sets every custom effect), then the treble raised.
socket({"v0/custom/tone/stateMap/1/": {"bassEnabled": True, "bassLevel": -6.0, "trebleEnabled": True,
                                       "trebleLevel": 4.5},
        "v0/custom/dialog/stateMap/1/": {"enabled": True, "dialogLevel": 0.2}})
heard("custom treble level 4.5 -> 9 dB", "SetState v0/custom/tone/stateMap/1/ {'trebleLevel': 9.0}", "efx",
      lambda: socket({"v0/custom/tone/stateMap/1/": {"trebleLevel": 9.0}}))
heard("the voice mode", "kiv-rpc-client set-mode voice: clear dialogue at level 12 on the source bus", "sfx",
      lambda: rpc("set-mode", "voice"), suppressing=True)
heard("clear dialog level 12 -> -24", 'kiv-rpc-client set "ClearDialog Level" -24', "sfx",
      lambda: rpc("set", "ClearDialog Level", "-24"))
rpc("set-mode", "music")
client.close()
context.term()
PY
  hub_stop "; the settings it persisted (CurrentSettings/CurrentSettings.bin):"
  /usr/bin/python3 -B - "$install"/CurrentSettings/CurrentSettings.bin "$src" <<'PY'
import runpy
import sys
import msgpack
summary = runpy.run_path(sys.argv[2] + "/tools/scripts/demo-summary.py")
with open(sys.argv[1], "rb") as f:
    state = msgpack.unpackb(f.read(), raw=False).get("stateMap", {})
for line in summary["describe_settings"](state, summary["content_mode_names"]()):
    print("  " + line)
print("  (this step's default settings are empty, so the hub started every device type with processing off;"
      " kiv-rpc-client set-mode switched the speakers' on)")
PY
  [ "$code" = 0 ]
} | tee "$out"/user-settings.txt
