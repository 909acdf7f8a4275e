"""Black-box test of the user settings plug-in in the running hub service:
KivHubService runs as a child process under a fresh system root on the sample
documents (which carry the plug-in's product id and the effects it writes), with
the codec vendor's auto mode selected (scripts/plugin_product.py). The plug-in is the
only request-handler plug-in; its definitions (the effects' own) come from
Release/ below the hub's working folder.
pyzmq + msgpack clients use the hub's request and publication sockets; the
endpoint tool reads the stores the hub wrote, the RPC client sets and reads
controls over the hub's local RPC interface, and images are checked (container,
uuid, version, both CRC-32s; the clear dialogue level field); the settings file
is read after SIGTERM, and a second start replays it. Covered: clear dialog
levels and presets, refused and failed settings, the codec vendor's auto mode,
graphic EQ and custom tone settings, and a clear dialog level set over RPC.

usage: user_settings_wire_test.py <KivHubService> <KivUserSettingsPlugin> <clear dialogue definition>
                                  <kiv-endpoint-store> <samples/tuning> <translators, ':'-separated>
                                  <effect libraries, ':'-separated> <kiv-rpc-client>
"""
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import msgpack
import zmq

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import plugin_product  # noqa: E402
from plugin_product import PRODUCT  # noqa: E402

SERVICE, PLUGIN, DEFINITION, TOOL, SAMPLES = sys.argv[1:6]
TRANSLATORS = [path for path in sys.argv[6].split(":") if path]
EFFECTS = [path for path in sys.argv[7].split(":") if path]
RPC_CLIENT = sys.argv[8]
CAPABILITY = os.path.join("Windows", "System32", "config", "capabilities", "Tanvo.kivAudioSettings_k8m3qwzpn2v4x")
HEADPHONES = "{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000001}"
SPEAKERS = "{0.0.0.00000000}.{ee000000-0000-4000-8000-000000000002}"
NAME_KEY = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14"
FORM_FACTOR_KEY = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0"
STATUS_LOG = os.path.join("Windows", "System32", "services", "KIV Hub Service.log")
EVENT_LOG = os.path.join("Windows", "System32", "winevt", "Logs", "Application.log")
RUNNING = 4
SPEAKERS_TOPIC = "v0/custom/cleardialog/stateMap/1/"
HEADPHONES_TOPIC = "v0/custom/cleardialog/stateMap/0/"
PRESET_TOPIC = "v0/custom/cleardialogpreset/stateMap/1/"
CONFIG_TOPIC = "v0/cleardialog/configMap/"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
from kiv_wire_checks import check, failures, pack, pick_hub_ports, start_hub, started_service, unpack  # noqa: E402


# The sample product without the headphones' clear dialogue, whose tuning the hub then refuses.
WITHOUT = ("headphones", plugin_product.CLEAR_DIALOGUE)
DOCUMENT, BUSES, SPEAKER_SOURCE_BUS = plugin_product.product_document(
    os.path.join(SAMPLES, "ProductConfiguration.xml"), auto_selection_mode="ostrel", without=WITHOUT)
TUNING = plugin_product.tuning_document(os.path.join(SAMPLES, "TuningPackage.xml"), WITHOUT)


