"""Black-box tests of publication and persistence: real pyzmq clients talk to
kiv-settings-test-hub (publisher, processing manager and settings manager on a
settings file in a temporary folder).

1. A SUB client that first makes sure its subscription is live sees the v2,
   v1 and v0 processing topics of one v2 SetState; after the flush interval
   the file holds exactly the persisted topics; "v1/allsettings/" answers.
2. The hub is killed with SIGKILL at random moments during 1,000 setting
   changes: every file left behind loads, and holds the state after some
   prefix of the changes (each setting its old or its new value, never a mix
   of writes). The hub writes the file after a quiet interval, not before its
   reply: in each run the test waits, at one acknowledged change, until the
   file holds it, and the file the kill leaves holds at least that change;
   a change acknowledged later, or not yet, is in the file whole or not at all.

usage: settings_wire_test.py <kiv-settings-test-hub> <ProductConfiguration.xml>
"""
import atexit
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import msgpack
import zmq

PRODUCT = "12FB5B40-AEF8-44CF-B007-6988E058AC12"
MUSIC = uuid.UUID("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01").bytes  # big-endian, as on the wire
MOVIE = uuid.UUID("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02").bytes
NIL = bytes(16)
V2 = "v2/processing/%s/stateMap/" % PRODUCT
V1 = "v1/processing/%s/stateMap/" % PRODUCT
V0 = "v0/processing/tolvan/stateMap/"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def settings_file(state):
    """The file the hub must write for `state`: topics in ascending byte order."""
    ordered = {topic: state[topic] for topic in sorted(state, key=lambda t: t.encode())}
    return pack({"protocolVersion": 1, "requestType": "SetState", "stateMap": ordered})


def record(content_mode, enabled=False, auto_enabled=False, auto_available=False):
    return {"contentMode": content_mode, "autoModeEnabled": auto_enabled, "autoModeAvailable": auto_available,
            "enabled": enabled}


