"""Every user setting and RPC control on the sample product, through the
running hub: KivHubService is staged and started on the unchanged sample
documents with the main job's own helpers (tools/scripts/demo.d/lib/hub.sh),
with the user settings plug-in at the head of its chain. A pyzmq + msgpack
client sets the graphic EQ, custom tone, dialog and spatial settings of both
endpoints and the speakers' clear dialog setting and preset; kiv-rpc-client
sets and reads every control of its table and every operating mode. Each
setting must change its effect's image in the endpoint's store (read with the
endpoint tool) to a sound image that holds the new value; each control must
read back what was set. The graphic EQ ships off, as the user setting starts:
no image of it on the group buses, "GEQ Enable" 0, and a reset leaves it so.
The README's hub block run again while the hub runs is refused at its first
step and leaves the running hub's settings file as it was.

With "audible", the same hub serves apo-host streams of the build's sample
music through the chains that carry each setting (the source, mixer and group
buses of both endpoints): every operating mode set through kiv-rpc-client
gives its own sound, every RPC control and every graphic EQ, custom tone,
dialog and spatial setting of the hub's socket changes the output of its
chain (a graphic EQ band its own octave band of the output), and undoing the
setting brings the output back. First, from the shipped state, a reset changes
nothing on either group bus, and the README's recipe ("GEQ Enable" 1, then
"GEQ Band3 Gain" 7) raises the speakers' 250 Hz octave and no octave two or
more away.

With "audible <part> <endpoint>" it checks one part of that (modes, automatic,
geq, custom or voice) on one endpoint (Speakers or Headphones), and with
"audible shipped" the shipped state on both, so that the parts run side by
side as tests of their own.

usage: sample_settings_test.py <build folder> <source folder> [audible shipped | audible <part> <endpoint>]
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
    os.makedirs(os.path.join(folder, "root", os.path.dirname(CAPABILITY)), exist_ok=True)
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


def shipped_state(endpoints):
    """Before any setting: the group buses hold no graphic EQ image and "GEQ Enable" reads 0 (the state the user
    setting starts from); a reset leaves both so."""
    for when in ("as shipped", "after a reset"):
        for device_type, endpoint in endpoints:
            geq = image(endpoint, plugin_product.GROUP_BUS, plugin_product.GEQ, NIL, 3)
            check(geq is None, "device type %d, %s: no graphic EQ image on the group bus (it is off): %r"
                  % (device_type, when, geq is not None and floats(geq)))
            got = subprocess.run([RPC, "--device", endpoint, "get", "GEQ Enable"], capture_output=True, text=True,
                                 env=ENV, timeout=60).stdout.strip()
            check(got == "0", "device type %d, %s: GEQ Enable reads %r, not 0" % (device_type, when, got))
        if when == "as shipped":
            rpc(endpoints[0][1], "reset")


def second_block(folder):
    """The README's hub block again while its hub runs: refused at hub_stage, which names the running process; no
    second hub starts and the running hub's settings file keeps every byte."""
    settings_file = os.path.join(folder, "hub", "CurrentSettings", "CurrentSettings.bin")
    with open(settings_file, "rb") as f:
        settings = f.read()
    script = ('build="$1" out="$2" src="$3" install="$2/hub"; . "$src"/tools/scripts/demo.d/lib/hub.sh; '
              'hub_stage && hub_endpoints && hub_start && echo "started $hub_pid"')
    with open(os.path.join(folder, "again.txt"), "w+") as output:
        try:
            run = subprocess.run(["bash", "-c", script, "hub", BUILD, folder, SRC], stdout=output,
                                 stderr=subprocess.STDOUT, env=ENV, timeout=300)
        finally:
            output.seek(0)
            said = output.read()
            for word in said.split("started ")[1:]:  # a second hub: stopped here
                stop(int(word.split()[0]))
    check(run.returncode != 0 and "hub_stage: KIV Hub Service runs under %s as process %d: stop it first"
          % (ENV["KIV_SYSTEM_ROOT"], PID) in said, "the hub block run again while the hub runs: %s" % said[-2000:])
    with open(settings_file, "rb") as f:
        check(f.read() == settings, "the hub block run again kept the running hub's settings file")


def stop(pid):
    """SIGTERM, and waits until the process has gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(600):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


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


# ---- what each setting does to the sound -----------------------------------

HOST = os.path.join(BUILD, "tools", "apo-host", "apo-host")
MUSIC = None  # the excerpt of the build's sample music the streams take
CENTRES = [31.25 * 2 ** k for k in range(10)]  # the graphic EQ's bands
AUDIBLE_DB = 0.5  # a change smaller than this in every octave band is not heard


def bands(path):
    """The level (dB) of each octave band of the graphic EQ in a stream's output, from its second half second on."""
    import warnings
    import numpy as np
    import scipy.io.wavfile as wavfile
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        _, data = wavfile.read(path)
    data = data.astype(np.float64).reshape(len(data), -1)[24000:, :2]
    spectrum = np.abs(np.fft.rfft(data, axis=0)) ** 2
    frequency = np.fft.rfftfreq(len(data), 1 / 48000)
    return np.array([10 * np.log10(spectrum[(frequency >= c / 2 ** 0.5) & (frequency < c * 2 ** 0.5)].sum() + 1e-30)
                     for c in CENTRES])