class Install:
    def __init__(self):
        self.folder = tempfile.mkdtemp()
        os.chmod(self.folder, 0o755)
        self.root = os.path.join(self.folder, "root")
        self.env = dict(os.environ, KIV_SYSTEM_ROOT=self.root)
        pick_hub_ports(self.env)
        for name in ("sdks", "translators", "UserSettingsPlugin", "CurrentSettings", "DefaultSettings", "Release"):
            os.makedirs(self.path(name))
        shutil.copy(PLUGIN, self.path("UserSettingsPlugin"))
        # The sample's clear dialogue tuning is the effect's own image: the
        # definition that reads it is the effect's, among the effects below.
        if not any("kiv-clear-dialogue-generic-sdk-definition" in os.path.basename(e) for e in EFFECTS):
            shutil.copy(DEFINITION, self.path("Release"))
        for n, library in enumerate(EFFECTS):
            shutil.copy(library, self.path("sdks", "effect-%d.so" % n))
            if "-definition-" in os.path.basename(library):  # the effects the plug-in edits
                shutil.copy(library, self.path("Release"))
        for library in TRANSLATORS:
            shutil.copy(library, self.path("translators"))
        with open(self.path("ProductConfiguration.xml"), "w") as f:
            f.write(DOCUMENT)
        with open(self.path("TuningPackage.xml"), "w") as f:
            f.write(TUNING)
        with open(self.path("DefaultSettings", "defaults.bin"), "wb") as f:
            f.write(pack({"protocolVersion": 1, "requestType": "SetState", "stateMap": {}}))
        for endpoint, name, form_factor in ((HEADPHONES, "Headphones", 3), (SPEAKERS, "Speakers", 1)):
            self.tool("add-endpoint", endpoint, "render", "1", "{%s}" % PRODUCT, *("{%s}" % b for b in BUSES))
            self.tool("set", endpoint, "device", NAME_KEY, "string", name)
            self.tool("set", endpoint, "device", FORM_FACTOR_KEY, "ui4", str(form_factor))
        self.tool("set-default", "render", "all", SPEAKERS)
        os.makedirs(os.path.dirname(os.path.join(self.root, CAPABILITY)))
        with open(os.path.join(self.root, CAPABILITY), "w") as f:
            f.write("uid %d\n" % os.getuid())

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def tool(self, *arguments):
        result = subprocess.run([TOOL, *arguments], env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(arguments), result.stderr))
        return result.stdout

    def settings_file(self):
        return self.path("CurrentSettings", "CurrentSettings.bin")

    def running_reports(self):
        try:
            with open(os.path.join(self.root, STATUS_LOG)) as f:
                return sum(1 for line in f if line.strip() and int(line.split("\t")[2]) == RUNNING)
        except FileNotFoundError:
            return 0

    def start(self):
        """Starts the hub in the install folder; true once it reports running."""
        return start_hub(self.env, self.start_once, os.path.join(self.root, EVENT_LOG))

    def start_once(self):
        before = self.running_reports()
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [SERVICE, self.path("ProductConfiguration.xml"), self.path("TuningPackage.xml"),
             self.path("sdks"), self.path("translators"), self.path("UserSettingsPlugin"), self.settings_file(),
             self.path("DefaultSettings", "defaults.bin")],
            cwd=self.folder, env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        started_service(self.process)
        while self.process.poll() is None:
            if self.running_reports() > before:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.stderr.seek(0)
        err = self.stderr.read().decode(errors="replace")
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
            check(marker not in err, "sanitizer report in the service's output:\n" + err[-4000:])
        return code

    def rpc(self, *arguments):
        """kiv-rpc-client for the speakers: its exit code and output."""
        result = subprocess.run([RPC_CLIENT, "--device", SPEAKERS, *arguments], env=self.env, capture_output=True,
                                text=True, timeout=60)
        return result.returncode, result.stdout.strip() + result.stderr.strip()

    def rpc_until_served(self, *arguments):
        """The first answer that is not a failure to reach the interface (it starts after RUNNING)."""
        answer = (1, "")
        for _ in range(200):
            answer = self.rpc(*arguments)
            if answer[0] == 0:
                break
            time.sleep(0.05)
        return answer

    def image(self, endpoint, bus):
        """The clear dialogue image of the content mode in a bus store, or None."""
        return plugin_product.clear_dialogue_image(self.tool("dump", endpoint, "{%s}" % bus))


def level_of(image):
    """The level of a clear dialogue parameter image, after checking its container."""
    problems = plugin_product.image_problems(image)
    check(not problems, "clear dialogue image: %s" % ", ".join(problems))
    return plugin_product.image_level(image)


class Client:
    def __init__(self, install):
        self.context = zmq.Context()
        self.request_socket = self.context.socket(zmq.REQ)
        self.request_socket.setsockopt(zmq.LINGER, 0)
        self.request_socket.setsockopt(zmq.RCVTIMEO, 20000)
        self.request_socket.connect("tcp://127.0.0.1:" + install.env["KIV_HUB_REQUEST_PORT"])
        self.sub = self.context.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        for prefix in (b"v0/custom/", b"v0/cleardialog/"):
            self.sub.setsockopt(zmq.SUBSCRIBE, prefix)
        self.sub.connect("tcp://127.0.0.1:" + install.env["KIV_HUB_PUBLISH_PORT"])

    def request(self, message):
        self.request_socket.send(pack(message))
        return unpack(self.request_socket.recv())

    def set(self, state_map):
        return self.request({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map})

    def get(self, prefix):
        return self.request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": prefix}).get("stateMap")

    def publications(self):
        """Every publication received so far, as (topic, value)."""
        seen = []
        while self.sub.poll(500):
            topic, value = self.sub.recv_multipart()
            seen.append((topic.decode(), unpack(value)))
        return seen

    def close(self):
        self.request_socket.close()
        self.sub.close()
        self.context.term()


