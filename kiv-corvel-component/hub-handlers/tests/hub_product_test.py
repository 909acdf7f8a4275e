"""Black-box test of the product handlers: kiv-test-hub --product serves the
sample product over endpoints set up with kiv-endpoint-store under a fresh
system root; a pyzmq + msgpack client writes and reads tunings and reads the
device list and the product document over the real request socket, and the
endpoint tool reads the stores as another process.

usage: hub_product_test.py <kiv-test-hub> <kiv-endpoint-store> <ProductConfiguration.xml>
"""
import os
import select
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

import msgpack
import zmq

HUB, TOOL, DOCUMENT = sys.argv[1:4]
PRODUCT = "12FB5B40-AEF8-44CF-B007-6988E058AC12"
SOURCE_BUS = "{A1B2C3D4-0001-4000-8000-00000000A001}"
MIXER_BUS = "{A1B2C3D4-0002-4000-8000-00000000A002}"
GEQ = "2D8F4B1A-77C3-4C1E-B5A9-0E6D3F2C1B01"
MIXER_SDK = "5E0A9C7D-1F2B-4A3C-8D4E-6F7A8B9C0D02"
MOVIE = "0C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D01"
HEADPHONES = "{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000001}"
SPEAKERS = "{0.0.0.00000000}.{bb000000-0000-4000-8000-000000000002}"
NAME_KEY = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14"
FORM_FACTOR_KEY = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def tool(env, *arguments):
    result = subprocess.run([TOOL, *arguments], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(arguments), result.stderr))
    return result.stdout


def image(sdk, version, words):
    """A parameter image (tag UNCO) as the container defines it."""
    payload = b"".join(struct.pack("<I", w) for w in words)
    total = 36 + len(payload) + 4
    head = struct.pack("<II", 3, total) + b"UNCO" + uuid.UUID(sdk).bytes_le + struct.pack("<I", version)
    return head + struct.pack("<I", zlib.crc32(head)) + payload + struct.pack("<I", zlib.crc32(payload))


def tuning_topic(device_type, bus_type, sdk, index, content_mode=None):
    topic = "v0/tuning/stateMap/%s/%d/%d/%s/%d/" % (PRODUCT, device_type, bus_type, sdk, index)
    return topic + (content_mode + "/" if content_mode else "")


class Hub:
    def __init__(self, env):
        self.process = subprocess.Popen([HUB, "--log-level", "off", "--product", DOCUMENT], env=env,
                                        stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        if not ready:
            self.process.kill()
            sys.exit("the hub did not start within 30 s")
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("endpoint "):
            sys.exit("unexpected first line from the hub: %r" % line)
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 10000)
        self.socket.connect(line.split(" ", 1)[1])

    def request(self, request):
        self.socket.send(msgpack.packb(request, use_bin_type=True))
        return msgpack.unpackb(self.socket.recv(), raw=False)

    def get(self, prefix):
        return self.request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": prefix})

    def set(self, state_map):
        return self.request({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map})

    def close(self):
        self.socket.close()
        self.context.term()
        self.process.send_signal(2)
        self.process.wait(timeout=10)


def descriptor(env, endpoint):
    """(sequence number, ready) of the product's common store."""
    key = "{%s},3" % PRODUCT
    line = tool(env, "get", endpoint, "{%s}" % PRODUCT, key).split()
    if line[1] != "ui4":
        return (0, False)
    value = int(line[2])
    return (value >> 1, bool(value & 1))


