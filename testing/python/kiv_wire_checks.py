"""Helpers of the tests that talk to the hub's sockets from Python: the list of
failed checks with its check, msgpack as the hub speaks it, free loopback ports,
a hub start that survives losing one of them and the stop of every hub a test
started, however it ends."""
import atexit
import os
import signal
import socket
import sys

import msgpack

failures = []
services = []


def stop_services():
    for process in services:
        if process.poll() is None:
            process.kill()
            process.wait()


def started_service(process):
    """`process` (a Popen of a service the test started) is killed when the test's run ends while it still runs:
    after a failed check, an exception or a time-out's SIGTERM."""
    if not services:
        atexit.register(stop_services)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    services.append(process)
    return process


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pick_hub_ports(env):
    """Free loopback ports for the hub's request and publication sockets, in `env`."""
    env["KIV_HUB_REQUEST_PORT"] = str(free_port())
    env["KIV_HUB_PUBLISH_PORT"] = str(free_port())


def start_hub(env, start, event_log, attempts=5):
    """Calls `start()`, which starts the hub on the ports in `env` and returns
    true once it runs, until the hub runs. Another process may take a port
    free_port() picked before the hub binds it: the hub then stops at its
    start and is started again on other ports, which is printed. A start that
    fails otherwise prints what the hub logged to `event_log` meanwhile."""
    for attempt in range(1, attempts + 1):
        try:
            before = os.path.getsize(event_log)
        except OSError:
            before = 0
        if start():
            return True
        try:
            with open(event_log, "rb") as f:
                f.seek(before)
                logged = f.read().decode(errors="replace").replace("\\n", "\n")
        except OSError:
            logged = ""
        if "Address already in use" not in logged or attempt == attempts:
            print("the hub did not start; it logged:\n" + logged[-4000:], flush=True)
            return False
        print("the hub found port %s or %s taken (start %d): again on others" %
              (env["KIV_HUB_REQUEST_PORT"], env["KIV_HUB_PUBLISH_PORT"], attempt), flush=True)
        pick_hub_ports(env)
    return False