def speakers_level(install):
    return level_of(install.image(SPEAKERS, SPEAKER_SOURCE_BUS))


def first_start(install, client):
    # The subscription is in place once a publication of ours comes through.
    for _ in range(100):
        reply = client.set({SPEAKERS_TOPIC: {"enabled": True, "value": 12}})
        if any(topic == SPEAKERS_TOPIC for topic, _ in client.publications()):
            break
    check(reply.get("replyType") == "Success", "clear dialog setting: %r" % (reply,))
    check(speakers_level(install) == 12, "the speakers' clear dialogue tuning holds level 12")
    check(client.get("v0/custom/cleardialog/") == {SPEAKERS_TOPIC: {"value": 12, "enabled": True}},
          "the published clear dialog state")

    reply = client.set({SPEAKERS_TOPIC: {"value": 30}})
    check(reply.get("replyType") == "Success", "level 30: %r" % (reply,))
    check(speakers_level(install) == 24, "level 30 is applied as the effect's maximum 24")
    check(client.publications() == [(SPEAKERS_TOPIC, {"value": 24, "enabled": True})],
          "the clamped level is what is published")

    for what, state in (("NaN level", {"value": math.nan}), ("infinite level", {"value": math.inf}),
                        ("integer enabled", {"enabled": 1, "value": 3})):
        reply = client.set({SPEAKERS_TOPIC: state})
        check(reply.get("replyType") == "Error" and reply.get("errorCode") == 2, "%s refused: %r" % (what, reply))
        check(speakers_level(install) == 24, "%s leaves the tuning" % what)
        check(client.get(SPEAKERS_TOPIC) == {SPEAKERS_TOPIC: {"value": 24, "enabled": True}},
              "%s leaves the published state" % what)
    check(client.publications() == [], "nothing is published for refused settings")

    # The headphones here have no clear dialogue effect: the hub refuses the tuning.
    reply = client.set({HEADPHONES_TOPIC: {"enabled": True, "value": 6}})
    check(reply.get("replyType") == "Error" and reply.get("errorCode") == 3 and
          reply.get("message", "").startswith("Clear Dialog Settings could not be applied (Error code 2: "),
          "a failed tuning write is replied as the failure: %r" % (reply,))
    check(client.get(HEADPHONES_TOPIC) in (None, {}), "nothing published for the failed setting")
    check(client.publications() == [], "no publication for the failed setting")

    # Presets: high with the initial configuration is the effect's maximum.
    reply = client.set({PRESET_TOPIC: {"cleardialogEnabled": True, "cleardialogLevel": 1}})
    check(reply.get("replyType") == "Success", "preset high: %r" % (reply,))
    check(speakers_level(install) == 24, "preset high sends 24")
    reply = client.set({CONFIG_TOPIC: {"cleardialogLevel": {"low": -3, "high": 18}},
                        PRESET_TOPIC: {"cleardialogLevel": 1}})
    check(reply.get("replyType") == "Success", "configured preset high: %r" % (reply,))
    check(speakers_level(install) == 18, "preset high sends the configured high 18")
    published = dict(client.publications())
    check(published.get(PRESET_TOPIC) == {"cleardialogLevel": 1, "cleardialogEnabled": True} and
          published.get(CONFIG_TOPIC) == {"cleardialogLevel": {"low": -3, "high": 18}, "available": False} and
          published.get(SPEAKERS_TOPIC) == {"value": 18, "enabled": True},
          "preset, configuration and clear dialog state published: %r" % (published,))


def auto_mode(install, client):
    """The codec vendor's auto mode reaches the common store of each endpoint of the device type."""
    key = "{%s},5" % PRODUCT
    processing = "v2/processing/%s/stateMap/" % PRODUCT
    for flag in (True, False):
        reply = client.set({processing: {"deviceType1": {"autoModeEnabled": flag}}})
        check(reply.get("replyType") == "Success", "auto mode %r: %r" % (flag, reply))
        line = install.tool("get", SPEAKERS, "{%s}" % PRODUCT, key).split()
        check(line[1:] == ["bool", "true" if flag else "false"], "speakers' auto mode %r: %r" % (flag, line))
    line = install.tool("get", HEADPHONES, "{%s}" % PRODUCT, key).split()
    check(line[1:2] == ["empty"], "headphones' auto mode untouched: %r" % (line,))
    reply = client.set({processing: {"deviceType2": {"autoModeEnabled": True}}})
    check(reply.get("replyType") == "Error" and reply.get("errorCode") == 3 and
          reply.get("message") == "Unable to match Ostrel auto mode device types to endpoint GUIDs",
          "auto mode of a device type without endpoints: %r" % (reply,))