def streams(folder, endpoint, buses, what, mode=None):
    """The octave band levels of the sample music through each bus of an endpoint, streamed side by side."""
    runs = {}
    for bus in buses:
        target = os.path.join(folder, "%s-%s-%s.wav" % (endpoint, bus, what.replace(" ", "-").replace("/", "-")))
        arguments = [HOST, "--class", bus, "--endpoint", endpoint, "--input", MUSIC, "--output", target,
                     "--output-channels", "2", "--periods", "480"] + (["--mode", mode] if mode else [])
        runs[bus] = (target, subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                              env=ENV))
    levels = {}
    for bus, (target, run) in runs.items():
        output = run.communicate(timeout=600)[0]
        if check(run.returncode == 0, "%s %s, %s: streamed (%s)" % (endpoint, bus, what, output.strip()[-300:])):
            levels[bus] = bands(target)
    return levels


def changed(before, after):
    """The largest change of an octave band's level between two measurements of one bus."""
    import numpy as np
    return float(np.max(np.abs(after - before)))


class Audible:
    """One endpoint's streams, kept per state, and the checks between them."""

    def __init__(self, folder, name, device_type, endpoint, hub):
        self.folder, self.name, self.device_type, self.endpoint, self.hub = folder, name, device_type, endpoint, hub

    def measure(self, buses, what, mode=None):
        return streams(self.folder, self.name, buses, what, mode)

    def differs(self, what, before, after, bus):
        if bus in before and bus in after:
            check(changed(before[bus], after[bus]) > AUDIBLE_DB, "%s: %s changes the output of the %s' %s (by %.2f dB"
                  " at most)" % (self.name, what, self.name.lower(), bus, changed(before[bus], after[bus])))

    def returns(self, what, before, after, bus):
        if bus in before and bus in after:
            check(changed(before[bus], after[bus]) < 0.05, "%s: undoing %s brings the %s output back (%.3f dB off)"
                  % (self.name, what, bus, changed(before[bus], after[bus])))

    def setting(self, what, bus, do, undo, baseline):
        """Applies a setting, checks that its chain sounds different, undoes it and checks that it sounds as before."""
        do()
        self.differs(what, baseline, self.measure([bus], what), bus)
        undo()
        self.returns(what, baseline, self.measure([bus], what + " undone"), bus)

    def geq_bands(self, what, set_gains, baseline):
        """Sets band k to +8 dB (k even) or -8 dB (k odd), or the reverse: each octave band of the output follows its
        own (the band's neighbours, set the other way, pull its edges)."""
        import numpy as np
        for sign in (1, -1):
            gains = [sign * (8 if k % 2 == 0 else -8) for k in range(10)]
            set_gains(gains)
            after = self.measure(["efx"], "%s %+d" % (what, sign))
            if "efx" in after and "efx" in baseline:
                moved = after["efx"] - baseline["efx"]
                check(all(np.sign(moved[k]) == np.sign(gains[k]) and abs(moved[k]) > 1.0 for k in range(10)),
                      "%s: %s: each octave band of the group bus's output follows its band's gain %s: %s"
                      % (self.name, what, gains, np.round(moved, 1).tolist()))
            set_gains([0] * 10)
            self.returns("%s %+d" % (what, sign), baseline, self.measure(["efx"], what + " undone"), "efx")

    def set(self, state_map):
        reply = self.hub.set(state_map)
        check(reply.get("replyType") == "Success", "%s: the hub took %r (%r)" % (self.name, state_map, reply))

    def rpc(self, *arguments):
        return rpc(self.endpoint, *arguments)

    def modes(self):
        # Every operating mode has a sound of its own on the source and mixer buses (custom
        # also on the group bus); music again sounds as music did.
        self.rpc("set-mode", "music")
        heard = {"music": self.measure(["sfx", "mfx", "efx"], "music")}
        for mode in ("movie", "voice", "gaming", "custom", "off"):
            self.rpc("set-mode", mode)
            heard[mode] = self.measure(["sfx", "mfx", "efx"], mode)
        for i, a in enumerate(heard):
            for b in list(heard)[i + 1:]:
                apart = max((changed(heard[a][bus], heard[b][bus]) for bus in heard[a] if bus in heard[b]), default=0)
                check(apart > AUDIBLE_DB, "%s: the %s and %s modes sound different (%.2f dB apart at most)"
                      % (self.name, a, b, apart))
        self.rpc("set-mode", "music")
        self.returns("the music mode", heard["music"], self.measure(["sfx", "mfx"], "music again"), "sfx")

    def automatic(self):
        # Automatic: the processing mode's content mode (movie for a movie stream), not the stored one.
        self.rpc("set-mode", "music")
        movie_stream = self.measure(["sfx"], "music, movie stream", "movie")
        self.rpc("set-mode", "automatic")
        automatic = self.measure(["sfx"], "automatic, movie stream", "movie")
        self.differs("the automatic mode on a movie stream", movie_stream, automatic, "sfx")
        self.rpc("set-mode", "movie")
        self.returns("the automatic mode (the movie mode)", automatic, self.measure(["sfx"], "movie, movie stream",
                                                                                   "movie"), "sfx")

    def geq(self):
        d = self.device_type
        # The graphic EQ on the group bus, in the music mode: RPC controls, then the hub's socket.
        self.rpc("set-mode", "music")
        self.rpc("set", "GEQ Enable", "1")
        for band in range(10):
            self.rpc("set", "GEQ Band%d Gain" % band, "0")
        flat = self.measure(["efx"], "graphic EQ flat")
        self.geq_bands("GEQ Band<n> Gain", lambda gains: [self.rpc("set", "GEQ Band%d Gain" % k, str(g))
                                                           for k, g in enumerate(gains)], flat)
        topic = "v0/geq/stateMap/%d/" % d
        self.geq_bands("graphic EQ bands", lambda gains: self.set(
            {topic: {"band%d" % k: {"gain": float(g)} for k, g in enumerate(gains)}}), flat)
        # A flat graphic EQ sounds as none: switched off and on with a band raised.
        self.rpc("set", "GEQ Band4 Gain", "6")
        raised = self.measure(["efx"], "graphic EQ band 4 raised")
        self.setting("GEQ Enable 0", "efx", lambda: self.rpc("set", "GEQ Enable", "0"),
                     lambda: self.rpc("set", "GEQ Enable", "1"), raised)
        self.setting("graphic EQ enabled false", "efx", lambda: self.set({topic: {"enabled": False}}),
                     lambda: self.set({topic: {"enabled": True}}), raised)
        self.rpc("set", "GEQ Band4 Gain", "0")

    def custom(self):
        d = self.device_type
        # The custom tone and dialog settings on the group bus, the spatial one on the source bus.
        self.rpc("set-mode", "custom")
        spatial = "v0/custom/spatial/stateMap/%d/" % d
        # Every custom setting written once, at the tuning's levels: each write sets all four effects.
        self.set({"v0/custom/tone/stateMap/%d/" % d: {"bassEnabled": True, "bassLevel": -6.0, "trebleEnabled": True,
                                                      "trebleLevel": 4.5},
                  "v0/custom/dialog/stateMap/%d/" % d: {"enabled": True, "dialogLevel": 0.2},
                  spatial: {"enabled": True, "mode": "KivContentSdkInFront"}})
        custom = self.measure(["sfx", "efx"], "custom")
        for area, change, back in (
                ("tone", {"bassEnabled": False}, {"bassEnabled": True}),
                ("tone", {"bassLevel": 0.0}, {"bassLevel": -6.0}),
                ("tone", {"trebleEnabled": False}, {"trebleEnabled": True}),
                ("tone", {"trebleLevel": 9.0}, {"trebleLevel": 4.5}),
                ("dialog", {"enabled": False}, {"enabled": True}),
                ("dialog", {"dialogLevel": 1.0}, {"dialogLevel": 0.2})):
            topic = "v0/custom/%s/stateMap/%d/" % (area, d)
            self.setting("%s %r" % (area, change), "efx", lambda: self.set({topic: change}),
                         lambda: self.set({topic: back}), custom)
        for change in ({"mode": "KivContentSdkWide"}, {"enabled": False}):
            self.setting("spatial %r" % change, "sfx", lambda: self.set({spatial: change}),
                         lambda: self.set({spatial: {"enabled": True, "mode": "KivContentSdkInFront"}}), custom)

    def voice(self):
        # Clear dialogue on the source bus, in the voice mode: the RPC controls.
        self.rpc("set-mode", "voice")
        voice = self.measure(["sfx"], "voice")
        self.setting("ClearDialog Level 24", "sfx", lambda: self.rpc("set", "ClearDialog Level", "24"),
                     lambda: self.rpc("set", "ClearDialog Level", "12"), voice)
        self.setting("ClearDialog Enable 0", "sfx", lambda: self.rpc("set", "ClearDialog Enable", "0"),
                     lambda: self.rpc("set", "ClearDialog Enable", "1"), voice)
        self.rpc("set-mode", "music")


