"""A hostile local client against kiv-test-hub's request socket: a multi-part
message, requests claiming huge element counts and 20 pipelined 4 MiB
requests. After each, a good request from another client is answered within
100 ms, and the hub's resident memory grows by less than 64 MB throughout.

usage: hub_hostile_client_test.py <kiv-test-hub>
"""
import os
import select
import subprocess
import sys
import time

import msgpack
import zmq

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def good_request():
    return msgpack.packb({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "test/echo/x/"})


def main():
    env = dict(os.environ)
    # Freed messages go back at once instead of into the sanitizer's quarantine.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
    hub = subprocess.Popen([sys.argv[1], "--log-level", "off"], stdout=subprocess.PIPE, env=env)
    ready, _, _ = select.select([hub.stdout], [], [], 20)
    if not ready:
        hub.kill()
        sys.exit("the hub did not start within 20 s")
    endpoint = hub.stdout.readline().decode().strip().split(" ", 1)[1]
    context = zmq.Context()
    peak = [0.0]
    baseline = resident_mb(hub.pid)

    def sample():
        peak[0] = max(peak[0], resident_mb(hub.pid) - baseline)

    good = context.socket(zmq.REQ)
    good.setsockopt(zmq.LINGER, 0)
    good.setsockopt(zmq.RCVTIMEO, 5000)
    good.connect(endpoint)

    def answered_quickly(case):
        """The best of three good requests, so that a busy machine's scheduling noise is not counted."""
        best = None
        for _ in range(3):
            started = time.monotonic()
            good.send(good_request())
            try:
                reply = msgpack.unpackb(good.recv(), raw=False)
            except zmq.Again:
                check(False, "%s: no reply to the next good request" % case)
                return
            elapsed = time.monotonic() - started
            best = elapsed if best is None else min(best, elapsed)
            check(reply.get("replyType") == "GetState", "%s: next good request answered %r" % (case, reply))
            sample()
        check(best < 0.1, "%s: next good request took %.0f ms" % (case, best * 1000))

    answered_quickly("before")

    # One error reply for a message of three parts, none of which is served.
    hostile = context.socket(zmq.REQ)
    hostile.setsockopt(zmq.LINGER, 0)
    hostile.setsockopt(zmq.RCVTIMEO, 5000)
    hostile.connect(endpoint)
    hostile.send_multipart([good_request(), good_request(), good_request()])
    reply = msgpack.unpackb(hostile.recv(), raw=False)
    check(reply.get("replyType") == "Error" and reply.get("message") == "Invalid request type",
          "multi-part: %r" % reply)
    check(not hostile.getsockopt(zmq.RCVMORE), "multi-part: one reply part")
    answered_quickly("multi-part")

    # Huge element counts inside the size limit: refused before decoding.
    cases = {
        "4 MiB array of nils": b"\xdd" + (4 * 1024 * 1024 - 16).to_bytes(4, "big") + b"\xc0" * (4 * 1024 * 1024 - 16),
        "map of 1 M nil pairs": b"\xdf" + (1024 * 1024).to_bytes(4, "big") + b"\xc0" * (2 * 1024 * 1024),
    }
    for name, message in cases.items():
        started = time.monotonic()
        hostile.send(message)
        reply = msgpack.unpackb(hostile.recv(), raw=False)
        check(reply.get("message") == "Invalid request type", "%s: %r" % (name, reply))
        check(time.monotonic() - started < 1.0, "%s: refused in %.0f ms" % (name, (time.monotonic() - started) * 1000))
        sample()
        answered_quickly(name)

    # Twenty pipelined requests of nearly 4 MiB from one dealer.
    dealer = context.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.setsockopt(zmq.SNDHWM, 100)
    dealer.connect(endpoint)
    big = msgpack.packb({"protocolVersion": 1, "requestType": "Unknown",
                         "padding": b"x" * (4 * 1024 * 1024 - 100)})
    for _ in range(20):
        dealer.send_multipart([b"", big], copy=False)
    for _ in range(10):
        sample()
        time.sleep(0.02)
    answered_quickly("pipelined")
    received = 0
    poller = zmq.Poller()
    poller.register(dealer, zmq.POLLIN)
    deadline = time.monotonic() + 30
    while received < 20 and time.monotonic() < deadline:
        if poller.poll(100):
            dealer.recv_multipart()
            received += 1
        sample()
    check(received == 20, "pipelined: %d of 20 replies" % received)
    check(peak[0] < 64, "resident memory grew by %.1f MB" % peak[0])

    for socket in (good, hostile, dealer):
        socket.close()
    context.term()
    hub.send_signal(2)
    hub.wait(timeout=10)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("hostile client: all cases passed (peak growth %.1f MB)" % peak[0])


main()
