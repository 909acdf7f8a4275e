"""A hostile local client against kiv-test-hub's request socket: a multi-part
message, requests claiming huge element counts and 20 pipelined 4 MiB
requests. After each case a good request from another client is answered,
and while the twenty are pipelined it is answered before the last of them: the
hub goes on serving others while one client misbehaves. The hub's resident
memory grows by less than eight times what one plain 4 MiB request in flight
costs in this build (a sanitizer's shadow memory included), where holding all
twenty would cost twenty, and where decoding the claimed elements would cost
far more.

usage: hub_hostile_client_test.py <kiv-test-hub>
"""
import os
import select
import subprocess
import sys
import threading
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

    # The hub's memory is sampled throughout, so that a request's footprint
    # while it is in flight is seen, not only what is left between requests.
    sampling = threading.Event()

    def sampler():
        while not sampling.wait(0.002):
            sample()

    sampler_thread = threading.Thread(target=sampler, daemon=True)
    sampler_thread.start()

    good = context.socket(zmq.REQ)
    good.setsockopt(zmq.LINGER, 0)
    good.setsockopt(zmq.RCVTIMEO, 5000)
    good.connect(endpoint)

    def round_trip(socket, message):
        socket.send(message)
        try:
            reply = msgpack.unpackb(socket.recv(), raw=False)
        except zmq.Again:
            return None
        sample()
        return reply

    def plain_cost():
        plain = context.socket(zmq.REQ)
        plain.setsockopt(zmq.LINGER, 0)
        plain.setsockopt(zmq.RCVTIMEO, 5000)
        plain.connect(endpoint)
        reply = round_trip(plain, msgpack.packb({"protocolVersion": 1, "requestType": "Unknown",
                                                 "padding": b"x" * (4 * 1024 * 1024 - 100)}))
        plain.close()
        return reply

    if plain_cost() is None:
        sys.exit("the hub did not answer a plain 4 MiB request")
    # What one plain 4 MiB request in flight costs this build (a sanitizer's
    # shadow memory included).
    one_request = peak[0]

    def answered(case):
        reply = round_trip(good, good_request())
        check(reply is not None and reply.get("replyType") == "GetState",
              "%s: the next good request answered %r" % (case, reply))

    answered("before")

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
    answered("multi-part")

    # Huge element counts inside the size limit: refused before decoding.
    cases = {
        "4 MiB array of nils": b"\xdd" + (4 * 1024 * 1024 - 16).to_bytes(4, "big") + b"\xc0" * (4 * 1024 * 1024 - 16),
        "map of 1 M nil pairs": b"\xdf" + (1024 * 1024).to_bytes(4, "big") + b"\xc0" * (2 * 1024 * 1024),
    }
    for name, message in cases.items():
        reply = round_trip(hostile, message)
        check(reply is not None and reply.get("message") == "Invalid request type", "%s: %r" % (name, reply))
        answered(name)

    # Twenty pipelined requests of nearly 4 MiB from one dealer.
    dealer = context.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.setsockopt(zmq.SNDHWM, 100)
    dealer.connect(endpoint)
    big = msgpack.packb({"protocolVersion": 1, "requestType": "Unknown",
                         "padding": b"x" * (4 * 1024 * 1024 - 100)})
    for _ in range(20):
        dealer.send_multipart([b"", big], copy=False)
    # The good request comes after all twenty and is answered before the last.
    good.send(good_request())
    received = 0
    good_after = None
    poller = zmq.Poller()
    poller.register(dealer, zmq.POLLIN)
    poller.register(good, zmq.POLLIN)
    deadline = time.monotonic() + 60
    while (received < 20 or good_after is None) and time.monotonic() < deadline:
        ready = dict(poller.poll(100))
        if good in ready:
            reply = msgpack.unpackb(good.recv(), raw=False)
            check(reply.get("replyType") == "GetState", "pipelined: the good request answered %r" % (reply,))
            good_after = received
            poller.unregister(good)
        if dealer in ready:
            dealer.recv_multipart()
            received += 1
        sample()
    check(received == 20, "pipelined: %d of 20 replies" % received)
    check(good_after is not None and good_after < 20,
          "pipelined: the good request was answered after %r of the twenty" % (good_after,))
    sampling.set()
    sampler_thread.join()
    # Holding the twenty pipelined requests at once would cost about twenty
    # times one; the hub holds a few. Never less than the request's own bytes.
    allowed_mb = 8 * max(one_request, 4.0)
    check(peak[0] < allowed_mb, "resident memory grew by %.1f MB, %.1f MB allowed (one 4 MiB request %.1f MB)" %
          (peak[0], allowed_mb, one_request))

    for socket in (good, hostile, dealer):
        socket.close()
    context.term()
    hub.send_signal(2)
    hub.wait(timeout=10)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("hostile client: all cases passed (peak growth %.1f MB, one request %.1f MB, the good request answered "
          "after %d of the twenty)" % (peak[0], one_request, good_after))


main()