def strictly_equal(a, b):
    """Equality that tells True from 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(strictly_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strictly_equal(x, y) for x, y in zip(a, b))
    return a == b


class Hub:
    def __init__(self, path, product, folder, flush_ms, devices=True):
        self.stderr = tempfile.TemporaryFile()
        env = dict(os.environ, KIV_SYSTEM_ROOT=os.path.join(folder, "root"))
        args = [path, "--settings", os.path.join(folder, "settings.bin"), "--product", product,
                "--flush-ms", str(flush_ms), "--log-level", "critical"]
        if devices:
            args += ["--endpoint", "hp=0", "--endpoint", "spk=1", "--default", "spk"]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        parts = line.split()
        if len(parts) != 4 or parts[0] != "endpoint" or parts[2] != "publish":
            self.process.kill()
            self.process.wait()
            sys.exit("the hub did not start: %r\n%s" % (line, self.errors()))
        self.request_endpoint, self.publish_endpoint = parts[1], parts[3]

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            check(False, "the hub did not stop within 30 s")
        out = self.process.stdout.read().decode()
        self.out = out
        check(self.process.returncode == 0 and "stopped" in out, "hub exit %s, output %r" % (self.process.returncode, out))
        self.check_sanitizers()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.check_sanitizers()

    def check_sanitizers(self):
        err = self.errors()
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
            check(marker not in err, "sanitizer report in the hub's output:\n" + err[-4000:])


class Client:
    def __init__(self, context, endpoint):
        self.socket = context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 10000)
        self.socket.connect(endpoint)

    def request(self, message):
        self.socket.send(pack(message))
        return unpack(self.socket.recv())

    def set_state(self, state_map):
        return self.request({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map})


def scratch_folder():
    """A temporary folder, removed when the test ends however it ends."""
    folder = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, folder, True)
    return folder


def is_success(reply):
    return reply.get("replyType") == "Success"


def publication_and_file(hub_path, product):
    folder = scratch_folder()
    path = os.path.join(folder, "settings.bin")
    with open(path, "wb") as f:
        f.write(settings_file({}))
    hub = Hub(hub_path, product, folder, flush_ms=200)
    context = zmq.Context()
    try:
        client = Client(context, hub.request_endpoint)
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.LINGER, 0)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.connect(hub.publish_endpoint)
        # An empty v2 map republishes the state unchanged: repeat it until one
        # publication arrives, so the subscription is known to be live.
        while True:
            check(is_success(client.set_state({V2: {}})), "probe refused")
            if sub.poll(100):
                break

        request = {V2: {"deviceType0": {"contentMode": MOVIE, "enabled": True},
                        "deviceType1": {"contentMode": MOVIE, "enabled": True, "autoModeEnabled": True}}}
        check(is_success(client.set_state(request)), "v2 SetState refused")
        expected_v2 = {"deviceType0": record(MOVIE, enabled=True),
                       "deviceType1": record(MOVIE, enabled=True, auto_enabled=True),
                       "deviceType2": record(MUSIC)}
        expected_v1 = {"contentMode": MOVIE, "enabled": True}  # "spk", an internal speaker, is the default
        # Skip what the probes published; then the three forms in order.
        seen = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and sub.poll(1000):
            topic, value = sub.recv_multipart()
            seen.append((topic.decode(), unpack(value)))
            if seen[-1][0] == V2 and strictly_equal(seen[-1][1], expected_v2):
                break
        else:
            check(False, "no v2 publication of the new state; seen %r" % seen[-3:])
        forms = [seen[-1]] if seen else []
        for _ in range(2):
            if sub.poll(5000):
                topic, value = sub.recv_multipart()
                forms.append((topic.decode(), unpack(value)))
        check([t for t, _ in forms] == [V2, V1, V0], "publication topics %r" % [t for t, _ in forms])
        if len(forms) == 3:
            check(strictly_equal(forms[1][1], expected_v1), "v1 form %r" % (forms[1][1],))
            check(strictly_equal(forms[2][1], expected_v1), "v0 form %r" % (forms[2][1],))

        check(is_success(client.set_state({"v0/custom/dialog/level/": 7})), "custom SetState refused")

        reply = client.request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": "v1/allsettings/"})
        state = reply.get("stateMap") or {}
        check(reply.get("replyType") == "GetState" and sorted(state) == sorted([V2, V1, "v0/custom/dialog/level/"]),
              "allsettings reply %r" % (reply,))
        check(strictly_equal(state.get(V2), expected_v2), "allsettings v2 value %r" % (state.get(V2),))
        reply = client.request({"protocolVersion": 0, "requestType": "GetState", "topicPrefix": "v0/"})
        check(sorted((reply.get("stateMap") or {})) == sorted([V0, "v0/custom/dialog/level/"]),
              "v0 GetState reply %r" % (reply,))

        # The flush interval passes; then the file holds exactly the persisted topics.
        expected_file = settings_file({V2: expected_v2, "v0/custom/dialog/level/": 7})
        deadline = time.monotonic() + 10
        contents = b""
        while time.monotonic() < deadline:
            with open(path, "rb") as f:
                contents = f.read()
            if contents == expected_file:
                break
            time.sleep(0.05)
        check(contents == expected_file, "settings file %r, expected %r" % (contents, expected_file))
    finally:
        context.destroy(linger=0)
        hub.stop()

    # A restart replays the file: the state is published again as it was.
    hub = Hub(hub_path, product, folder, flush_ms=200)
    context = zmq.Context()
    try:
        client = Client(context, hub.request_endpoint)
        reply = client.request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": V2})
        check(strictly_equal((reply.get("stateMap") or {}).get(V2), expected_v2), "replayed state %r" % (reply,))
    finally:
        context.destroy(linger=0)
        hub.stop()


# ---- SIGKILL during setting changes ------------------------------------------

CUSTOM_TOPICS = ["v0/custom/setting/%02d/" % i for i in range(40)]
PAD = bytes(range(256)) * 12  # about 130 KB of file, so that writes take a while


def make_change(i, rng):
    """Change i: (topic, request value, expected file value or a v2 update)."""
    if i % 10 == 9:
        device_type = rng.randrange(3)
        fields = {"contentMode": rng.choice([MUSIC, MOVIE]), "enabled": rng.random() < 0.5}
        return V2, {"deviceType%d" % device_type: fields}, ("v2", device_type, fields)
    topic = rng.choice(CUSTOM_TOPICS)
    value = {"change": i, "pad": PAD}
    return topic, value, ("set", value)


def apply_change(state, change):
    topic, _, effect = change
    if effect[0] == "set":
        state[topic] = effect[1]
    else:
        _, device_type, fields = effect
        v2 = state.get(V2) or {"deviceType%d" % t: record(MUSIC) for t in range(3)}
        v2 = {k: dict(v) for k, v in v2.items()}
        v2["deviceType%d" % device_type].update(fields)
        state[V2] = v2


def load_file(path):
    """The state map of the file, or None when it does not load."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        if not 1 <= len(data) <= 1048576:
            return None
        top = unpack(data)  # one complete object, nothing after it
        if list(top) != ["protocolVersion", "requestType", "stateMap"] or top["protocolVersion"] != 1 \
                or top["requestType"] != "SetState" or not isinstance(top["stateMap"], dict):
            return None
        return top["stateMap"]
    except Exception as e:  # any decoding failure
        print("file does not load:", e)
        return None


