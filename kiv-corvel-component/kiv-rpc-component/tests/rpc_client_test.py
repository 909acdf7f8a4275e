"""Black-box test of the hub's local RPC interface: KivHubService runs as a
child process (set up as the hub service's own black-box test sets it up),
and kiv-rpc-client, raw frames on the endpoint's socket and pyzmq + msgpack
on the hub's publication socket are the clients.

usage: rpc_client_test.py <KivHubService> <pass-through plug-in> <kiv-endpoint-store> <samples/tuning>
                          <translator libraries> <effect libraries> <kiv-rpc-client> [restarts <count> | memory]
"""
import os
import runpy
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import types

import msgpack
import zmq

CLIENT = sys.argv[7]
MODE = sys.argv[8] if len(sys.argv) > 8 else ""  # "restarts": the stops and starts under load; "memory"
RESTARTS = int(sys.argv[9]) if MODE == "restarts" and len(sys.argv) > 9 else 20
sys.argv = sys.argv[:7]
hub = types.SimpleNamespace(**runpy.run_path(
    os.path.join(os.path.dirname(__file__), "..", "..", "kiv-corvel-service", "tests", "hub_service_test.py")))

ENDPOINT = os.path.join("Windows", "System32", "rpc", "ncalrpc", "KivTamsaControllerRpcEndpoint")
CAPABILITY = os.path.join("Windows", "System32", "config", "capabilities", "Tanvo.kivAudioSettings_k8m3qwzpn2v4x")
MODES = {"music": 0, "movie": 1, "off": 7}
check = hub.check


def client(install, *arguments, user=None):
    def demote():
        os.setgid(user)
        os.setuid(user)
    return subprocess.run([CLIENT, *arguments], env=install.env, capture_output=True, text=True, timeout=60,
                          preexec_fn=demote if user is not None else None)


def states_of(install, pid):
    """The states the process `pid` reported, in order."""
    try:
        with open(os.path.join(install.root, hub.STATUS_LOG)) as f:
            rows = [line.split("\t") for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [int(row[2]) for row in rows if int(row[0]) == pid]


def answers(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def frame(call_id, procedure, payload=b""):
    return struct.pack("<IIHH", 8 + len(payload), call_id, 1, procedure) + payload


def read_frame(sock):
    def exactly(count):
        data = b""
        while len(data) < count:
            part = sock.recv(count - len(data))
            if not part:
                return None
            data += part
        return data
    header = exactly(12)
    if header is None:
        return None
    size, call_id, kind, procedure = struct.unpack("<IIHH", header)
    return call_id, kind, procedure, exactly(size - 8) or b""


def fault_status(reply):
    return struct.unpack("<i", reply[3][:4])[0] if reply and reply[1] == 3 else None


def main():
    install = hub.Install()
    if MODE == "memory":
        # Freed memory is reused at once and kept, so that the hub's size is
        # what it ever held at once.
        install.env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                                             "thread_local_quarantine_size_kb=0",
                                                             "allocator_release_to_os_interval_ms=-1")))
    os.makedirs(os.path.dirname(os.path.join(install.root, CAPABILITY)))
    with open(os.path.join(install.root, CAPABILITY), "w") as f:
        f.write("uid %d\n" % os.getuid())
    if not check(install.run(), "the service did not run:\n" + install.events()[-3000:]):
        install.process.kill()
        install.wait()
        sys.exit(1)
    path = os.path.join(install.root, ENDPOINT)
    for _ in range(500):
        if os.path.exists(path):
            break
        time.sleep(0.02)
    check(os.path.exists(path), "no RPC endpoint at " + path)

    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.RCVTIMEO, 10000)
    sub.setsockopt(zmq.SUBSCRIBE, hub.V2.encode())
    sub.connect(install.endpoint("KIV_HUB_PUBLISH_PORT"))
    time.sleep(0.5)

    if MODE == "restarts":
        restarts(install, path)
    elif MODE == "memory":
        memory(install, path)
    else:
        serving(install, path, sub)
    sub.close()
    context.term()
    install.remove()
    if not MODE:  # the plain serving run only
        without_capability()
    if hub.failures:
        sys.exit("%d failures" % len(hub.failures))
    print("rpc client: all cases passed")


