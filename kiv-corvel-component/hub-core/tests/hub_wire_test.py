"""Black-box test of the hub's request socket: a real REQ client over TCP on
127.0.0.1 talks to kiv-test-hub (fake handlers), first with the protocol-level
error cases, then with 1,000 malformed frames, each followed by a good request.

usage: hub_wire_test.py <kiv-test-hub>
"""
import random
import select
import signal
import subprocess
import sys
import tempfile

import msgpack
import zmq

failures = []


class NoReply(Exception):
    pass


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def start_hub(path, stderr):
    hub = subprocess.Popen([path, "--log-level", "critical"], stdout=subprocess.PIPE, stderr=stderr)
    ready, _, _ = select.select([hub.stdout], [], [], 20)
    if not ready:
        hub.kill()
        sys.exit("the hub did not start within 20 s")
    line = hub.stdout.readline().decode().strip()
    if not line.startswith("endpoint tcp://127.0.0.1:"):
        hub.kill()
        sys.exit("unexpected first line from the hub: %r" % line)
    return hub, line.split(" ", 1)[1]


class Client:
    def __init__(self, context, endpoint):
        self.socket = context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 5000)
        self.socket.connect(endpoint)

    def round_trip(self, frame):
        """Sends one frame; returns the reply as a list of (key, value) pairs."""
        self.socket.send(frame)
        try:
            reply = self.socket.recv()
        except zmq.Again:
            raise NoReply("no reply within 5 s to %r" % frame[:40])
        return msgpack.unpackb(reply, raw=False, object_pairs_hook=list)


def error_reply(version, code, message):
    return [("protocolVersion", version), ("replyType", "Error"), ("errorCode", code), ("message", message)]


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def protocol_cases(client):
    cases = [
        ("request without protocolVersion",
         pack({"requestType": "GetState", "topicPrefix": "v0/"}), error_reply(0, 1, "Invalid protocol version")),
        ("protocol version 2",
         pack({"protocolVersion": 2, "requestType": "GetState", "topicPrefix": "v0/"}),
         error_reply(1, 1, "Unsupported protocol version")),
        ("v1 GetState through the chain",
         pack({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v1/processing/"}),
         error_reply(1, 2, "Unrecognised request type ")),
        ("wrong-typed requestType",
         pack({"protocolVersion": 1, "requestType": 7}), error_reply(0, 2, "Invalid request type")),
        ("PubState from a client",
         pack({"protocolVersion": 1, "requestType": "PubState"}), error_reply(1, 2, "Unrecognised request type")),
        ("empty frame", b"", error_reply(0, 2, "Invalid request type")),
        ("handler exception",
         pack({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "test/throw-app/"}),
         error_reply(1, 3, "Error updating persistent store for device")),
        ("good request",
         pack({"protocolVersion": 0, "requestType": "GetState", "topicPrefix": "test/echo/"}),
         [("protocolVersion", 1), ("replyType", "GetState"), ("stateMap", [("test/echo/", "echo")])]),
    ]
    for name, frame, expected in cases:
        got = client.round_trip(frame)
        check(got == expected, "%s: got %r, expected %r" % (name, got, expected))


def malformed_frames(count, rng):
    good = pack({"protocolVersion": 1, "requestType": "SetState",
                 "stateMap": {"test/tuning/a/": {"sdkParameters": {"formatVersion": 1, "payload": b"\x00" * 8},
                                                 "sdkEnabled": True}}})
    headers = [b"\xdc\xff\xff", b"\xdd\xff\xff\xff\xff", b"\xde\xff\xff", b"\xdf\xff\xff\xff\xff",
               b"\xc6\xff\xff\xff\xff", b"\xdb\xff\xff\xff\xff", b"\xc9\xff\xff\xff\xff\x01", b"\xc7\xff\x01"]
    for i in range(count):
        kind = i % 6
        if kind == 0:
            yield bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
        elif kind == 1:
            yield good[:rng.randint(1, len(good) - 1)]
        elif kind == 2:
            yield rng.choice(headers) + bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 16)))
        elif kind == 3:
            opener = rng.choice([b"\x91", b"\x81\xa1k", b"\x81\x01"])
            yield b"\x83\xafprotocolVersion\x01\xabrequestType\xa8SetState\xa8stateMap\x81\xa2a/" + \
                opener * rng.randint(60, 20000) + b"\xc0"
        elif kind == 4:
            yield b""
        else:
            # well-formed msgpack of the wrong shape or types
            yield pack(rng.choice([
                [1, "GetState"], 1, None, "GetState",
                {"protocolVersion": "1", "requestType": "GetState"},
                {"protocolVersion": 1, "requestType": "SetState", "stateMap": [1, 2]},
                {"protocolVersion": 1, "requestType": "SetState", "stateMap": {"test/tuning/x/": {"sdkEnabled": 1}}},
                {1: 2}, {"protocolVersion": 2 ** 40, "requestType": "GetState"},
            ]))


def malformed_then_good(client, count):
    rng = random.Random(20261215)
    for i, frame in enumerate(malformed_frames(count, rng)):
        reply = dict(client.round_trip(frame))
        check(isinstance(reply.get("replyType"), str), "frame %d %r: reply %r" % (i, frame[:24], reply))
        prefix = "test/echo/%d/" % i
        good = client.round_trip(pack({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": prefix}))
        if good != [("protocolVersion", 1), ("replyType", "GetState"), ("stateMap", [(prefix, "echo")])]:
            check(False, "good request after frame %d %r: %r" % (i, frame[:24], good))
            return


def main():
    hub_path = sys.argv[1]
    with tempfile.TemporaryFile() as stderr:
        hub, endpoint = start_hub(hub_path, stderr)
        context = zmq.Context()
        try:
            client = Client(context, endpoint)
            protocol_cases(client)
            malformed_then_good(client, 1000)
        except NoReply as e:
            check(False, str(e))
        finally:
            check(hub.poll() is None, "the hub ended while serving (exit code %s)" % hub.returncode)
            context.destroy(linger=0)
            if hub.poll() is None:
                hub.send_signal(signal.SIGTERM)
            try:
                hub.wait(timeout=20)
            except subprocess.TimeoutExpired:
                hub.kill()
                check(False, "the hub did not stop within 20 s")
        out = hub.stdout.read().decode()
        stderr.seek(0)
        err = stderr.read().decode(errors="replace")
    check(hub.returncode == 0, "hub exit code %s" % hub.returncode)
    check("stopped" in out, "the hub did not report its stop")
    for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
        check(marker not in err, "sanitizer report in the hub's output:\n" + err[-4000:])
    if failures:
        sys.exit("%d failure(s)" % len(failures))
    print("ok")


if __name__ == "__main__":
    main()