def matching_prefixes(start, changes, found):
    """Every k for which `found` is the state after the first k changes (a
    change that repeats a value matches twice)."""
    state = {k: v for k, v in start.items()}
    matches = []
    for k in range(len(changes) + 1):
        if k > 0:
            apply_change(state, changes[k - 1])
        if strictly_equal(dict(sorted(state.items())), dict(sorted(found.items()))):
            matches.append(k)
    return matches


def wait_until_written(path, start, changes, bound=60.0):
    """Waits until the file holds all of `changes` (a bound against a hang, not
    a time the write must meet); False when it never does."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        found = load_file(path)
        if found is not None and len(changes) in matching_prefixes(start, changes, found):
            return True
        time.sleep(0.002)
    return False


def kill_during_changes(hub_path, product, total=1000):
    rng = random.Random(20261215)
    folder = scratch_folder()
    path = os.path.join(folder, "settings.bin")
    with open(path, "wb") as f:
        f.write(settings_file({}))
    done = 0
    kills = 0
    torn_writes = 0
    while done < total:
        hub = Hub(hub_path, product, folder, flush_ms=2, devices=False)
        start = load_file(path)
        if not check(start is not None, "the file left by the last kill does not load"):
            hub.kill()
            return
        context = zmq.Context()
        client = Client(context, hub.request_endpoint)
        changes = []
        count = min(total - done, rng.randint(20, 120))
        written = rng.randrange(count // 2)  # the acknowledged change waited for in the file
        for i in range(done, done + count):
            change = make_change(i, rng)
            changes.append(change)
            if not check(is_success(client.set_state({change[0]: change[1]})), "change %d refused" % i):
                break
            if len(changes) == written + 1:
                if not check(wait_until_written(path, start, changes),
                             "change %d, acknowledged, never reached the file" % i):
                    written = -1  # nothing known to be in the file
            elif rng.random() < 0.1:
                time.sleep(rng.uniform(0, 0.01))  # let the listener write now and then
        done += count
        last_run = done >= total

        if last_run:
            hub.stop()
        else:
            time.sleep(rng.uniform(0, 0.03))  # a random moment, often during a write
            hub.kill()
            kills += 1
            for name in os.listdir(folder):
                if ".tmp-" in name:  # a write the kill interrupted
                    torn_writes += 1
                    os.remove(os.path.join(folder, name))
        context.destroy(linger=0)

        found = load_file(path)
        if not check(found is not None, "the settings file does not load after %d changes" % done):
            return
        prefixes = matching_prefixes(start, changes, found)
        check(prefixes, "after %d changes the file is no prefix state of the run" % done)
        check(not prefixes or prefixes[-1] > written, "after %d changes the kill lost change %d, which the file held" % (
            done, done - count + written))
        if last_run:
            final = dict(start)
            for change in changes:
                apply_change(final, change)
            check(strictly_equal(dict(sorted(final.items())), dict(sorted(found.items()))),
                  "the stop did not write the last changes: %r\n%s" % (
                      [(t, final.get(t, {}).get("change") if t != V2 else final.get(t),
                        found.get(t, {}).get("change") if t != V2 else found.get(t))
                       for t in sorted(set(final) | set(found)) if not strictly_equal(final.get(t), found.get(t))],
                      hub.out[-3000:]))
    print("%d changes, %d kills, %d killed during a write" % (done, kills, torn_writes))


def main():
    hub_path, product = sys.argv[1], sys.argv[2]
    publication_and_file(hub_path, product)
    kill_during_changes(hub_path, product)
    if failures:
        sys.exit("%d failure(s)" % len(failures))
    print("ok")


if __name__ == "__main__":
    main()