NIL = "00000000-0000-0000-0000-000000000000"
GEQ_TOPIC = "v0/geq/stateMap/1/"
TONE_TOPIC = "v0/custom/tone/stateMap/1/"
GEQ_STATE = dict([("enabled", True)] + [("band%d" % i, {"gain": 10.0 if i == 3 else 0.0}) for i in range(10)])
# The sample tunes treble enhancement in the custom mode: the handler takes its
# flag from that tuning, so treble is on though the setting left it alone.
TONE_STATE = {"trebleEnabled": True, "trebleLevel": 0.0, "bassEnabled": True, "bassLevel": -6.0}


def group_image(install, sdk, content_mode, version):
    image = plugin_product.clear_dialogue_image(
        install.tool("dump", SPEAKERS, "{%s}" % plugin_product.GROUP_BUS), sdk, content_mode, version)
    problems = plugin_product.image_problems(image, sdk, version)
    return not problems, problems


def graphic_eq_and_custom(install, client):
    """The graphic EQ and custom tone settings become their effects' tunings on the speakers' group bus."""
    reply = client.set({GEQ_TOPIC: {"enabled": True, "band3": {"gain": 14}}})
    check(reply.get("replyType") == "Success", "graphic EQ setting: %r" % (reply,))
    sound, problems = group_image(install, plugin_product.GEQ, NIL, 3)
    check(sound, "the graphic EQ's common image on the group bus: %s" % problems)
    check(client.get(GEQ_TOPIC) == {GEQ_TOPIC: GEQ_STATE}, "the graphic EQ state published as applied: %r" %
          (client.get(GEQ_TOPIC),))
    # The headphones have a group bus with the graphic EQ too.
    reply = client.set({"v0/geq/stateMap/0/": {"enabled": True}})
    check(reply.get("replyType") == "Success", "the headphones' graphic EQ setting: %r" % (reply,))
    image = plugin_product.clear_dialogue_image(
        install.tool("dump", HEADPHONES, "{%s}" % plugin_product.GROUP_BUS), plugin_product.GEQ, NIL, 3)
    check(not plugin_product.image_problems(image, plugin_product.GEQ, 3),
          "the graphic EQ's common image on the headphones' group bus")

    reply = client.set({TONE_TOPIC: {"bassEnabled": True, "bassLevel": -6}})
    check(reply.get("replyType") == "Success", "custom tone setting: %r" % (reply,))
    sound, problems = group_image(install, plugin_product.BASS, plugin_product.CUSTOM_CONTENT_MODE, 1)
    check(sound, "the bass enhancement's custom image on the group bus: %s" % problems)
    check(client.get(TONE_TOPIC) == {TONE_TOPIC: TONE_STATE}, "the tone state published: %r" % (client.get(TONE_TOPIC),))
    reply = client.set({TONE_TOPIC: {"bassLevel": math.nan}})
    check(reply.get("replyType") == "Error" and reply.get("errorCode") == 2, "a NaN bass level refused: %r" % (reply,))
    check(client.get(TONE_TOPIC) == {TONE_TOPIC: TONE_STATE}, "the refused level left the tone state")
    # A level outside the effect's range (treble +60 dB at most) is taken, stored and published as sent.
    reply = client.set({TONE_TOPIC: {"trebleLevel": 100}})
    check(reply.get("replyType") == "Success", "treble level 100: %r" % (reply,))
    check(client.get(TONE_TOPIC) == {TONE_TOPIC: dict(TONE_STATE, trebleLevel=100.0)},
          "treble level 100 published as sent: %r" % (client.get(TONE_TOPIC),))
    reply = client.set({TONE_TOPIC: {"trebleLevel": 0.0}})
    check(client.get(TONE_TOPIC) == {TONE_TOPIC: TONE_STATE}, "treble level 0 again: %r" % (client.get(TONE_TOPIC),))


