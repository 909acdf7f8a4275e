"""Black-box test of the hub service program: KivHubService runs as a child
process on the sample product configuration and tuning package under a fresh
system root, with the pass-through request-handler plug-in; pyzmq + msgpack
clients use its real request and publication sockets, the endpoint tool reads
the stores it wrote at start as another process; SIGTERM stops it. The
service-control stand-in's status log gives the reported status sequence.
Started without a command line, it runs from the fixed folders beside its
executable, with the user settings plug-in (when built) as its plug-in.

usage: hub_service_test.py <KivHubService> <pass-through plug-in> <kiv-endpoint-store> <samples/tuning>
                           <translator libraries, ':'-separated> <effect libraries, ':'-separated>
                           [<KivUserSettingsPlugin>]
"""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import msgpack
import zmq

SERVICE, PLUGIN, TOOL, SAMPLES = sys.argv[1:5]
TRANSLATORS = [path for path in sys.argv[5].split(":") if path]
EFFECTS = [path for path in sys.argv[6].split(":") if path]
USER_SETTINGS_PLUGIN = sys.argv[7] if len(sys.argv) > 7 else ""
PRODUCT_XML = os.path.join(SAMPLES, "ProductConfiguration.xml")
TUNING_XML = os.path.join(SAMPLES, "TuningPackage.xml")
PTM = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
ROOT = ElementTree.parse(PRODUCT_XML).getroot()
PRODUCT = ROOT.find(PTM + "uuid").text.strip().upper()
BUSES = sorted({uuid.text.strip().upper() for bus in ROOT.iter(PTM + "bus") for uuid in bus.findall(PTM + "uuid")})
SPEAKERS_SOURCE = next(bus.find(PTM + "bus/" + PTM + "uuid").text.strip()
                       for configuration in ROOT.iter(PTM + "endpointConfigurations")
                       if configuration.find(PTM + "endpoint/" + PTM + "deviceType").text.strip() == "internalSpeaker"
                       for bus in configuration.findall(PTM + "busConfigurations")
                       if bus.find(PTM + "bus/" + PTM + "busType").text.strip() == "source")
UNCO = b"UNCO".hex()
HEADPHONES = "{0.0.0.00000000}.{cc000000-0000-4000-8000-000000000001}"
SPEAKERS = "{0.0.0.00000000}.{cc000000-0000-4000-8000-000000000002}"
NAME_KEY = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14"
FORM_FACTOR_KEY = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0"
V2 = "v2/processing/%s/stateMap/" % PRODUCT
STATUS_LOG = os.path.join("Windows", "System32", "services", "KIV Hub Service.log")
EVENT_LOG = os.path.join("Windows", "System32", "winevt", "Logs", "Application.log")
START_PENDING, STOP_PENDING, RUNNING, STOPPED = 2, 3, 4, 1

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kiv_wire_checks import check, failures, pack, pick_hub_ports, start_hub, started_service, unpack  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "kiv-velmo-user-settings-plugin", "scripts"))
import plugin_product  # noqa: E402



def connect(install, *topics):
    """A request socket and a subscriber of `topics` on the running hub."""
    context = zmq.Context()
    client = context.socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 10000)
    client.connect(install.endpoint("KIV_HUB_REQUEST_PORT"))
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    for topic in topics:
        sub.setsockopt(zmq.SUBSCRIBE, topic)
    sub.connect(install.endpoint("KIV_HUB_PUBLISH_PORT"))
    return context, client, sub

def tool(env, *arguments):
    result = subprocess.run([TOOL, *arguments], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(arguments), result.stderr))
    return result.stdout


# Every install of this run: its folder goes however the run ends.
INSTALLS = []
atexit.register(lambda: [install.remove() for install in INSTALLS])