def serving(install, path, sub):
    speakers_before = client(install, "--device", hub.SPEAKERS, "get-mode").stdout
    # Set and read the headphones' operating mode; the hub publishes it and stores it.
    movie = hub.ElementTree.parse(hub.PRODUCT_XML).getroot()
    modes = {m.find(hub.PTM + "name").text: m.find(hub.PTM + "uuid").text.strip().upper()
             for m in movie.iter(hub.PTM + "contentModes")}
    for name, wanted in (("movie", "1 movie"), ("music", "0 music"), ("off", "7 off"), ("movie", "1 movie")):
        result = client(install, "--device", hub.HEADPHONES, "set-mode", name)
        check(result.returncode == 0, "set-mode %s: %s" % (name, result.stderr))
        result = client(install, "--device", hub.HEADPHONES, "get-mode")
        check(result.stdout.strip() == wanted, "get-mode after %s: %r %r" % (name, result.stdout, result.stderr))
    published = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            topic, value = sub.recv_multipart()
        except zmq.Again:
            break
        published = msgpack.unpackb(value, raw=False)
    check(published is not None and published["deviceType0"]["enabled"] and
          published["deviceType0"]["contentMode"].hex().upper() == modes["Movie"].replace("-", ""),
          "the last publication %r" % (published,))
    stored = hub.tool(install.env, "get", hub.HEADPHONES, "{%s}" % hub.PRODUCT, "{%s},2" % hub.PRODUCT).split()
    check(stored[-1].strip("{}").upper() == modes["Movie"], "the headphones' stored content mode %r" % stored)
    speakers = client(install, "--device", hub.SPEAKERS, "get-mode")
    check(speakers.returncode == 0 and speakers.stdout == speakers_before,
          "the speakers' mode moved: %r, then %r" % (speakers_before, speakers.stdout))
    # A mode name in any letter case; an endpoint by its friendly name, as apo-host takes it.
    for arguments, wanted in ((["--device", hub.HEADPHONES, "set-mode", "Music"], "0 music"),
                              (["--device", "headphones", "set-mode", "MOVIE"], "1 movie")):
        result = client(install, *arguments)
        got = client(install, "--device", hub.HEADPHONES, "get-mode")
        check(result.returncode == 0 and not result.stderr and got.stdout.strip() == wanted,
              "%r: %r, then get-mode %r" % (arguments, result.stderr, got.stdout))
    # The hub keeps a mode per device: set-mode for none is refused before the hub is called.
    result = client(install, "set-mode", "movie")
    check(result.returncode == 2 and "set-mode needs --device" in result.stderr and not result.stdout,
          "set-mode without --device: %r %r" % (result.returncode, result.stderr))
    # Controls the pass-through plug-in does not serve have no value: nothing on standard output, and a failure.
    level = client(install, "--device", hub.HEADPHONES, "get", "ClearDialog Level")
    check(level.returncode == 1 and not level.stdout and
          "error: nothing is stored for ClearDialog Level of " + hub.HEADPHONES in level.stderr,
          "clear dialog level %r %r %r" % (level.returncode, level.stdout, level.stderr))
    level = client(install, "--device", hub.HEADPHONES, "set", "ClearDialog Level", "6")
    check(level.returncode == 0 and "warning: nothing is stored for ClearDialog Level after the set" in level.stderr,
          "clear dialog level set on a hub that stores none: %r" % level.stderr)

    # A listening client is called back; a killed one is run down and the hub goes on.
    listener = subprocess.Popen([CLIENT, "--device", hub.HEADPHONES, "listen", "30"], env=install.env,
                                stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(listener.stdout.readline, "")))
    reader.start()
    for n in range(100):
        if lines:
            break
        client(install, "--device", hub.HEADPHONES, "set-mode", "music" if n % 2 else "movie")
        time.sleep(0.1)
    check(any(line.startswith("mode ") for line in lines), "no callback reached the listener: %r" % lines)
    # The callbacks of those changes lag behind on a loaded machine: they have all come once the
    # listener has printed the mode the hub holds and then nothing for a second.
    current = client(install, "--device", hub.HEADPHONES, "get-mode").stdout.split()
    deadline, heard, quiet = time.monotonic() + 30, len(lines), time.monotonic()
    while time.monotonic() < deadline and not (lines and lines[-1].split()[1:] == current and
                                               time.monotonic() - quiet >= 1.0):
        if len(lines) != heard:
            heard, quiet = len(lines), time.monotonic()
        time.sleep(0.05)
    # Each publication calls every listener back with its device's mode, also when the other device's
    # changed: the client prints a mode only when it changed.
    heard = len(lines)
    for mode in ("movie", "music", "movie"):
        client(install, "--device", hub.SPEAKERS, "set-mode", mode)
    now = client(install, "--device", hub.HEADPHONES, "get-mode").stdout.split()[1]
    other = "music" if now == "movie" else "movie"
    client(install, "--device", hub.HEADPHONES, "set-mode", other)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(lines) == heard:
        time.sleep(0.05)
    time.sleep(0.5)
    check(lines[heard:] == ["mode %d %s\n" % (MODES[other], other)],
          "the headphones' listener after three speakers' changes and one of its own: %r" % lines[heard:])
    listener.kill()
    listener.wait()
    reader.join()
    check(client(install, "--device", hub.HEADPHONES, "set-mode", "movie").returncode == 0, "the hub stopped serving")
    # Listening for no time: the close may reach the hub before the listen call, which ends it all the same.
    zero = [client(install, "--device", hub.HEADPHONES, "listen", "0") for _ in range(20)]
    check(all(run.returncode == 0 and not run.stderr for run in zero),
          "listen 0: %r" % [(run.returncode, run.stderr) for run in zero if run.returncode or run.stderr])

    # A uid not on the allow-list is refused.
    if os.getuid() == 0:
        refused = client(install, "get-mode", user=65534)
        check(refused.returncode == 1 and "access denied" in refused.stderr and
              "the hub lets in only the users and groups its capability file %s lists" % os.path.join(
                  install.root, CAPABILITY) in refused.stderr and "runs as uid 65534" in refused.stderr,
              "another uid: %r" % (refused.stderr,))

    # A frame over the limit, a truncated frame and a forged context id: clear errors, serving goes on.
    def raw(data, shut=False):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(path)
        sock.sendall(data)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        return sock
    sock = raw(struct.pack("<I", 1 << 20))
    check(fault_status(read_frame(sock)) == 87 and read_frame(sock) is None, "a frame over the limit")
    sock.close()
    sock = raw(frame(1, 4, b"\x01\x02\x03")[:9], shut=True)
    check(fault_status(read_frame(sock)) == 1783, "a truncated frame")
    sock.close()
    sock = raw(frame(1, 0))
    opened = read_frame(sock)
    context_id = struct.unpack("<Q", opened[3][:8])[0]
    sock.sendall(frame(2, 4, struct.pack("<Q", context_id ^ 0xFFFF)))
    check(fault_status(read_frame(sock)) == 6, "a forged context id")
    sock.sendall(frame(3, 4, struct.pack("<Q", context_id)))
    reply = read_frame(sock)
    check(reply is not None and reply[1] == 2, "the real context after the forged one: %r" % (reply,))
    sock.close()
    check(client(install, "--device", hub.HEADPHONES, "get-mode").stdout.strip() == "1 movie", "serving after all that")

    # Arguments are checked against the client's tables before the hub is
    # called (the hub answers an unknown name with success and does nothing).
    modes = "the modes are music (0), movie (1), voice (2), gaming (3), custom (6), off (7), automatic (8)"
    controls = "the controls are GEQ Enable, GEQ Band0 Gain .. GEQ Band9 Gain, ClearDialog Level, ClearDialog Enable"
    unlisted = "{0.0.0.00000000}.{cc000000-0000-4000-8000-0000000000ff}"
    for arguments, wanted in ((["set-mode", "loud"], 'unknown mode "loud"; ' + modes),
                              (["set-mode", "99"], 'unknown mode "99"; ' + modes),
                              (["set-mode", "-1"], 'unknown mode "-1"; ' + modes),
                              (["set", "GEQ Enable", "on"], 'the value "on" of GEQ Enable is not a 32-bit whole number'),
                              (["set", "Bogus", "1"], 'unknown control "Bogus"; ' + controls),
                              (["set", "GEQ Band10 Gain", "1"], 'unknown control "GEQ Band10 Gain"; ' + controls),
                              (["get", "geq band3 gain"], 'unknown control "geq band3 gain" (names are matched exactly: '
                                                          '"GEQ Band3 Gain"?)'),
                              (["--device", "Nowhere", "get-mode"], 'no endpoint named "Nowhere" is listed under the '
                               "system root %s (an endpoint id is {0.0.0.00000000}.{<GUID>}); the endpoints are:\n"
                               "  Headphones  %s\n  Speakers  %s" % (install.root, hub.HEADPHONES, hub.SPEAKERS)),
                              (["--device", unlisted, "get-mode"], "no endpoint %s is listed under the system root %s; "
                               "the endpoints are:\n  Headphones  %s\n  Speakers  %s" % (unlisted, install.root,
                                                                                       hub.HEADPHONES, hub.SPEAKERS))):
        result = client(install, *arguments)
        check(result.returncode == 2 and wanted in result.stderr, "%r: %r %r" % (arguments, result.returncode,
                                                                                 result.stderr))
    install.process.send_signal(signal.SIGTERM)
    check(install.wait() == 0, "exit code after SIGTERM")
    check(not os.path.exists(path), "the endpoint outlived the hub")
    down = client(install, "get-mode")
    check(down.returncode == 1 and "nothing listens at " + path in down.stderr and "is the hub running?" in down.stderr,
          "a stopped hub: %r" % down.stderr)


