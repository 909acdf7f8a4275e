#!/usr/bin/python3
"""Switches one effect of a device type's bus off and on again through the
running hub, over its request socket (ZeroMQ REQ, msgpack), as the tests do.

  hub-effect.py [--platform-configuration <xml>] <request port> list
  hub-effect.py <request port> off <device type> <bus> <SDK uuid> <saved file>
  hub-effect.py <request port> restore <saved file>

device type: headphones, internalSpeaker, externalSpeaker (or 0, 1, 2);
bus: source, group, mixer (or 0, 1, 2). "off" stores no image for the effect
in every scope (common and each content mode) and keeps what it removed in
<saved file>; "restore" writes it back. The hub writes the change into the
endpoint stores at once; a running processing object follows it. "list"
names each effect as the platform configuration that apo-host installed
under $KIV_SYSTEM_ROOT does (--platform-configuration <xml> names another)."""
import os
import sys
import xml.etree.ElementTree as ElementTree

import msgpack
import zmq

DEVICE_TYPES = {"headphones": 0, "internalSpeaker": 1, "externalSpeaker": 2}
BUSES = {"source": 0, "group": 1, "mixer": 2}


def request(port, message):
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 10000)
    socket.connect("tcp://127.0.0.1:%d" % port)
    try:
        socket.send(msgpack.packb(message))
        reply = msgpack.unpackb(socket.recv(), raw=False)
    except zmq.error.Again:
        sys.exit("hub-effect: no reply on port %d: is the hub running?" % port)
    finally:
        socket.close()
        context.term()
    if "errorMessage" in reply or reply.get("requestType") == "Error":
        sys.exit("hub-effect: the hub refused: %r" % reply)
    return reply


def product(port):
    """The product uuid, from the hub's processing topics."""
    reply = request(port, {"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v1/processing/"})
    for topic in reply.get("stateMap", {}):
        return topic.split("/")[2]
    sys.exit("hub-effect: the hub publishes no processing state")


def tuning(port):
    prefix = "v0/tuning/stateMap/%s/" % product(port)
    return request(port, {"protocolVersion": 1, "requestType": "GetState", "topicPrefix": prefix})["stateMap"]


def number(text, names, what, plural):
    if text.isdigit() and int(text) in names.values():
        return int(text)
    if text in names:
        return names[text]
    sys.exit("hub-effect: unknown %s %r; the %s are %s" % (
        what, text, plural, ", ".join("%s (%d)" % item for item in names.items())))


def platform_configuration():
    root = os.environ.get("KIV_SYSTEM_ROOT") or "/var/lib/kiv/system-root"
    return os.path.join(root, "Windows", "System32", "KIV", "PC", "Tamsa", "bin", "PlatformConfiguration",
                        "platform-configuration.xml")


def effect_names(path):
    """SDK uuid -> the name the platform configuration gives it; empty when it cannot be read."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return {}
    local = lambda element: element.tag.rsplit("}", 1)[-1]
    names = {}
    for sdk in (e for e in root.iter() if local(e) == "sdk"):
        fields = {local(child): (child.text or "").strip() for child in sdk}
        if fields.get("sdk-uuid") and fields.get("sdk-xml-id"):
            names[fields["sdk-uuid"].strip("{}").upper()] = fields["sdk-xml-id"]
    return names


def read_saved(path):
    try:
        with open(path, "rb") as saved:
            ours = msgpack.unpackb(saved.read(), raw=False)
    except OSError as e:
        sys.exit("hub-effect: cannot read the saved file %s: %s" % (path, e.strerror))
    except (ValueError, msgpack.UnpackException) as e:
        sys.exit("hub-effect: %s is not a file that \"off\" saved (%s)" % (path, e))
    if not isinstance(ours, dict) or not ours or not all(
            isinstance(t, str) and t.startswith("v0/tuning/stateMap/") and isinstance(v, dict) for t, v in ours.items()):
        sys.exit("hub-effect: %s is not a file that \"off\" saved (it holds no tuning images)" % path)
    return ours


def main(argv):
    if any(a in ("-h", "--help") for a in argv[1:]):
        print(__doc__)
        return
    configuration = platform_configuration()
    if "--platform-configuration" in argv[1:-1]:
        at = argv.index("--platform-configuration")
        configuration = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    if len(argv) < 3:
        sys.exit(__doc__)
    if not argv[1].isdigit() or not 0 < int(argv[1]) < 65536:
        sys.exit("hub-effect: the request port is a number from 1 to 65535, not %r\n%s" % (argv[1], __doc__))
    port, command = int(argv[1]), argv[2]
    if command == "list" and len(argv) == 3:
        names = effect_names(configuration)
        if not names:
            print("(no effect names: no platform configuration at %s)" % configuration, file=sys.stderr)
        for topic, value in sorted(tuning(port).items()):
            sdk = topic.split("/")[6] if len(topic.split("/")) > 6 else ""
            print("%s %s %s" % ("on " if value.get("sdkEnabled") else "off", topic, names.get(sdk, "")))
    elif command == "off" and len(argv) == 7:
        device, bus = number(argv[3], DEVICE_TYPES, "device type", "device types"), number(argv[4], BUSES, "bus", "buses")
        sdk = argv[5].strip("{}").upper()
        ours = {topic: value for topic, value in tuning(port).items()
                if topic.split("/")[4:7] == [str(device), str(bus), sdk] and value.get("sdkEnabled")}
        if not ours:
            sys.exit("hub-effect: no stored image of %s on device type %d, bus %d" % (sdk, device, bus))
        try:
            with open(argv[6], "wb") as saved:
                saved.write(msgpack.packb(ours))
        except OSError as e:
            sys.exit("hub-effect: cannot write the saved file %s: %s" % (argv[6], e.strerror))
        off = {topic: dict(value, sdkEnabled=False) for topic, value in ours.items()}
        request(port, {"protocolVersion": 1, "requestType": "SetState", "stateMap": off})
        print("switched off: %s (saved to %s)" % (", ".join(sorted(ours)), argv[6]))
    elif command == "restore" and len(argv) == 4:
        ours = read_saved(argv[3])
        request(port, {"protocolVersion": 1, "requestType": "SetState", "stateMap": ours})
        print("restored: %s" % ", ".join(sorted(ours)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