def persisted(install):
    with open(install.settings_file(), "rb") as f:
        stored = unpack(f.read()).get("stateMap", {})
    check(stored.get(SPEAKERS_TOPIC) == {"value": 18, "enabled": True} and
          stored.get(PRESET_TOPIC) == {"cleardialogLevel": 1, "cleardialogEnabled": True} and
          stored.get(CONFIG_TOPIC) == {"cleardialogLevel": {"low": -3, "high": 18}, "available": False} and
          HEADPHONES_TOPIC not in stored and stored.get(GEQ_TOPIC) == GEQ_STATE and
          stored.get(TONE_TOPIC) == TONE_STATE and "v0/geq/stateMap/0/" in stored,
          "the settings file holds what was applied: %r" % (stored,))


def second_start(install, client):
    # The start rewrote the product tuning (the sample's clear dialogue level);
    # the replayed settings put the user's level back.
    check(speakers_level(install) == 18, "the replayed clear dialog level is in the store")
    published = client.get("v0/custom/")
    check(published.get(SPEAKERS_TOPIC) == {"value": 18, "enabled": True} and
          published.get(PRESET_TOPIC) == {"cleardialogLevel": 1, "cleardialogEnabled": True} and
          published.get(TONE_TOPIC) == TONE_STATE, "the replayed states are published again: %r" % (published,))
    for sdk, mode, version in ((plugin_product.GEQ, NIL, 3), (plugin_product.BASS, plugin_product.CUSTOM_CONTENT_MODE, 1)):
        sound, problems = group_image(install, sdk, mode, version)
        check(sound, "the replayed %s image on the group bus: %s" % (sdk, problems))
    # The replayed configuration reached the preset handler: low is -3.
    reply = client.set({PRESET_TOPIC: {"cleardialogLevel": 0}})
    check(reply.get("replyType") == "Success", "preset low after the restart: %r" % (reply,))
    check(speakers_level(install) == -3, "preset low sends the replayed configured low")


def over_rpc():
    """A clear dialog level set over the RPC interface goes through the plug-in
    into the speakers' tuning and the published state, and survives a restart."""
    install = Install()
    try:
        if not check(install.start(), "the hub did not run for the RPC client"):
            install.stop()
            return
        client = Client(install)
        check(install.rpc_until_served("get-mode")[0] == 0, "the RPC interface does not serve")
        # The subscription is in place once a publication of ours comes through.
        for _ in range(100):
            install.rpc("set", "ClearDialog Enable", "1")
            if client.publications():
                break
        code, output = install.rpc("set", "ClearDialog Level", "7")
        check(code == 0, "set over RPC: %s" % output)
        published = client.publications()
        check(speakers_level(install) == 7, "the speakers' clear dialogue tuning after an RPC set")
        check([state for topic, state in published if topic == SPEAKERS_TOPIC] == [{"value": 7, "enabled": True}],
              "the RPC set is published: %r" % (published,))
        check(install.rpc("get", "ClearDialog Level") == (0, "7"), "the level read over RPC")
        client.close()
        check(install.stop() == 0, "exit code after SIGTERM")
        if not check(install.start(), "the hub did not run again after the RPC set"):
            install.stop()
            return
        check(speakers_level(install) == 7, "the RPC-set level is in the store after a restart")
        read = install.rpc_until_served("get", "ClearDialog Level")
        check(read == (0, "7"), "the level read over RPC after a restart: %r" % (read,))
        check(install.stop() == 0, "exit code after the second SIGTERM")
    finally:
        shutil.rmtree(install.folder, ignore_errors=True)


def main():
    install = Install()
    try:
        if not check(install.start(), "the hub did not run"):
            install.stop()
            install.stderr.seek(0)
            print(install.stderr.read().decode(errors="replace")[-4000:])
            return
        client = Client(install)
        first_start(install, client)
        auto_mode(install, client)
        graphic_eq_and_custom(install, client)
        client.close()
        check(install.stop() == 0, "exit code after SIGTERM")
        persisted(install)
        if not check(install.start(), "the hub did not run again on its settings file"):
            install.stop()
            return
        client = Client(install)
        second_start(install, client)
        client.close()
        check(install.stop() == 0, "exit code after the second SIGTERM")
    finally:
        shutil.rmtree(install.folder, ignore_errors=True)


main()
over_rpc()
if failures:
    sys.exit("%d failures" % len(failures))
print("user settings plug-in in the hub: all cases passed")