def without_capability():
    """A hub started with no capability file serves no endpoint: the client
    says nothing listens and points at the file."""
    install = hub.Install()
    install.start()
    try:
        if not check(install.wait_for_state(hub.RUNNING), "the service did not run:\n" + install.events()[-3000:]):
            return
        result = client(install, "get-mode")
        wanted = ("nothing listens at " + os.path.join(install.root, ENDPOINT),
                  "the hub runs (process %d) but serves no RPC endpoint" % install.process.pid,
                  "the capability file " + os.path.join(install.root, CAPABILITY),
                  os.path.join(install.root, hub.EVENT_LOG))
        check(result.returncode == 1 and all(text in result.stderr for text in wanted),
              "no capability file: %r" % result.stderr)
    finally:
        install.process.send_signal(signal.SIGTERM)
        install.wait()
        install.remove()


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def memory(install, path):
    # Subscribers that come and go while the hub publishes nothing leave the
    # hub's size as it was: plain SUB sockets on the publication port, then
    # RPC clients that listen and close (each listener subscribes).
    context = zmq.Context()
    endpoint = install.endpoint("KIV_HUB_PUBLISH_PORT")

    def subscribers(count, batch=10):
        for _ in range(count // batch):
            sockets, monitors = [], []
            for _ in range(batch):
                sub = context.socket(zmq.SUB)
                sub.setsockopt(zmq.LINGER, 0)
                sub.setsockopt(zmq.SUBSCRIBE, b"")
                monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
                monitor.setsockopt(zmq.RCVTIMEO, 10000)
                sub.connect(endpoint)
                sockets.append(sub)
                monitors.append(monitor)
            for monitor in monitors:
                monitor.recv_multipart()  # the hub has taken the subscriber in
            for sub, monitor in zip(sockets, monitors):
                sub.disable_monitor()
                monitor.close()
                sub.close()
            time.sleep(0.02)  # as clients come, not all at once

    def listeners(count):
        for n in range(count):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(30)
            sock.connect(path)
            sock.sendall(frame(1, 0))
            opened = read_frame(sock)
            context_id = struct.pack("<Q", struct.unpack("<Q", opened[3][:8])[0])
            sock.sendall(frame(2, 2, context_id))
            time.sleep(0.005)
            sock.sendall(frame(3, 1, context_id))
            replies = {}
            while len(replies) < 2:
                reply = read_frame(sock)
                if reply is None:
                    break
                replies[reply[0]] = reply
            sock.close()
            if not check(len(replies) == 2, "listener %d: the listen and the close were not both answered: %r" %
                         (n, replies)):
                return

    pid = install.process.pid
    with open("/proc/%d/maps" % pid) as f:
        cases = (("SUB sockets", subscribers, 3000), ("RPC listeners", listeners, 1000))
        if "libtsan" in f.read():
            # ThreadSanitizer keeps its own records of every thread that ran.
            print("memory: a ThreadSanitizer build's size is the sanitizer's; measured in the other builds", flush=True)
            cases = ()
    for name, come_and_go, count in cases:
        come_and_go(count // 5)  # the allocator's own first growth
        # A busy machine may hold the hub back while clients come, so that it
        # holds more of them at once than before: such a round is measured
        # again. A hub that keeps what every client leaves grows each time.
        grown = []
        while len(grown) < 3 and (not grown or grown[-1] >= 2048):
            time.sleep(0.5)
            before = resident_kb(pid)
            come_and_go(count)
            time.sleep(0.5)
            grown.append(resident_kb(pid) - before)
            print("%d %s came and went: resident memory %d KB -> %+d KB" % (count, name, before, grown[-1]),
                  flush=True)
        check(min(grown) < 2048, "%d %s grew the idle hub by %s KB" % (count, name, grown))
    context.term()
    install.process.send_signal(signal.SIGTERM)
    check(install.wait() == 0, "exit code after SIGTERM")


def restarts(install, path):
    # RESTARTS stops and starts under a client loop. Each stop frees the endpoint
    # before it reports STOPPED, so that a start right after (the old process
    # may still be exiting) takes it over and serves; a listener whose hub
    # stops ends with an error.
    stop = threading.Event()
    def load(n):
        while not stop.is_set():
            client(install, "--device", hub.HEADPHONES, *(("get-mode",) if n % 2 else ("set-mode", "music")))
    workers = [threading.Thread(target=load, args=(n,)) for n in range(3)]
    for worker in workers:
        worker.start()
    for cycle in range(RESTARTS):
        old, old_stderr = install.process, install.stderr
        listener = None
        if cycle == 0:
            listener = subprocess.Popen([CLIENT, "--device", hub.HEADPHONES, "listen", "120"], env=install.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        old.send_signal(signal.SIGTERM)
        reported = False
        deadline = time.monotonic() + 60
        while not reported and time.monotonic() < deadline:
            reported = hub.STOPPED in states_of(install, old.pid)
            if not reported:
                time.sleep(0.01)
        check(reported, "cycle %d: no STOPPED report" % cycle)
        check(not answers(path), "cycle %d: STOPPED was reported while the RPC endpoint still answered" % cycle)
        if listener is not None:
            try:
                _, err = listener.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                listener.kill()
                _, err = listener.communicate()
            check(listener.returncode == 1 and err.startswith("error: "),
                  "the listener of a stopped hub: exit %r, %r" % (listener.returncode, err))
        install.start()
        try:
            code = old.wait(timeout=60)
        except subprocess.TimeoutExpired:
            old.kill()
            code = old.wait()
        old_stderr.seek(0)
        err = old_stderr.read().decode(errors="replace")
        check(code == 0 and not any(m in err for m in ("AddressSanitizer", "ThreadSanitizer", "runtime error:")),
              "cycle %d: the old instance's exit %r:\n%s" % (cycle, code, err[-4000:]))
        served = False
        deadline = time.monotonic() + 60
        while not served and time.monotonic() < deadline and install.process.poll() is None:
            served = client(install, "--device", hub.HEADPHONES, "get-mode").returncode == 0
            if not served:
                time.sleep(0.05)
        if not check(served, "cycle %d: the new instance does not serve RPC:\n%s" % (cycle, install.events()[-3000:])):
            break
    stop.set()
    for worker in workers:
        worker.join()
    install.process.send_signal(signal.SIGTERM)
    code = install.wait()
    check(code == 0, "exit code %r after SIGTERM under load" % code)
    check(not os.path.exists(path), "the endpoint outlived the hub")


main()
