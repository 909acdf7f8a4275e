"""Every user setting and RPC control on the sample product, through the
running hub: KivHubService is staged and started on the unchanged sample
documents with the main job's own helpers (tools/scripts/demo.d/lib/hub.sh),
with the user settings plug-in at the head of its chain. A pyzmq + msgpack
client sets the graphic EQ, custom tone, dialog and spatial settings of both
endpoints and the speakers' clear dialog setting and preset; kiv-rpc-client
sets and reads every control of its table and every operating mode. Each
setting must change its effect's image in the endpoint's store (read with the
endpoint tool) to a sound image that holds the new value; each control must
read back what was set.

usage: sample_settings_test.py <build folder> <source folder>
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import msgpack
import zmq

BUILD, SRC = (os.path.abspath(path) for path in sys.argv[1:3])
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SRC, "kiv-velmo-user-settings-plugin", "scripts"))
sys.path.insert(0, os.path.join(SRC, "testing", "python"))
import plugin_product  # noqa: E402
from kiv_wire_checks import check, failures  # noqa: E402

TOOL = os.path.join(BUILD, "tools", "endpoint-store", "kiv-endpoint-store")
RPC = os.path.join(BUILD, "tools", "rpc-client", "kiv-rpc-client")
NIL = "00000000-0000-0000-0000-000000000000"
SOURCE_BUS = "5AE158DB-FBB2-4428-8840-92E6C23F9FF8"
CAPABILITY = os.path.join("Windows", "System32", "config", "capabilities", "Tanvo.kivAudioSettings_k8m3qwzpn2v4x")


def start(folder):
    """Stages and starts the hub as the main job does: (pid, request port, headphones id, speakers id)."""
    os.makedirs(os.path.join(folder, "root", os.path.dirname(CAPABILITY)))
    with open(os.path.join(folder, "root", CAPABILITY), "w") as f:
        f.write("uid %d\n" % os.getuid())
    script = ('set -e; build="$1" out="$2" src="$3" install="$2/hub"; . "$src"/tools/scripts/demo.d/lib/hub.sh; '
              'hub_stage; hub_endpoints; hub_start; echo "$hub_pid $KIV_HUB_REQUEST_PORT $headphones $speakers"')
    # Into a file: the hub keeps the shell's output open while it runs.
    with open(os.path.join(folder, "start.txt"), "w+") as output:
        run = subprocess.run(["bash", "-c", script, "hub", BUILD, folder, SRC], stdout=output,
                             stderr=subprocess.STDOUT, env=dict(os.environ, KIV_SYSTEM_ROOT=os.path.join(folder, "root")))
        output.seek(0)
        said = output.read()
    if run.returncode != 0:
        sys.exit("the hub did not start: %s" % said)
    pid, port, headphones, speakers = said.split()[-4:]
    return int(pid), int(port), headphones, speakers


class Hub:
    def __init__(self, port):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 20000)
        self.socket.connect("tcp://127.0.0.1:%d" % port)

    def set(self, state_map):
        self.socket.send(msgpack.packb({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map}))
        return msgpack.unpackb(self.socket.recv(), raw=False)

    def close(self):
        self.socket.close()
        self.context.term()


def image(endpoint, bus, sdk, content_mode, version):
    dump = subprocess.run([TOOL, "dump", endpoint, "{%s}" % bus], capture_output=True, text=True,
                          env=ENV).stdout
    return plugin_product.clear_dialogue_image(dump, sdk, content_mode, version)


def floats(found):
    """The image's parameter words read as floats."""
    return [struct.unpack_from("<f", found, at)[0] for at in range(36, len(found) - 4, 4)]


# (what, topic area, value, effect, its bus, content mode, parameters version, a float the image must hold)
SETTINGS = [
    ("graphic EQ band 3 at +7 dB", "v0/geq/stateMap/%d/", {"enabled": True, "band3": {"gain": 7}},
     plugin_product.GEQ, plugin_product.GROUP_BUS, NIL, 3, 7.0),
    ("bass on at -9.5", "v0/custom/tone/stateMap/%d/", {"bassEnabled": True, "bassLevel": -9.5},
     plugin_product.BASS, plugin_product.GROUP_BUS, plugin_product.CUSTOM_CONTENT_MODE, 1, -9.5),
    ("treble on at 7.25", "v0/custom/tone/stateMap/%d/", {"trebleEnabled": True, "trebleLevel": 7.25},
     plugin_product.TREBLE, plugin_product.GROUP_BUS, plugin_product.CUSTOM_CONTENT_MODE, 1, 7.25),
    ("dialog on at 0.75", "v0/custom/dialog/stateMap/%d/", {"enabled": True, "dialogLevel": 0.75},
     plugin_product.DIALOG, plugin_product.GROUP_BUS, plugin_product.CUSTOM_CONTENT_MODE, 1, 0.75),
    ("spatial in front", "v0/custom/spatial/stateMap/%d/", {"enabled": True, "mode": "KivContentSdkInFront"},
     plugin_product.VIRTUALISER, SOURCE_BUS, plugin_product.CUSTOM_CONTENT_MODE, 1, None),
]