class Install:
    """A fresh system root with two product endpoints and the service's folders."""

    def __init__(self, products=(PRODUCT,), plugin=PLUGIN):
        self.folder = tempfile.mkdtemp()
        INSTALLS.append(self)
        os.chmod(self.folder, 0o755)
        self.root = os.path.join(self.folder, "root")
        self.env = dict(os.environ, KIV_SYSTEM_ROOT=self.root)
        pick_hub_ports(self.env)
        for name in ("sdks", "translators", "UserSettingsPlugin", "CurrentSettings", "DefaultSettings", "Release"):
            os.makedirs(self.path(name))
        shutil.copy(plugin, self.path("UserSettingsPlugin"))
        for n, library in enumerate(EFFECTS):
            shutil.copy(library, self.path("sdks", "effect-%d.so" % n))
            if "-definition-" in os.path.basename(library):  # the user settings plug-in edits through these
                shutil.copy(library, self.path("Release"))
        for library in TRANSLATORS:
            shutil.copy(library, self.path("translators"))
        if plugin == PLUGIN:
            listing = os.path.splitext(os.path.basename(PLUGIN))[0] + ".products"
            with open(self.path("UserSettingsPlugin", listing), "w") as f:
                f.write("".join("{%s}\n" % p for p in products))
        self.defaults = pack({"protocolVersion": 1, "requestType": "SetState", "stateMap": {}})
        with open(self.path("DefaultSettings", "defaults.bin"), "wb") as f:
            f.write(self.defaults)
        for endpoint, name, form_factor in ((HEADPHONES, "Headphones", 3), (SPEAKERS, "Speakers", 1)):
            tool(self.env, "add-endpoint", endpoint, "render", "1", "{%s}" % PRODUCT, *("{%s}" % b for b in BUSES))
            tool(self.env, "set", endpoint, "device", NAME_KEY, "string", name)
            tool(self.env, "set", endpoint, "device", FORM_FACTOR_KEY, "ui4", str(form_factor))
        tool(self.env, "set-default", "render", "all", SPEAKERS)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def arguments(self):
        return [PRODUCT_XML, TUNING_XML, self.path("sdks"), self.path("translators"),
                self.path("UserSettingsPlugin"), self.path("CurrentSettings", "CurrentSettings.bin"),
                self.path("DefaultSettings", "defaults.bin")]

    def endpoint(self, variable):
        return "tcp://127.0.0.1:" + self.env[variable]

    def statuses(self):
        try:
            with open(os.path.join(self.root, STATUS_LOG)) as f:
                return [tuple(int(x) for x in line.split("\t")[2:]) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def events(self):
        try:
            with open(os.path.join(self.root, EVENT_LOG), encoding="utf-8", errors="replace") as f:
                return f.read().replace("\\n", "\n")
        except FileNotFoundError:
            return ""

    def start(self, command=None):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command or [SERVICE, *self.arguments()], env=self.env, cwd=self.folder,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        started_service(self.process)

    def run(self, command=None):
        """Starts the service; true once it reports running (started again on
        other ports when another process took one first)."""
        def once():
            self.start(command)
            return self.wait_for_state(RUNNING)
        return start_hub(self.env, once, os.path.join(self.root, EVENT_LOG))

    def wait_for_state(self, wanted, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            states = [s[0] for s in self.statuses()]
            if wanted in states:
                return True
            if self.process.poll() is not None and wanted not in states:
                return False
            time.sleep(0.05)
        return False

    def wait(self, seconds=60):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        finally:
            self.stderr.seek(0)
            err = self.stderr.read().decode(errors="replace")
            for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
                check(marker not in err, "sanitizer report in the service's output:\n" + err[-4000:])

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def serving_and_stopping():
    install = Install()
    current = install.path("CurrentSettings", "CurrentSettings.bin")
    with open(current, "wb") as f:
        f.write(install.defaults[:-3])  # truncated: refused, then replaced by the default
    if not check(install.run(), "the service did not run: %r\n%s" %
                 (install.statuses(), install.events()[-3000:])):
        install.process.kill()
        install.wait()
        return
    # The start wrote the product tuning: every endpoint ready, parameter images in its bus stores.
    for endpoint in (HEADPHONES, SPEAKERS):
        line = tool(install.env, "get", endpoint, "{%s}" % PRODUCT, "{%s},3" % PRODUCT).split()
        check(line[1] == "ui4" and int(line[2]) & 1 == 1 and int(line[2]) >> 1 >= 1,
              "%s: state descriptor %r" % (endpoint, line))
        images = sum(tool(install.env, "dump", endpoint, "{%s}" % bus).count(UNCO) for bus in BUSES)
        check(images > 0, "%s: no parameter image in the bus stores" % endpoint)

    context, client, sub = connect(install, b"")

    def request(message):
        client.send(pack(message))
        return unpack(client.recv())

    devices = request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/device/"})
    topics = sorted((devices.get("stateMap") or {}))
    check(topics == sorted(["v0/device/default/render/multimedia/", "v0/device/stateMap/%s/" % HEADPHONES,
                            "v0/device/stateMap/%s/" % SPEAKERS]), "device topics %r" % (devices,))
    check(devices["stateMap"].get("v0/device/default/render/multimedia/") == SPEAKERS, "default device")
    product = request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/product/"})
    with open(PRODUCT_XML, "rb") as f:
        document = f.read().decode()
    check(product.get("stateMap") == {"v0/product/stateMap/%s/" % PRODUCT: {"xmlConfiguration": document}},
          "product document through the plug-in and the chain")

    rpc_failure_said(install)
    second_start(install, current)
    check(request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/device/"})
          .get("replyType") == "GetState", "the first hub serves on after a second start")

    # An empty message from a client does not stop the request loop.
    client.send(b"")
    check(unpack(client.recv()).get("errorCode") == 2, "empty message answered with an error")

    # An empty v2 map republishes the processing state: the publication arrives.
    published = None
    for _ in range(100):
        check(request({"protocolVersion": 1, "requestType": "SetState", "stateMap": {V2: {}}})
              .get("replyType") == "Success", "processing SetState")
        if sub.poll(100):
            published = sub.recv_multipart()
            break
    check(published is not None and published[0].decode().endswith("/stateMap/"), "a publication: %r" % (published,))

    # An interrogate control (SIGHUP) is no stop: the service goes on serving
    # and reports nothing new.
    reports = len(install.statuses())
    install.process.send_signal(signal.SIGHUP)
    for _ in range(10):
        try:
            answer = request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/device/"})
        except zmq.Again:
            check(False, "no answer after an interrogate control")
            break
        check(answer.get("replyType") == "GetState", "served after an interrogate control: %r" % (answer,))
        time.sleep(0.05)
    check(install.process.poll() is None, "the service ended after an interrogate control")
    check(len(install.statuses()) == reports, "reports after an interrogate control: %r" % install.statuses()[reports:])
    client.close()
    sub.close()
    context.term()

    install.process.send_signal(signal.SIGTERM)
    code = install.wait()
    check(code == 0, "exit code %r after SIGTERM" % code)
    statuses = install.statuses()
    # (state, controls, win32 exit, specific exit, checkpoint, wait hint)
    expected_start = [(START_PENDING, 0, 0, 0, 1, 3000), (START_PENDING, 0, 0, 0, 2, 0),
                      (START_PENDING, 0, 0, 0, 3, 0), (START_PENDING, 0, 0, 0, 4, 0), (RUNNING, 1, 0, 0, 0, 0),
                      (STOP_PENDING, 1, 0, 0, 5, 0)]
    check(statuses[:6] == expected_start, "start and stop reports %r" % statuses)
    check(statuses[6:] in ([(STOP_PENDING, 1, 0, 0, 6, 0), (STOPPED, 1, 0, 0, 0, 0)],
                           [(STOPPED, 1, 0, 0, 0, 0), (STOPPED, 1, 0, 0, 0, 0)]), "final reports %r" % statuses[6:])
    with open(current, "rb") as f:
        stored = unpack(f.read())
    check(stored.get("requestType") == "SetState" and V2 in stored.get("stateMap", {}),
          "the replaced settings file holds the persisted state: %r" % (stored,))
    check(any(name.startswith("CurrentSettings.bin.rejected-") for name in os.listdir(install.path("CurrentSettings"))),
          "the refused file is kept beside")
    install.remove()


def rpc_failure_said(install):
    """Without a capability file the RPC server does not start: the hub says so on its standard error, where it was
    started, and serves on."""
    deadline = time.monotonic() + 30
    said = ""
    while time.monotonic() < deadline and "RPC server did not start" not in said:
        install.stderr.seek(0)
        said = install.stderr.read().decode(errors="replace")
        time.sleep(0.05)
    check("its RPC server did not start (GetSecurityDescriptor DeriveCapabilitySidsFromName error)" in said,
          "the failed RPC start on the hub's standard error: %r" % said[-2000:])


def second_start(install, current):
    """A second service under the same system root, on other ports, while the first runs: refused at once with exit
    code 183 and a line on standard error, before it reports a status or touches the settings file."""
    with open(current, "rb") as f:
        settings = f.read()
    reports = len(install.statuses())
    env = dict(install.env)
    pick_hub_ports(env)
    second = subprocess.Popen([SERVICE, *install.arguments()], env=env, cwd=install.folder,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # It ends, or it gets as far as reporting a status of its own.
        deadline = time.monotonic() + 60
        while second.poll() is None and time.monotonic() < deadline and len(install.statuses()) == reports:
            time.sleep(0.05)
        code = second.poll()
    finally:
        if second.poll() is None:
            second.kill()
        said = second.communicate()[1].decode(errors="replace")
    check(code == 183, "a second start under the same system root: exit code %r (%s)" % (code, said[-2000:]))
    check("KivHubService: KIV Hub Service runs already under the system root %s" % install.root in said,
          "the second start says why on standard error: %r" % said[-2000:])
    check(len(install.statuses()) == reports, "the second start reported %r" % install.statuses()[reports:])
    with open(current, "rb") as f:
        check(f.read() == settings, "the running hub's settings file is as it was after a second start")


def fixed_layout_start():
    """No command line: the folders beside the executable (a hard link of it in
    the install folder), the product configuration named by Config's INI file,
    the current settings created from the default ones and replayed, and the
    user settings plug-in at the head of the chain."""
    if not USER_SETTINGS_PLUGIN:
        print("fixed layout: KivUserSettingsPlugin not built, case left out")
        return
    install = Install(plugin=USER_SETTINGS_PLUGIN)
    os.makedirs(install.path("product"))
    os.makedirs(install.path("TuningPackage"))
    os.makedirs(install.path("Config"))
    with open(PRODUCT_XML) as f:
        document = f.read() + "<!-- the copy the INI file names -->\n"
    with open(install.path("product", "Laptop Configuration.xml"), "w") as f:
        f.write(document)
    shutil.copy(TUNING_XML, install.path("TuningPackage"))
    with open(install.path("Config", "kiv-common.ini"), "w") as f:
        f.write('[ProductConfiguration]\nPath = "%s"\n' % install.path("product", "Laptop Configuration.xml"))
    with open(install.path("DefaultSettings", "readme.txt"), "w") as f:
        f.write("not a settings file\n")
    # Default settings the plug-in replays at start; no current-settings folder yet.
    topic = "v0/custom/cleardialog/stateMap/1/"
    with open(install.path("DefaultSettings", "defaults.bin"), "wb") as f:
        f.write(pack({"protocolVersion": 1, "requestType": "SetState",
                      "stateMap": {topic: {"enabled": True, "value": 3}}}))
    shutil.rmtree(install.path("CurrentSettings"))
    executable = install.path("KivHubService")
    try:
        os.link(SERVICE, executable)
    except OSError:
        shutil.copy2(SERVICE, executable)
    current = install.path("CurrentSettings", "CurrentSettings.bin")
    if not check(install.run([executable]), "fixed layout: the service did not run: %r\n%s" %
                 (install.statuses(), install.events()[-3000:])):
        install.process.kill()
        install.wait()
        return

    def stored_level():
        dump = tool(install.env, "dump", SPEAKERS, "{%s}" % SPEAKERS_SOURCE)
        return plugin_product.image_level(plugin_product.clear_dialogue_image(dump))

    with open(current, "rb") as f:
        created = unpack(f.read())
    check(created.get("stateMap", {}).get(topic) == {"enabled": True, "value": 3},
          "fixed layout: the current settings were created from the default ones: %r" % (created,))
    check(stored_level() == 3, "fixed layout: the replayed clear dialog level is in the speakers' store")

    context, client, sub = connect(install, b"v0/custom/cleardialog/", V2.encode())

    def request(message):
        client.send(pack(message))
        return unpack(client.recv())

    product = request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v0/product/"})
    check(product.get("stateMap") == {"v0/product/stateMap/%s/" % PRODUCT: {"xmlConfiguration": document}},
          "fixed layout: the product configuration the INI file names: %s" % ("%r" % (product,))[:300])
    for _ in range(100):  # a processing publication: the subscription is in place
        request({"protocolVersion": 1, "requestType": "SetState", "stateMap": {V2: {}}})
        if sub.poll(100):
            break
    while sub.poll(200):
        sub.recv_multipart()
    # The user settings plug-in, not a pass-through one, takes the speakers' clear dialog setting.
    reply = request({"protocolVersion": 1, "requestType": "SetState",
                     "stateMap": {topic: {"enabled": True, "value": 6}}})
    check(reply.get("replyType") == "Success", "fixed layout: clear dialog setting: %r" % (reply,))
    published = {}
    while sub.poll(1000):
        name, value = sub.recv_multipart()
        if name.decode() != V2:
            published[name.decode()] = unpack(value)
    check(published == {topic: {"enabled": True, "value": 6}}, "fixed layout: published %r" % (published,))
    check(stored_level() == 6, "fixed layout: the speakers' clear dialogue tuning holds level 6")
    client.close()
    sub.close()
    context.term()

    install.process.send_signal(signal.SIGTERM)
    code = install.wait()
    check(code == 0, "fixed layout: exit code %r after SIGTERM" % code)
    with open(current, "rb") as f:
        stored = unpack(f.read())
    check(stored.get("stateMap", {}).get(topic) == {"enabled": True, "value": 6},
          "fixed layout: the setting persisted in CurrentSettings/CurrentSettings.bin: %r" % (stored,))
    install.remove()


def failed_start(name, prepare, text):
    install = Install(products=() if name == "no plug-in for the product" else (PRODUCT,))
    blocker = prepare(install)
    install.start()
    code = install.wait(120)
    check(code == 0, "%s: exit code %r" % (name, code))
    statuses = install.statuses()
    check(statuses and statuses[-1] == (STOPPED, 1, 1066, 1064, 0, 0), "%s: last report %r" % (name, statuses))
    check(RUNNING not in [s[0] for s in statuses], "%s: never running" % name)
    check(text in install.events(), "%s: %r not logged" % (name, text))
    if blocker is not None:
        blocker.close()
    install.remove()


def block_request_port(install):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", int(install.env["KIV_HUB_REQUEST_PORT"])))
    blocker.listen()
    return blocker


def world_writable_translators(install):
    os.chmod(install.path("translators"), 0o777)
    return None


def main():
    serving_and_stopping()
    fixed_layout_start()
    failed_start("no plug-in for the product", lambda install: None, "Could not find a valid User Settings Plugin")
    failed_start("request port in use", block_request_port, "Could not start service, error number")
    failed_start("world-writable translators folder", world_writable_translators, "can be written by other users")
    if failures:
        sys.exit("%d failures" % len(failures))
    print("hub service: all cases passed")


if __name__ == "__main__":
    main()