def install():
    """The object and the build's effect plug-ins, before the hub starts: the hub offers the automatic mode only
    when it finds an object that takes it."""
    installed = subprocess.run([HOST, "--install-built", "--install-platform-configuration",
                                os.path.join(SRC, "samples", "platform-configuration", "platform-configuration.xml"),
                                "--register"], capture_output=True, text=True, env=ENV)
    if installed.returncode != 0:
        sys.exit("apo-host did not install the object: %s%s" % (installed.stdout, installed.stderr))


def excerpt():
    """The sample music's first 1.5 s: as telling, and streamed in a third of the time."""
    global MUSIC
    import scipy.io.wavfile as wavfile
    rate, data = wavfile.read(os.path.join(BUILD, "samples", "music-48k-stereo.wav"))
    MUSIC = os.path.join(FOLDER, "music-excerpt.wav")
    wavfile.write(MUSIC, rate, data[:3 * rate // 2])


def from_shipped(endpoints):
    """From the shipped state, before any setting: a reset sounds as nothing on either group bus; the README's
    recipe raises the speakers' 250 Hz octave (band 3) and leaves the octaves two or more away."""
    import numpy as np
    shipped = {name: streams(FOLDER, name, ["efx"], "shipped") for _, name, _ in endpoints}
    speakers = next(endpoint for _, name, endpoint in endpoints if name == "Speakers")
    rpc(speakers, "reset")
    for _, name, _ in endpoints:
        after = streams(FOLDER, name, ["efx"], "reset from shipped")
        if "efx" in shipped[name] and "efx" in after:
            moved = changed(shipped[name]["efx"], after["efx"])
            check(moved < 0.05, "%s: a reset from the shipped state changes the group bus's output by %.2f dB"
                  % (name, moved))
    rpc(speakers, "set", "GEQ Enable", "1")
    rpc(speakers, "set", "GEQ Band3 Gain", "7")
    after = streams(FOLDER, "Speakers", ["efx"], "README graphic EQ recipe")
    if "efx" in shipped["Speakers"] and "efx" in after:
        moved = after["efx"] - shipped["Speakers"]["efx"]
        far = [k for k in range(10) if abs(k - 3) >= 2]
        check(moved[3] > 4.0 and all(abs(moved[k]) < 1.0 for k in far),
              "Speakers: GEQ Enable 1 and GEQ Band3 Gain 7 from the shipped state raise the 250 Hz octave and no "
              "octave two or more away: %s" % np.round(moved, 1).tolist())
    rpc(speakers, "set", "GEQ Band3 Gain", "0")


# The parts of the audible check, each a test of its own (a hub of its own) per endpoint.
SECTIONS = ("modes", "automatic", "geq", "custom", "voice")


def audible(port, endpoint, section):
    """One part of the audible check on one endpoint, (device type, name, id)."""
    excerpt()
    hub = Hub(port)
    device_type, name, endpoint_id = endpoint
    try:
        getattr(Audible(FOLDER, name, device_type, endpoint_id, hub), section)()
    finally:
        hub.close()


if __name__ == "__main__":
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    ENV = dict(os.environ, KIV_SYSTEM_ROOT=os.path.join(folder, "root"))
    pid = 0
    # A time-out's SIGTERM still stops the hub below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    hearing = sys.argv[3:4] == ["audible"]
    if hearing and sys.argv[4:] != ["shipped"] and (len(sys.argv) != 6 or sys.argv[4] not in SECTIONS
                                                   or sys.argv[5] not in ("Speakers", "Headphones")):
        sys.exit("usage: sample_settings_test.py <build folder> <source folder> [audible shipped | audible <%s> "
                 "<Speakers|Headphones>]" % "|".join(SECTIONS))
    try:
        if hearing:
            FOLDER = folder
            install()
        pid, port, headphones, speakers = start(folder)
        PID = pid
        if hearing and sys.argv[4] == "shipped":
            excerpt()
            from_shipped([(1, "Speakers", speakers), (0, "Headphones", headphones)])
        elif hearing:
            audible(port, {"Speakers": (1, "Speakers", speakers), "Headphones": (0, "Headphones", headphones)}[sys.argv[5]],
                    sys.argv[4])
        else:
            shipped_state([(0, headphones), (1, speakers)])
            hub = Hub(port)
            user_settings(hub, [(0, headphones), (1, speakers)])
            hub.close()
            rpc_controls([(0, headphones), (1, speakers)])
            second_block(folder)
    finally:
        if pid:
            stop(pid)
        shutil.rmtree(folder, ignore_errors=True)
    print("ok" if not failures else "%d checks failed" % len(failures))
    sys.exit(1 if failures else 0)
