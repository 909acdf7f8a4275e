#!/usr/bin/env bash
# Step: clear dialogue: the hub switched to the clear dialog content mode (the product's voice mode), the speakers' source bus runs the neural dialogue enhancer on the sample WAV; the clear dialog level changed mid-stream
# KivHubService starts under a fresh system root on the sample documents;
# a SetState on its processing topic selects the product's clear dialog
# content mode, whose tuning enables clear dialogue on the speakers' source
# bus; apo-host streams the sample WAV through that bus and prints the
# effects that ran and the stream's delay. Then apo-host streams it again at
# the pace of a sound card while a client sets the speakers' clear dialog
# level through the hub's request socket, one second in: the user settings
# plug-in writes the clear dialogue tuning into the speakers' store, the
# processing object follows, and the output's level before and after the
# change is printed. The outputs are
# <out-dir>/apo-host-speakers-clear-dialog{,-level}.wav, the report
# <out-dir>/clear-dialogue.txt.
set -euo pipefail
# shellcheck source=lib/job.sh
. "$(dirname "$0")"/lib/job.sh "$1" "$2" clear-dialogue-job
# shellcheck source=lib/apo-host.sh
. "$(dirname "$0")"/lib/apo-host.sh
hub_stage
hub_endpoints

{
  hub_start
  hub_stop_on_exit
  echo "KivHubService (pid $hub_pid) runs with $(ls "$install"/UserSettingsPlugin)"
  apo_host_install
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
  echo "== speakers, source bus, clear dialog level set mid-stream"
  /usr/bin/python3 -B - "$KIV_HUB_REQUEST_PORT" "$tool" "$speakers" "$speakers_source" "$host" "$sample" \
    "$out/apo-host-speakers-clear-dialog.wav" "$out/apo-host-speakers-clear-dialog-level.wav" "$src" <<'PY'
import runpy
import types
import subprocess
import sys
import time
import msgpack
import zmq
port, tool, speakers, bus, host, sample, reference_path, output, src = sys.argv[1:10]
sys.path.insert(0, src + "/kiv-velmo-user-settings-plugin/scripts")
import plugin_product
summary = types.SimpleNamespace(**runpy.run_path(src + "/tools/scripts/demo-summary.py"))


def stored_level():
    dump = subprocess.run([tool, "dump", speakers, "{%s}" % bus], capture_output=True, text=True, check=True).stdout
    return plugin_product.image_level(plugin_product.clear_dialogue_image(dump))


level = -24
before = stored_level()
stream = subprocess.Popen([host, "--class", "sfx", "--endpoint", speakers, "--input", sample, "--output", output,
                           "--periods", "480", "--realtime", "--verbose"], stdout=subprocess.PIPE, text=True)
# The processing object is locked once the effects at lock are printed; the first period follows.
for line in stream.stdout:
    if line.startswith("effects at lock:"):
        break
started = time.monotonic()
time.sleep(1.0)
context = zmq.Context()
client = context.socket(zmq.REQ)
client.setsockopt(zmq.LINGER, 0)
client.setsockopt(zmq.RCVTIMEO, 10000)
client.connect("tcp://127.0.0.1:" + port)
topic = "v0/custom/cleardialog/stateMap/1/"
sent = time.monotonic() - started
client.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": {topic: {"value": level}}}))
reply = msgpack.unpackb(client.recv(), raw=False)
client.close()
context.term()
rest = stream.stdout.read()
if stream.wait() != 0:
    sys.exit("apo-host failed")
sys.stdout.write(rest)
after = stored_level()
print("%.2f s into the stream: SetState %s {'value': %d}: %s" % (
    sent, topic, level, ", ".join("%s=%r" % item for item in sorted(reply.items()))))
print("speakers' store, clear dialogue tuning of the clear dialog mode: level field %s before, %s after" % (before, after))

# Against the first run, at the tuning's level: the same until the change, then what the new level does.
rate, channels = summary.read_wav(output)
_, reference = summary.read_wav(reference_path)
_, source = summary.read_wav(sample)
print("the first run's output against the input (RMS): %s: the dialogue enhancer suppresses what it does not take"
      " for speech, and the sample music holds no speech, only a sung vowel line" % ", ".join(
          "ch%d %+.1f dB" % (index, summary.levels(out[:len(into)])[0] - summary.levels(into)[0])
          for index, (out, into) in enumerate(zip(reference, source))))
window = lambda c, a, b: summary.levels(c[int(a * rate):int(b * rate)])[0]
print("output level per 100 ms, ch0: %s dB" % " ".join(
    "%.1f" % window(channels[0], t / 10, (t + 1) / 10) for t in range(int(10 * len(channels[0]) / rate))))
changes = []
for index, (channel, first) in enumerate(zip(channels, reference)):
    early = window(channel, 0.2, 0.9) - window(first, 0.2, 0.9)
    late = window(channel, 1.4, 1.95) - window(first, 1.4, 1.95)
    changes.append((early, late))
    print("ch%d against the first run: %+.1f dB before the change (0.2-0.9 s), %+.1f dB after it (1.4-1.95 s)" % (
        index, early, late))
# The enhancer takes the sample's sung line for dialogue: the lowest level turns it down.
print("setting change: clear dialog level %s -> %s mid-stream; output against level %s: %s dB before, %s dB after"
      " (expected the same before, lower after)" % (before, after, before, " / ".join("%+.1f" % c[0] for c in changes),
                                                   " / ".join("%+.1f" % c[1] for c in changes)))
if (reply.get("replyType") != "Success" or after != level
        or any(abs(early) > 0.2 for early, _ in changes) or max(late for _, late in changes) >= 0.0
        or min(late for _, late in changes) > -0.5):
    sys.exit("the clear dialog level did not reach the running stream as set")
PY
  hub_stop
  echo "wrote $out/apo-host-speakers-clear-dialog{,-level}.wav"
  [ "$code" = 0 ]
} | tee "$out"/clear-dialogue.txt