def main():
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, KIV_SYSTEM_ROOT=root)

        # Without endpoints only the default-device topic is listed.
        hub = Hub(env)
        reply = hub.get("v0/device/")
        check(reply.get("stateMap") == {"v0/device/default/render/multimedia/": ""}, "no devices: %r" % reply)
        hub.close()

        for endpoint, name, form_factor in ((HEADPHONES, "Headphones", 3), (SPEAKERS, "Speakers", 1)):
            tool(env, "add-endpoint", endpoint, "render", "1", "{%s}" % PRODUCT, SOURCE_BUS, MIXER_BUS)
            tool(env, "set", endpoint, "device", NAME_KEY, "string", name)
            tool(env, "set", endpoint, "device", FORM_FACTOR_KEY, "ui4", str(form_factor))
        tool(env, "set-default", "render", "all", SPEAKERS)
        hub = Hub(env)

        devices = hub.get("v0/device/").get("stateMap", {})
        check(sorted(devices) == sorted(["v0/device/default/render/multimedia/",
                                          "v0/device/stateMap/%s/" % HEADPHONES,
                                          "v0/device/stateMap/%s/" % SPEAKERS]), "device topics: %r" % devices)
        check(devices.get("v0/device/default/render/multimedia/") == SPEAKERS, "default device")
        record = devices.get("v0/device/stateMap/%s/" % HEADPHONES, {})
        check(record.get("deviceName") == "Headphones" and record.get("deviceType") == 0 and
              record.get("deviceState") == 0, "headphones record: %r" % record)

        # A common tuning: written, the descriptor one further and ready, read back as sent.
        before = descriptor(env, HEADPHONES)
        common = image(MIXER_SDK, 1, [1, 2, 3])
        topic = tuning_topic(0, 2, MIXER_SDK, 0)
        reply = hub.set({topic: {"sdkParameters": {"formatVersion": 1, "payload": common}, "sdkEnabled": True}})
        check(reply.get("replyType") == "Success", "common SetState: %r" % reply)
        after = descriptor(env, HEADPHONES)
        check(after == (before[0] + 1, True), "descriptor %r after %r" % (after, before))
        dump = tool(env, "dump", HEADPHONES, MIXER_BUS)
        check(common.hex() in dump, "the mixer store holds the image")
        tunings = hub.get("v0/tuning/stateMap/%s/" % PRODUCT).get("stateMap", {})
        check(tunings.get(topic, {}).get("sdkParameters", {}).get("payload") == common, "GetState returns the image")

        # A content-mode tuning goes to its own table-of-contents entry.
        movie = image(GEQ, 3, [7])
        reply = hub.set({tuning_topic(0, 0, GEQ, 0, MOVIE): {"sdkParameters": {"formatVersion": 3, "payload": movie},
                                                             "sdkEnabled": True}})
        check(reply.get("replyType") == "Success", "content-mode SetState: %r" % reply)
        toc = tool(env, "get", HEADPHONES, SOURCE_BUS, "{%s},2" % GEQ).split()
        check(toc[1] == "bytes" and len(toc[2]) == 2 * (20 + 28), "one TOC entry: %r" % toc)
        reply = hub.set({tuning_topic(0, 0, GEQ, 0): {"sdkParameters": {"formatVersion": 3,
                                                                        "payload": image(GEQ, 3, [8])},
                                                      "sdkEnabled": True}})
        toc = tool(env, "get", HEADPHONES, SOURCE_BUS, "{%s},2" % GEQ).split()
        check(len(toc[2]) == 2 * (20 + 2 * 28), "a second TOC entry for the common scope: %r" % toc)

        reply = hub.set({tuning_topic(0, 0, GEQ, 0, MOVIE)[:-1]: {"sdkParameters": {"formatVersion": 3,
                                                                                     "payload": movie},
                                                                  "sdkEnabled": True}})
        check(reply.get("message") == "Unexpected trailing text in topic of Set Tuning request",
              "missing final '/': %r" % reply)

        product = hub.get("v0/product/").get("stateMap", {})
        with open(DOCUMENT, "rb") as document:
            text = document.read().decode()
        check(product == {"v0/product/stateMap/%s/" % PRODUCT: {"xmlConfiguration": text}}, "product document")
        hub.close()

    if failures:
        sys.exit("%d failures" % len(failures))
    print("product handlers: all cases passed")


main()
