#!/usr/bin/python3
"""Switches one effect of a device type's bus off and on again through the
running hub, over its request socket (ZeroMQ REQ, msgpack), as the tests do.

  hub-effect.py <request port> list
  hub-effect.py <request port> off <device type> <bus> <SDK uuid> <saved file>
  hub-effect.py <request port> restore <saved file>

device type: headphones, internalSpeaker, externalSpeaker (or 0, 1, 2);
bus: source, group, mixer (or 0, 1, 2). "off" stores no image for the effect
in every scope (common and each content mode) and keeps what it removed in
<saved file>; "restore" writes it back. The hub writes the change into the
endpoint stores at once; a running processing object follows it."""
import sys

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


def number(text, names):
    return int(text) if text.isdigit() else names[text]


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    port, command = int(argv[1]), argv[2]
    if command == "list":
        for topic, value in sorted(tuning(port).items()):
            print("%s %s" % ("on " if value.get("sdkEnabled") else "off", topic))
    elif command == "off" and len(argv) == 7:
        device, bus = number(argv[3], DEVICE_TYPES), number(argv[4], BUSES)
        sdk = argv[5].strip("{}").upper()
        ours = {topic: value for topic, value in tuning(port).items()
                if topic.split("/")[4:7] == [str(device), str(bus), sdk] and value.get("sdkEnabled")}
        if not ours:
            sys.exit("hub-effect: no stored image of %s on device type %d, bus %d" % (sdk, device, bus))
        with open(argv[6], "wb") as saved:
            saved.write(msgpack.packb(ours))
        off = {topic: dict(value, sdkEnabled=False) for topic, value in ours.items()}
        request(port, {"protocolVersion": 1, "requestType": "SetState", "stateMap": off})
        print("switched off: %s (saved to %s)" % (", ".join(sorted(ours)), argv[6]))
    elif command == "restore" and len(argv) == 4:
        with open(argv[3], "rb") as saved:
            ours = msgpack.unpackb(saved.read(), raw=False)
        request(port, {"protocolVersion": 1, "requestType": "SetState", "stateMap": ours})
        print("restored: %s" % ", ".join(sorted(ours)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