def user_settings(hub, endpoints):
    for device_type, endpoint in endpoints:
        for what, topic, value, sdk, bus, mode, version, wanted in SETTINGS:
            what = "device type %d, %s" % (device_type, what)
            before = image(endpoint, bus, sdk, mode, version)
            reply = hub.set({topic % device_type: value})
            check(reply.get("replyType") == "Success", "%s: taken (%r)" % (what, reply))
            after = image(endpoint, bus, sdk, mode, version)
            check(after is not None and not plugin_product.image_problems(after, sdk, version),
                  "%s: a sound image in the store" % what)
            check(after is not None and after != before, "%s: the image changed" % what)
            if wanted is not None and after is not None:
                check(any(abs(v - wanted) < 1e-6 for v in floats(after)), "%s: the image holds %g" % (what, wanted))
    # Clear dialogue is on the speakers' source bus only, in its content mode.
    speakers = dict(endpoints)[1]
    reply = hub.set({"v0/custom/cleardialog/stateMap/1/": {"enabled": True, "value": 20}})
    check(reply.get("replyType") == "Success", "clear dialog level 20: taken (%r)" % reply)
    level = plugin_product.image_level(image(speakers, SOURCE_BUS, plugin_product.CLEAR_DIALOGUE,
                                             plugin_product.CONTENT_MODE, 2))
    check(level == 20, "clear dialog level 20 in the speakers' clear dialogue image: %r" % level)
    reply = hub.set({"v0/cleardialog/configMap/": {"cleardialogLevel": {"high": 18}},
                     "v0/custom/cleardialogpreset/stateMap/1/": {"cleardialogEnabled": True, "cleardialogLevel": 1}})
    check(reply.get("replyType") == "Success", "clear dialog preset high: taken (%r)" % reply)
    level = plugin_product.image_level(image(speakers, SOURCE_BUS, plugin_product.CLEAR_DIALOGUE,
                                             plugin_product.CONTENT_MODE, 2))
    check(level == 18, "the preset's level 18 in the speakers' clear dialogue image: %r" % level)


def rpc(device, *arguments, said=""):
    """The client's output; a call that is taken as asked says nothing on standard error, one the hub
    does not take as asked says `said` there."""
    run = subprocess.run([RPC, "--device", device] + list(arguments), capture_output=True, text=True, env=ENV,
                         timeout=60)
    check(run.returncode == 0 and (said in run.stderr if said else run.stderr == ""),
          "kiv-rpc-client %s: %s%s" % (" ".join(arguments), run.stdout, run.stderr))
    return run.stdout.strip()


def rpc_values(device_type, endpoint):
    """Values outside a control's range: the hub clamps them, and the client says so, then the value is set back."""
    cases = [("GEQ Band3 Gain", 100, 10, "-10 .. 10 dB", -2), ("GEQ Band3 Gain", -100, -10, "-10 .. 10 dB", -2),
             ("GEQ Enable", 5, 1, "0 .. 1", 1)]
    if device_type == 1:
        cases.append(("ClearDialog Level", 1000, 24, "-24 .. 24", 10))
    for name, value, stored, limits, back in cases:
        rpc(endpoint, "set", name, str(value),
            said="warning: %d is outside %s's range %s; the hub takes the nearest value it can\n"
                 "warning: %s reads back as %d, not %d\n" % (value, name, limits, name, stored, value))
        got = rpc(endpoint, "get", name)
        check(got == str(stored), "device type %d: %s set to %d reads %s" % (device_type, name, value, got))
        rpc(endpoint, "set", name, str(back))


def rpc_controls(endpoints):
    for device_type, endpoint in endpoints:
        # Enabled last: a disabled graphic EQ has no image in the store.
        controls = [("GEQ Enable", 0), ("GEQ Enable", 1)] + [("GEQ Band%d Gain" % band, band - 5) for band in range(10)]
        if device_type == 1:
            controls += [("ClearDialog Level", 10), ("ClearDialog Enable", 0), ("ClearDialog Enable", 1)]
        for name, value in controls:
            rpc(endpoint, "set", name, str(value))
            got = rpc(endpoint, "get", name)
            check(got == str(value), "device type %d: %s set to %d reads %s" % (device_type, name, value, got))
        geq = image(endpoint, plugin_product.GROUP_BUS, plugin_product.GEQ, NIL, 3)
        check(geq is not None and all(any(abs(v - (band - 5)) < 1e-6 for v in floats(geq)) for band in range(10)),
              "device type %d: the band gains set over RPC are in the graphic EQ image: %r" %
              (device_type, geq is not None and floats(geq)))
        rpc_values(device_type, endpoint)
        for mode in ("music", "movie", "voice", "gaming", "custom", "off", "music"):
            rpc(endpoint, "set-mode", mode)
            got = rpc(endpoint, "get-mode")
            check(got.split()[-1:] == [mode], "device type %d: set-mode %s reads %r" % (device_type, mode, got))
    speakers = dict(endpoints)[1]
    level = plugin_product.image_level(image(speakers, SOURCE_BUS, plugin_product.CLEAR_DIALOGUE,
                                             plugin_product.CONTENT_MODE, 2))
    check(level == 10, "the clear dialog level set over RPC is in the speakers' image: %r" % level)


if __name__ == "__main__":
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    ENV = dict(os.environ, KIV_SYSTEM_ROOT=os.path.join(folder, "root"))
    pid = 0
    try:
        pid, port, headphones, speakers = start(folder)
        hub = Hub(port)
        user_settings(hub, [(0, headphones), (1, speakers)])
        hub.close()
        rpc_controls([(0, headphones), (1, speakers)])
    finally:
        if pid:
            os.kill(pid, signal.SIGTERM)
            for _ in range(600):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
        shutil.rmtree(folder, ignore_errors=True)
    print("ok" if not failures else "%d checks failed" % len(failures))
    sys.exit(1 if failures else 0)
