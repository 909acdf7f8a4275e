# Checks of the whole system: the hub running on the sample tuning, apo-host
# streaming through the processing objects of its endpoints (static and
# midstream: the speakers' source bus; multichannel and headroom: both
# endpoints' buses).
#
#   system_check.py static <host> <src> <endpoint> <dir>
#   system_check.py midstream <host> <src> <endpoint> <dir> <request port> <store tool>
#   system_check.py multichannel <host> <src> <endpoint> <dir>
#   system_check.py clear-dialogue <host> <src> <endpoint> <dir> <request port>
#   system_check.py headroom <host> <src> <endpoint> <dir>
#   system_check.py delay <host> <src> <endpoint> <dir>
#   system_check.py bursts <host> <src> <endpoint> <dir> <request port>
#
# The expected output comes from the tuning package's settings, effect by
# effect in the order of the platform configuration's chain, as a 2 x 2
# transfer matrix per tone: the parametric equalizer's filters act on their
# channel index (the sample tuning names 0 and 1), the content equalizer's
# on every channel (second-order cookbook sections, bilinear Butterworth
# responses); the dialog enhancement lifts the mid 0.5011872 (L + R) with its
# high shelf (450 Hz, Q 0.48, level x 9.7 dB) and passes the side
# 0.70794576 (L - R), so L' = mid + side and R' = mid - side. The two input
# channels carry the same tones at other levels and phases, so a wrong mid or
# side shows. Effects of the chain without settings are taken as flat at the
# test level (tones at -26 dBFS each); an effect of the chain that a content
# mode does not tune (clear dialogue outside the clear dialog mode) does not
# run in it. Prints "ok" when every check passed.
import re
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ElementTree

import msgpack
import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as signal
import zmq

PTM = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"
PEQ = "AB941249-1569-48D2-B111-4DF3DFBAB75B"
CEQ = "A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377"
DIALOG = "23E45462-42A5-42E1-965B-8499592DFC10"
CLEAR_DIALOGUE = "5FD174BA-222F-48F8-9E7D-114E0720E478"
PRODUCT = "12FB5B40-AEF8-44CF-B007-6988E058AC12"
MUSIC = "0C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D01"
MOVIE = "0C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D02"
CLEAR_DIALOG = "3098BDE8-E75D-4839-92DC-121A0731C432"
SFX = "{5AE158DB-FBB2-4428-8840-92E6C23F9FF8}"
RATE = 48000
WINDOW = 24000  # 0.5 s: every tone is a whole number of cycles
TONES = [300.0, 440.0, 950.0, 2500.0, 6000.0, 12000.0]
LEVEL = 0.05
TOLERANCE_DB = 0.15
# What apo-host says of the object's own latency, ahead of the stream's delay.
REPORTED = ("latency: the object reports no latency (0 ms, by design: its buffering is not reported; the stream's "
            "delay follows); ")
failures = []


def check(condition, text):
    print(("  ok  " if condition else "  FAIL ") + text)
    if not condition:
        failures.append(text)


# ---- what the tuning says ---------------------------------------------------

def text_of(element, name):
    child = element.find(PTM + name)
    return None if child is None else child.text.strip()


def bus_tuning(tuning, device_type, bus_type, mode):
    """{sdk uuid: settings} of the effects of one bus with an oracle: the
    equalizers' filter dicts, the dialog enhancement's level; the content
    mode's tuning of an effect where there is one, else its common tuning."""
    common, by_mode = {}, {}
    for kind, target in (("commonTunings", common), ("contentModeTunings", by_mode)):
        for block in tuning.getroot().findall(PTM + kind):
            if text_of(block.find(PTM + "endpoint"), "deviceType") != device_type or text_of(block, "busType") != bus_type:
                continue
            if kind == "contentModeTunings" and text_of(block, "contentModeKey").upper() != mode:
                continue
            for group in block.iter(PTM + "sdkRequirementsGroup"):
                sdk = text_of(group.find(PTM + "generatedBy"), "uuid").upper()
                if sdk == DIALOG:
                    for requirement in group.findall(PTM + "requirements"):
                        if text_of(requirement, "name") == "level":
                            target[sdk] = float(text_of(requirement, "requiredValue"))
                    continue
                if sdk not in (PEQ, CEQ):
                    continue
                filters = []
                for requirement in group.findall(PTM + "requirements"):
                    if text_of(requirement, "name") != "PFilterParameters":
                        continue
                    for child in requirement.findall(PTM + "childRequirements"):
                        f = {0: 0, 1: 0, 2: 4, 3: 100.0, 4: 1.0, 5: 0.0, 6: 0}
                        for field in child:
                            if field.find(PTM + "index") is not None:
                                f[int(text_of(field, "index"))] = float(text_of(field, "requiredValue"))
                        filters.append(f)
                target[sdk] = filters
    merged = dict(common)
    merged.update(by_mode)
    return merged


def section_h(f, hz):
    """Complex response of one equalizer filter at hz."""
    kind, fc, q, gain_db, order = int(f[1]), f[3], f[4], f[5], int(f[2])
    w0 = 2 * np.pi * fc / RATE
    z = np.exp(-1j * 2 * np.pi * hz / RATE)
    if kind == 0:
        return 1.0
    if kind in (1, 2):  # Butterworth low / high pass, bilinear
        sos = signal.butter(order, fc, btype="lowpass" if kind == 1 else "highpass", fs=RATE, output="sos")
        return 10 ** (gain_db / 20) * signal.sosfreqz(sos, [hz], fs=RATE)[1][0]
    a = 10 ** (gain_db / 40)
    cos = np.cos(w0)
    if kind == 7:
        alpha = np.sin(w0) / (2 * q)
        b = [1 + alpha * a, -2 * cos, 1 - alpha * a]
        d = [1 + alpha / a, -2 * cos, 1 - alpha / a]
    elif kind in (5, 6):
        beta = np.sqrt(a) * np.sin(w0) / q
        s = 1 if kind == 5 else -1
        b = [a * ((a + 1) - s * (a - 1) * cos + beta), s * 2 * a * ((a - 1) - s * (a + 1) * cos),
             a * ((a + 1) - s * (a - 1) * cos - beta)]
        d = [(a + 1) + s * (a - 1) * cos + beta, -s * 2 * ((a - 1) + s * (a + 1) * cos),
             (a + 1) + s * (a - 1) * cos - beta]
    else:
        raise ValueError("filter type %d has no oracle" % kind)
    return (b[0] + b[1] * z + b[2] * z * z) / (d[0] + d[1] * z + d[2] * z * z)


def dialog_shelf(level, hz):
    return section_h({1: 6, 2: 2, 3: 450.0, 4: 0.48, 5: level * 9.7}, hz)


def effect_matrix(sdk, settings, hz):
    """The 2 x 2 transfer matrix of one effect of the chain at hz."""
    if sdk == DIALOG:
        mid, side = 0.5011872 * dialog_shelf(settings, hz), 0.70794576
        return np.array([[mid + side, mid - side], [mid - side, mid + side]])
    gains = np.ones(2, dtype=complex)
    for f in settings if sdk in (PEQ, CEQ) else []:
        for channel in range(2):
            if sdk == CEQ or int(f[6]) == channel:
                gains[channel] *= section_h(f, hz)
    return np.diag(gains)


def chain_matrix(chain, tuning, hz):
    m = np.eye(2, dtype=complex)
    for sdk in chain:
        if sdk in tuning:
            m = effect_matrix(sdk, tuning[sdk], hz) @ m
    return m


# ---- what the output shows --------------------------------------------------

def load(path):
    rate, data = wavfile.read(path)
    assert rate == RATE
    data = data.astype(np.float64) / 32768.0 if data.dtype == np.int16 else data.astype(np.float64)
    return data.reshape(len(data), -1)


def bins(samples, first, hz, length):
    # Whole cycles in the window: one bin per tone, the FIFO delay only turns its phase.
    k = int(round(hz * length / RATE))
    return np.fft.rfft(samples[first:first + length, :2], axis=0)[k]


def compare(what, x, y, first, chain, tuning, channels=(0, 1), tones=TONES, length=WINDOW):
    """Each channel's level at each tone, output over input, against the
    chain's matrix applied to both input channels' bins."""
    for hz in tones:
        X, Y = bins(x, first, hz, length), bins(y, first, hz, length)
        expected = chain_matrix(chain, tuning, hz) @ X
        for channel in channels:
            e = 20 * np.log10(abs(expected[channel]) / abs(X[channel]))
            m = 20 * np.log10(abs(Y[channel]) / abs(X[channel]))
            check(abs(e - m) <= TOLERANCE_DB, "%s: channel %d %6.0f Hz expected %+.2f dB, measured %+.2f dB"
                  % (what, channel, hz, e, m))


EFFECT_TYPES = ["acoustic-echo-cancellation", "automatic-gain-control", "bass-boost", "bass-management",
                "beam-forming", "constant-tone-removal", "dynamic-range-compression", "environmental-effects",
                "equalizer", "loudness-equalizer", "noise-suppression", "room-correction", "speaker-compensation",
                "speaker-fill", "speaker-protection", "virtual-headphones", "virtual-surround"]


def tuned_sdks(tuning, device_type, bus_type, mode):
    """The uuids of every effect one bus has a tuning for in a content mode (its own or the common one)."""
    sdks = set()
    for block in tuning.getroot().findall(PTM + "commonTunings") + tuning.getroot().findall(PTM + "contentModeTunings"):
        if text_of(block.find(PTM + "endpoint"), "deviceType") != device_type or text_of(block, "busType") != bus_type:
            continue
        if block.tag == PTM + "contentModeTunings" and text_of(block, "contentModeKey").upper() != mode:
            continue
        for group in block.iter(PTM + "sdkRequirementsGroup"):
            sdks.add(text_of(group.find(PTM + "generatedBy"), "uuid").upper())
    return sdks


def sfx_chain(src):
    """(sdk uuid, effect types) of each effect of the speakers' CPU source-bus chain, in order."""
    root = ElementTree.parse(src + "/samples/platform-configuration/platform-configuration.xml").getroot()
    sdks = {sdk.findtext("sdk-xml-id").strip(): (sdk.findtext("sdk-uuid").strip().upper(),
                                                 [e.text.strip() for e in sdk.iter("effect-type")])
            for sdk in root.iter("sdk")}
    for endpoint in root.find("platforms").find("cpu").findall("endpoint"):
        if endpoint.findtext("endpoint-type").strip() == "speakers":
            return [sdks[item.text.strip()] for item in endpoint.find("bus-layout").find("sfx").iter("sdk-xml-id")]
    return []


def sfx_chain_names(src, endpoint_type="speakers", tuned=None):
    """The SDK names of an endpoint's CPU source-bus chain, in order; with
    `tuned`, only the effects whose uuid it holds."""
    root = ElementTree.parse(src + "/samples/platform-configuration/platform-configuration.xml").getroot()
    uuids = {sdk.findtext("sdk-xml-id").strip(): sdk.findtext("sdk-uuid").strip().upper() for sdk in root.iter("sdk")}
    for endpoint in root.find("platforms").find("cpu").findall("endpoint"):
        if endpoint.findtext("endpoint-type").strip() == endpoint_type:
            names = [item.text.strip() for item in endpoint.find("bus-layout").find("sfx").iter("sdk-xml-id")]
            return [n for n in names if tuned is None or uuids[n] in tuned]
    return []


def chain_effects(src, tuned=None):
    """The effect types of the speakers' CPU source-bus chain, as the object reports them: each
    listed effect is enabled, so the controllable list reports it on."""
    types = {t for sdk, effect_types in sfx_chain(src) if tuned is None or sdk in tuned for t in effect_types}
    return ", ".join(t + " (on)" for t in EFFECT_TYPES if t in types) or "none"


def write_tones(path, seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    left = sum(LEVEL * np.sin(2 * np.pi * hz * t + i) for i, hz in enumerate(TONES))
    right = sum(0.6 * LEVEL * np.sin(2 * np.pi * hz * t + 2.1 * i + 1.3) for i, hz in enumerate(TONES))
    wavfile.write(path, RATE, np.stack([left, right], axis=1).astype(np.float32))


def stream(host, endpoint, source, target, realtime=False):
    """A realtime stream says when it is locked (registered for the store changes before)."""
    arguments = [host, "--class", "sfx", "--endpoint", endpoint, "--input", source, "--output", target,
                 "--periods", "480"]
    return subprocess.Popen(arguments + (["--realtime", "--verbose"] if realtime else []), stdout=subprocess.PIPE,
                            text=True)


def static(host, src, endpoint, folder):
    tuning = ElementTree.parse(src + "/samples/tuning/TuningPackage.xml")
    music = bus_tuning(tuning, "internalSpeaker", "source", MUSIC)
    chain = [sdk for sdk, _ in sfx_chain(src)]
    check(PEQ in music and CEQ in music and DIALOG in music,
          "the speakers' source bus has both equalizers and the dialog enhancement tuned")
    check(set(music) <= set(chain), "every tuned effect of the bus is in its chain: %s" % ", ".join(chain))
    write_tones(folder + "/tones.wav", 2.0)
    for source, target in ((folder + "/tones.wav", folder + "/tones-out.wav"),
                           (src + "/samples/audio/tones-48k-stereo.wav", folder + "/sample-out.wav")):
        run = stream(host, endpoint, source, target)
        output = run.communicate()[0]
        check(run.returncode == 0, "apo-host streamed " + source.split("/")[-1])
        print(output, end="")
        tuned = tuned_sdks(tuning, "internalSpeaker", "source", MUSIC)
        check("effects that ran: %s (effect types: %s)\n" % (", ".join(sfx_chain_names(src, tuned=tuned)),
                                                             chain_effects(src, tuned))
              in output, "the effects of the chain that music tunes are reported by name and effect type")
        # The delay is where numpy finds the output and the input correlate
        # best (on tones, the chain's phase at each of them moves the peak
        # off the block of pre-fill). Tones repeat: their delay may be told
        # as one that cannot be measured.
        said = re.search(r"the output is (\d+) frames \([0-9.]+ ms\) behind the input\n", output)
        x, y = load(source).sum(axis=1), load(target)[:, :2].sum(axis=1)
        c = signal.correlate(y, x, mode="full", method="fft")[len(x) - 1:len(x) + 16384]
        check((said and abs(int(said.group(1)) - int(np.argmax(c))) <= 2) or
              (REPORTED + "the delay could not be measured (the output correlates with the input about as well at "
               in output and "a repeating input)\n" in output),
              "the stream's delay is reported: numpy's peak %d" % int(np.argmax(c)))
    x, y = load(folder + "/tones.wav"), load(folder + "/tones-out.wav")
    compare("tones, music", x, y, RATE // 2, chain, music)
    compare("tones, music", x, y, RATE, chain, music)
    # The sample's left channel: a 440 Hz sine (the right one's sweep passes
    # 440 Hz in the window too, and the dialog enhancement mixes the two).
    x, y = load(src + "/samples/audio/tones-48k-stereo.wav"), load(folder + "/sample-out.wav")
    compare("sample, music", x, y, RATE // 2, chain, music, channels=(0,), tones=[440.0], length=RATE)


# ---- mid-stream changes -------------------------------------------------------

class Hub:
    def __init__(self, port):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 10000)
        self.socket.connect("tcp://127.0.0.1:%d" % port)

    def request(self, message):
        self.socket.send(msgpack.packb(message))
        return msgpack.unpackb(self.socket.recv(), raw=False)

    def tuning(self, topic_tail):
        prefix = "v0/tuning/stateMap/%s/" % PRODUCT
        reply = self.request({"protocolVersion": 1, "requestType": "GetState", "topicPrefix": prefix})
        return reply["stateMap"][prefix + topic_tail]

    def set_state(self, state_map):
        return self.request({"protocolVersion": 1, "requestType": "SetState", "stateMap": state_map})


class Notifications:
    """apo-host's standard output, read as it comes."""

    def __init__(self, process):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, args=(process,))
        self.thread.start()

    def read(self, process):
        for line in process.stdout:
            with self.lock:
                self.lines.append(line)

    def deliveries(self, pid):
        key = "{%s},%d " % (PRODUCT, pid)
        with self.lock:
            found = [line.split() for line in self.lines if line.startswith("notification") and key in line]
        return [(int(words[-3]), int(words[-1])) for words in found]

    def wait_for_line(self, start, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if any(line.startswith(start) for line in self.lines):
                    return True
            time.sleep(0.02)
        return False

    def wait_for(self, pid, count, timeout=15.0):
        end = time.time() + timeout
        while time.time() < end:
            if len(self.deliveries(pid)) >= count:
                return self.deliveries(pid)[count - 1]
            time.sleep(0.02)
        return None


def store_tool(tool, *arguments):
    return subprocess.run([tool] + list(arguments), check=True, capture_output=True, text=True).stdout.split()


def midstream(host, src, endpoint, folder, port, tool):
    tuning = ElementTree.parse(src + "/samples/tuning/TuningPackage.xml")
    hub = Hub(port)
    # The headphones' mixer-bus content equalizer of music, to be the speakers' music tuning.
    replacement = hub.tuning("0/2/%s/0/%s/" % (CEQ, MUSIC))
    replaced = bus_tuning(tuning, "internalSpeaker", "source", MUSIC)
    replaced[CEQ] = bus_tuning(tuning, "headphones", "mixer", MUSIC)[CEQ]
    movie = bus_tuning(tuning, "internalSpeaker", "source", MOVIE)
    chain = [sdk for sdk, _ in sfx_chain(src)]

    write_tones(folder + "/long.wav", 10.0)
    reference = stream(host, endpoint, folder + "/long.wav", folder + "/reference.wav")
    reference.communicate()
    check(reference.returncode == 0, "reference stream")

    run = stream(host, endpoint, folder + "/long.wav", folder + "/changed.wav", realtime=True)
    seen = Notifications(run)
    # However long a loaded machine takes to start it, the changes come once it streams.
    check(seen.wait_for_line("effects at lock: "), "the realtime stream is locked")
    time.sleep(0.8)
    # A writer in the middle of its transaction: the descriptor not ready and
    # a new image in the bus store; the object must not take it.
    state = int(store_tool(tool, "get", endpoint, "{%s}" % PRODUCT, "{%s},3" % PRODUCT)[-1])
    store_tool(tool, "set", endpoint, "{%s}" % PRODUCT, "{%s},3" % PRODUCT, "ui4", str(state & ~1))
    toc = bytes.fromhex(store_tool(tool, "get", endpoint, SFX, "{%s},2" % CEQ)[-1])
    pid = None
    for at in range(20, len(toc) - 27, 28):
        if toc[at + 4:at + 20] == uuid.UUID(MUSIC).bytes_le:
            pid = int.from_bytes(toc[at + 24:at + 28], "little")
    check(pid is not None, "the bus store lists the music image of the content equalizer")
    store_tool(tool, "set", endpoint, SFX, "{%s},%d" % (CEQ, pid), "bytes",
               bytes(replacement["sdkParameters"]["payload"]).hex())
    not_ready = seen.wait_for(3, 1)
    check(not_ready is not None, "the not-ready descriptor was delivered")
    time.sleep(0.5)

    # The same image through the hub: ready with the next sequence number.
    reply = hub.set_state({"v0/tuning/stateMap/%s/1/0/%s/0/%s/" % (PRODUCT, CEQ, MUSIC): replacement})
    check(reply.get("requestType") != "Error" and "errorMessage" not in reply, "the hub took the tuning: %r" % reply)
    check(seen.wait_for(3, 2) is not None, "the hub's descriptor changes were delivered")
    # The new tuning needs 0.75 s of stream after the ready set to be measured; a slow
    # (sanitised) hub delivers the ready set well after the first change.
    time.sleep(1.5)
    # From the hub's first descriptor change to its ready one.
    after = seen.deliveries(3)[1:]
    ready = (after[0][0], after[-1][1])

    reply = hub.set_state({"v1/processing/%s/stateMap/" % PRODUCT: {"enabled": True,
                                                                    "contentMode": uuid.UUID(MOVIE).bytes}})
    check("errorMessage" not in reply, "the hub took the content mode: %r" % reply)
    switched = seen.wait_for(2, 1)
    check(switched is not None, "the content-mode change was delivered")
    run.wait(timeout=30)
    seen.thread.join()
    check(run.returncode == 0, "realtime stream")
    print("".join(seen.lines), end="")
    if failures:
        return

    x, ref, y = load(folder + "/long.wav"), load(folder + "/reference.wav"), load(folder + "/changed.wav")
    ref, y = ref[:len(x)], y[:len(x)]
    differs = np.nonzero(np.any(ref != y, axis=1))[0]
    first = int(differs[0]) if len(differs) else len(y)
    period, block = 480, 256
    check(first >= ready[0] - 2 * block,
          "unchanged until the ready set (first change at frame %d; not ready at %d, ready at %d..%d)"
          % (first, not_ready[0], ready[0], ready[1]))
    check(first <= ready[1] + period + 2 * block, "changed from the next block on (frame %d)" % first)
    start = ready[1] + RATE // 4
    check(start + WINDOW <= switched[0], "room to measure the new tuning")
    if start + WINDOW <= switched[0]:
        compare("new music tuning", x, y, start, chain, replaced)
    start = switched[1] + RATE // 4
    check(start + WINDOW <= len(y), "room to measure the movie set")
    if start + WINDOW <= len(y):
        compare("movie", x, y, start, chain, movie)


# ---- surround content ------------------------------------------------------

DOWNMIX = "9F76D64F-280A-4D53-BCCA-E7F2359D48A0"
LIMITER = "81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F"


def fold_matrix(channels):
    """The downmix's stereo fold of 5.1 (L R C LFE Ls Rs) or 7.1 (... Lb Rb):
    centre, LFE and each surround channel join their side at 0.707, then
    0.7071602 (six channels) or 0.63251287 (eight)."""
    w, g = 0.707, 0.7071602 if channels == 6 else 0.63251287
    m = np.zeros((2, channels))
    m[0, 0] = m[1, 1] = 1.0
    m[:, 2] = m[:, 3] = w
    for c in range(4, channels):
        m[c % 2, c] = w
    return g * m


def fold(x):
    """fold_matrix in single precision, in the module's order of sums."""
    x = x.astype(np.float32)
    w, g = np.float32(0.707), np.float32(0.7071602 if x.shape[1] == 6 else 0.63251287)
    left = (x[:, 0] + w * x[:, 2]) + w * x[:, 3]
    right = (x[:, 1] + w * x[:, 2]) + w * x[:, 3]
    left, right = left + w * x[:, 4], right + w * x[:, 5]
    if x.shape[1] == 8:
        left, right = left + w * x[:, 6], right + w * x[:, 7]
    return np.stack([left * g, right * g], axis=1)


def bus_chain(src, endpoint_type, bus):
    """The sdk uuids of an endpoint's CPU chain on one bus, in order."""
    root = ElementTree.parse(src + "/samples/platform-configuration/platform-configuration.xml").getroot()
    uuids = {sdk.findtext("sdk-xml-id").strip(): sdk.findtext("sdk-uuid").strip().upper() for sdk in root.iter("sdk")}
    for endpoint in root.find("platforms").find("cpu").findall("endpoint"):
        if endpoint.findtext("endpoint-type").strip() == endpoint_type:
            return [uuids[item.text.strip()] for item in endpoint.find("bus-layout").find(bus).iter("sdk-xml-id")]
    return []


def bus_chain_names(src, endpoint_type, bus):
    """The SDK names of an endpoint's CPU chain on one bus, in order."""
    root = ElementTree.parse(src + "/samples/platform-configuration/platform-configuration.xml").getroot()
    for endpoint in root.find("platforms").find("cpu").findall("endpoint"):
        if endpoint.findtext("endpoint-type").strip() == endpoint_type:
            return [item.text.strip() for item in endpoint.find("bus-layout").find(bus).iter("sdk-xml-id")]
    return []


def stream_arguments(host, bus, endpoint, source, target):
    return [host, "--class", bus, "--endpoint", endpoint, "--input", source, "--output", target,
            "--output-channels", "2", "--periods", "480"]


def surround_matrix(chain, tuning, channels, hz):
    """The 2 x N transfer of a chain that folds N channels: before the
    downmix the dialog enhancement's shelf on the centre (channel 2), the
    equalizers' filters on their channel; after it the stereo matrices."""
    gains = np.ones(channels, dtype=complex)
    at = chain.index(DOWNMIX)
    for sdk in chain[:at]:
        if sdk == DIALOG and sdk in tuning:
            gains[2] *= dialog_shelf(tuning[sdk], hz)
        elif sdk in (PEQ, CEQ) and sdk in tuning:
            for f in tuning[sdk]:
                for c in range(channels):
                    if sdk == CEQ or int(f[6]) == c:
                        gains[c] *= section_h(f, hz)
    return chain_matrix(chain[at + 1:], tuning, hz) @ fold_matrix(channels) @ np.diag(gains)


def effects_line(output):
    line = [l for l in output.splitlines() if l.startswith("effects that ran: ")]
    return line[0] if line else ""


def run_host(what, arguments, names):
    """Streams; checks that it ended and that every effect of the chain ran."""
    try:
        run = subprocess.run(arguments, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        check(False, what + ": apo-host never returned")
        return False
    print(run.stdout + run.stderr, end="")
    check(run.returncode == 0, what + ": streamed")
    check(effects_line(run.stdout).startswith("effects that ran: %s (" % ", ".join(names)),
          what + ": every effect of the chain ran")
    return run.returncode == 0


def multichannel(host, src, folder):
    """5.1 and 7.1 files through each endpoint's source bus, which folds them
    to stereo, and the headphones' source-bus output on through its mixer
    bus. Each stream ends with finite stereo output of every frame, every
    effect of the chain ran, and the output is what the chain makes of the
    content: on the speakers' source bus each channel's tone at the level
    the tuning gives it (the dialog enhancement on the centre before the
    downmix, the equalizers after it); on the headphones' buses the output of
    the same content folded to stereo beforehand, and not the fold itself."""
    tuning = ElementTree.parse(src + "/samples/tuning/TuningPackage.xml")
    t = np.arange(RATE) / RATE
    for channels in (6, 8):
        # A tone of its own per channel, so that a channel mix-up shows.
        tones = [220.0 + 110.0 * c for c in range(channels)]
        x = np.stack([0.1 * np.sin(2 * np.pi * tones[c] * t + c) for c in range(channels)], axis=1)
        source, folded = "%s/surround-%d.wav" % (folder, channels), "%s/surround-%d-folded.wav" % (folder, channels)
        wavfile.write(source, RATE, x.astype(np.float32))
        wavfile.write(folded, RATE, fold(x))

        # The speakers' source bus against the tuning.
        # Clear dialogue runs in its own content mode only, not in music.
        chain = bus_chain(src, "speakers", "sfx")
        names = sfx_chain_names(src, "speakers", tuned=tuned_sdks(tuning, "internalSpeaker", "source", MUSIC))
        what = "%d channels through the speakers' source bus" % channels
        target = "%s/surround-%d-speakers.wav" % (folder, channels)
        check(DOWNMIX in chain and chain[0] != DOWNMIX, "the speakers' source bus has effects before the downmix")
        if run_host(what, stream_arguments(host, "sfx", "Speakers", source, target), names) and DOWNMIX in chain:
            y = load(target)
            check(y.shape[1:] == (2,) and len(y) >= RATE and bool(np.all(np.isfinite(y))),
                  what + ": finite stereo output of every frame")
            settings = bus_tuning(tuning, "internalSpeaker", "source", MUSIC)
            first, length = RATE // 2, RATE // 2
            for c, hz in enumerate(tones):
                k = int(round(hz * length / RATE))
                X = np.fft.rfft(x[first:first + length, c])[k]
                Y = np.fft.rfft(y[first:first + length, :], axis=0)[k]
                expected = surround_matrix(chain, settings, channels, hz)[:, c] * X
                for side in (0, 1):
                    m = 20 * np.log10(abs(Y[side]) / abs(X))
                    if abs(expected[side]) < 1e-6 * abs(X):
                        check(m < -60.0, "%s: channel %d's %4.0f Hz kept out of output %d (%+.2f dB)"
                              % (what, c, hz, side, m))
                        continue
                    e = 20 * np.log10(abs(expected[side]) / abs(X))
                    check(abs(e - m) <= TOLERANCE_DB, "%s: channel %d's %4.0f Hz in output %d expected %+.2f dB,"
                          " measured %+.2f dB" % (what, c, hz, side, e, m))

        # The headphones' source bus, then its mixer bus, against the fold.
        given, reference = source, folded
        for bus in ("sfx", "mfx"):
            # Clear dialogue and the virtualiser of the spatial setting run in their modes only.
            chain = bus_chain(src, "headphones", bus)
            names = (sfx_chain_names(src, "headphones", tuned=tuned_sdks(tuning, "headphones", "source", MUSIC))
                     if bus == "sfx" else bus_chain_names(src, "headphones", bus))
            check(chain[:1] == [DOWNMIX], "the headphones' %s chain starts with the downmix" % bus)
            what = "%d channels through the headphones' %s" % (channels, "source bus" if bus == "sfx" else
                                                                 "source and mixer buses")
            target = "%s/surround-%d-headphones-%s.wav" % (folder, channels, bus)
            expected = "%s/surround-%d-folded-headphones-%s.wav" % (folder, channels, bus)
            if not (run_host(what, stream_arguments(host, bus, "Headphones", given, target), names) and
                    run_host(what + ", folded beforehand", stream_arguments(host, bus, "Headphones", reference,
                                                                            expected), names)):
                break
            # Each output runs on by the delay measured on it: the input's length is compared.
            y, r = load(target)[:RATE], load(expected)[:RATE]
            check(y.shape == (RATE, 2) and bool(np.all(np.isfinite(y))), what + ": finite stereo output of every frame")
            if y.shape != r.shape:
                break
            difference = np.max(np.abs(y - r))
            check(difference < 1e-5, what + ": the output of the content folded beforehand (largest difference %.2g)"
                  % difference)
            given, reference = target, expected
        # The effects after the downmix shaped it: it is not the fold, whatever the delay.
        y, f = load(given), fold(x).astype(np.float64)
        change = min(np.max(np.abs(y[RATE // 2:RATE // 2 + 4800] - f[RATE // 2 - d:RATE // 2 + 4800 - d]))
                     for d in range(0, 1024))
        check(change > 1e-2, "%d channels through the headphones' buses: processed (smallest largest change "
              "against the fold at any delay %.4f)" % (channels, change))


# ---- headroom -----------------------------------------------------------------

def limiter_ceiling(tuning, device_type):
    """The threshold (dBFS) of the hard limiter on an endpoint's mixer bus."""
    for block in tuning.getroot().findall(PTM + "commonTunings"):
        if text_of(block.find(PTM + "endpoint"), "deviceType") != device_type or text_of(block, "busType") != "mixer":
            continue
        for group in block.iter(PTM + "sdkRequirementsGroup"):
            if text_of(group.find(PTM + "generatedBy"), "uuid").upper() == LIMITER:
                for requirement in group.findall(PTM + "requirements"):
                    if text_of(requirement, "name") == "threshold":
                        return float(text_of(requirement, "requiredValue"))
    return None


def headroom(host, src, folder):
    """Full-scale content through each endpoint's source and mixer buses, as
    the demo chains them, in the default content mode: the endpoint's output
    stays below full scale. The content: the sample WAV raised to full scale,
    and full-scale low tones where the equalizers and the bass enhancement
    lift the most."""
    tuning = ElementTree.parse(src + "/samples/tuning/TuningPackage.xml")
    x = load(src + "/samples/audio/tones-48k-stereo.wav")
    t = np.arange(2 * RATE) / RATE
    low = np.stack([0.5 * np.sin(2 * np.pi * 60 * t) + 0.5 * np.sin(2 * np.pi * 95 * t + 1),
                    0.5 * np.sin(2 * np.pi * 70 * t + 2) + 0.5 * np.sin(2 * np.pi * 110 * t)], axis=1)
    inputs = {"sample": x / np.max(np.abs(x)), "low tones": low / np.max(np.abs(low))}
    for name, device_type in (("Speakers", "internalSpeaker"), ("Headphones", "headphones")):
        ceiling = limiter_ceiling(tuning, device_type)
        check(LIMITER in bus_chain(src, name.lower(), "mfx") and ceiling is not None and ceiling < 0.0,
              "the %s mixer bus ends in a hard limiter with a ceiling below full scale" % name)
        if ceiling is None:
            continue
        for what, signal_ in inputs.items():
            source = "%s/full-scale-%s.wav" % (folder, what.replace(" ", "-"))
            wavfile.write(source, RATE, signal_.astype(np.float32))
            source_out = "%s/full-scale-%s-%s.wav" % (folder, what.replace(" ", "-"), name)
            mixer_out = "%s/full-scale-%s-%s-mixer.wav" % (folder, what.replace(" ", "-"), name)
            ran = all(subprocess.run(stream_arguments(host, bus, name, given, target), capture_output=True).returncode == 0
                      for bus, given, target in (("sfx", source, source_out), ("mfx", source_out, mixer_out)))
            check(ran, "%s through the %s buses: streamed" % (what, name))
            if not ran:
                continue
            y = load(mixer_out)
            peak = 20 * np.log10(np.max(np.abs(y)))
            check(bool(np.all(np.isfinite(y))) and peak < 0.0,
                  "%s at full scale through the %s buses: peak %+.2f dBFS (limiter ceiling %+.2f dBFS)"
                  % (what, name, peak, ceiling))


def clear_dialogue(host, src, endpoint, folder, port):
    """The clear dialog content mode runs the neural enhancer on the speakers'
    source bus: it is reported among the effects that ran, its frames of delay
    show in the stream's, and its output is finite and carries the sample."""
    tuning = ElementTree.parse(src + "/samples/tuning/TuningPackage.xml")
    check(CLEAR_DIALOGUE in tuned_sdks(tuning, "internalSpeaker", "source", CLEAR_DIALOG)
          and CLEAR_DIALOGUE not in tuned_sdks(tuning, "internalSpeaker", "source", MUSIC),
          "clear dialogue is tuned on the speakers' source bus in the clear dialog mode only")
    hub = Hub(port)
    topic = "v1/processing/%s/stateMap/" % PRODUCT
    reply = hub.set_state({topic: {"enabled": True, "contentMode": uuid.UUID(CLEAR_DIALOG).bytes}})
    check("errorMessage" not in reply, "the hub takes the clear dialog content mode: %r" % reply)
    sample = src + "/samples/audio/tones-48k-stereo.wav"
    target = folder + "/clear-dialog-out.wav"
    run = stream(host, endpoint, sample, target)
    output = run.communicate()[0]
    print(output, end="")
    check(run.returncode == 0, "apo-host streamed the sample in the clear dialog mode")
    ran = [line for line in output.splitlines() if line.startswith("effects that ran: ")]
    check(len(ran) == 1 and "clear-dialogue" in ran[0].split(" (effect types")[0].split(", ")[0],
          "clear dialogue is the first effect that ran: %r" % ran)
    # The effects of the chain the mode tunes, and none it leaves out (the
    # dialog enhancement and content equalizer have no clear dialog tuning).
    names = sfx_chain_names(src, tuned=tuned_sdks(tuning, "internalSpeaker", "source", CLEAR_DIALOG))
    check(bool(ran) and ran[0].startswith("effects that ran: %s (" % ", ".join(names)),
          "the effects that ran are those the clear dialog mode tunes, %s: %r" % (", ".join(names), ran))
    delay = [line for line in output.splitlines() if line.startswith("latency: ")]
    # The sample's tone repeats: its delay may be told with another that correlates about as well.
    said = delay[0].split("the output is ")[-1].split("about as well at ")[-1] if delay else ""
    frames = int(said.split(" ")[0]) if said.split(" ")[0].isdigit() else 0
    # The enhancer's 1024-frame frames alone delay 48 kHz by more than a frame.
    check(frames > 256 + 1024, "the enhancer's delay is in the stream's: %d frames" % frames)
    y = load(target)
    x = load(sample)
    check(bool(np.all(np.isfinite(y))), "finite output")
    # After the delay the output carries the sample's level, not silence.
    level = lambda v: 10 * np.log10(np.mean(v[RATE // 2:, :2] ** 2) + 1e-20)
    check(level(y[frames:]) > level(x) - 20.0, "the output carries the sample (%.1f dB against %.1f dB)"
          % (level(y[frames:]), level(x)))


# ---- the reported delay ----------------------------------------------------------

def delay(host, src, folder):
    """Noise (another on each channel) through each endpoint's buses: the
    delay apo-host measures is where numpy finds the output and the input
    correlate best over the whole stream, and at least the object's block of
    pre-fill; the object's reported latency is printed beside it. The
    headphones' source bus delays its output behind look-ahead effects, whose
    start makes the output's first sound come earlier than its delay."""
    rng = np.random.default_rng(7)
    x = 0.05 * rng.standard_normal((2 * RATE, 2))
    source = folder + "/noise.wav"
    wavfile.write(source, RATE, x.astype(np.float32))
    # A repeating input, and one that starts silent: their own delay may not be found.
    t = np.arange(RATE) / RATE
    tone = np.stack([0.1 * np.sin(2 * np.pi * 440 * t), 0.05 * np.sin(2 * np.pi * 440 * t + 1.0)], axis=1)
    others = (("tone", tone), ("silence-then-tone", np.concatenate([np.zeros((RATE // 2, 2)), tone])))
    for name, z in others:
        wavfile.write("%s/%s.wav" % (folder, name), RATE, z.astype(np.float32))
    for endpoint, bus in (("Speakers", "sfx"), ("Speakers", "mfx"), ("Headphones", "sfx"), ("Headphones", "mfx")):
        what = "noise through the %s' %s" % (endpoint.lower(), bus)
        target = "%s/noise-%s-%s.wav" % (folder, endpoint, bus)
        run = subprocess.run(stream_arguments(host, bus, endpoint, source, target), capture_output=True, text=True,
                             timeout=120)
        print(run.stdout + run.stderr, end="")
        check(run.returncode == 0, what + ": streamed")
        line = [l for l in run.stdout.splitlines() if l.startswith("latency: the object reports ")]
        check(len(line) == 1 and line[0].startswith(REPORTED + "the output is "),
              what + ": both latencies reported: %r" % line)
        if run.returncode != 0 or len(line) != 1 or not line[0].startswith(REPORTED + "the output is "):
            continue
        measured = int(line[0].split("the output is ")[1].split(" frames")[0])
        y = load(target)
        # The stream runs on until the input's last frame is out: the output
        # is longer by the delay, and its last frames carry the noise's end.
        check(len(y) == len(x) + measured and "and %d frames of silence after them" % measured in run.stdout,
              what + ": %d output frames for %d input frames and a delay of %d" % (len(y), len(x), measured))
        tail = y[-min(measured, 256):, :2]
        check(bool(np.sqrt(np.mean(tail ** 2)) > 0.005), what + ": the last frames carry the input's end (RMS %.4f)"
              % np.sqrt(np.mean(tail ** 2)))
        c = signal.correlate(y[:, :2].sum(axis=1), x.sum(axis=1), mode="full", method="fft")
        lags = signal.correlation_lags(len(y), len(x), mode="full")
        peak = int(lags[np.argmax(c)])
        check(abs(measured - peak) <= 2, what + ": measured %d frames, the correlation peaks at %d" % (measured, peak))
        check(measured >= 256, what + ": at least the block of pre-fill (%d)" % measured)
        # The chain delays them as much as the noise: their last frames are out
        # too, the stream run on by their own delay or by the longest looked for.
        for name, z in others:
            target = "%s/%s-%s-%s.wav" % (folder, name, endpoint, bus)
            run = subprocess.run(stream_arguments(host, bus, endpoint, "%s/%s.wav" % (folder, name), target),
                                 capture_output=True, text=True, timeout=120)
            check(run.returncode == 0, "%s through the %s' %s: streamed" % (name, endpoint.lower(), bus))
            if run.returncode != 0:
                print(run.stdout + run.stderr, end="")
                continue
            y, end = load(target), len(z) + measured
            tail = y[end - min(measured, 256):end, :2]
            check(len(y) >= end and bool(np.sqrt(np.mean(tail ** 2)) > 0.005),
                  "%s through the %s' %s: %d output frames for %d input frames and a delay of %d, the input's last "
                  "frames among them" % (name, endpoint.lower(), bus, len(y), len(z), measured))
            unmeasured = "; the delay could not be measured" in run.stdout
            check(not unmeasured or "and 16384 frames of silence after them (the longest delay looked for, as the "
                  "chain's was not measured" in run.stdout,
                  "%s through the %s' %s: the run-on is said: %r" % (name, endpoint.lower(), bus, run.stdout))
    # Shorter than the block of pre-fill: the input's own frames bring out
    # nothing, and the delay is measured on the run-on by the longest one; the
    # stream's six tones a channel through the headphones' source bus, whose
    # high tones alias on a coarse search; a silent input, with no delay to
    # carry out, does not run on.
    write_tones(folder + "/tones.wav", 2.0)
    wavfile.write(folder + "/silence.wav", RATE, np.zeros((RATE // 10, 2), np.float32))
    inputs = [("%d frames of noise" % n, "Speakers", "noise-%d" % n, x[:n]) for n in (100, 200)]
    inputs.append(("the tones", "Headphones", "tones", load(folder + "/tones.wav")))
    for what, endpoint, name, z in inputs:
        wavfile.write("%s/%s.wav" % (folder, name), RATE, z.astype(np.float32))
        run = subprocess.run(stream_arguments(host, "sfx", endpoint, "%s/%s.wav" % (folder, name),
                                              "%s/%s-out.wav" % (folder, name)), capture_output=True, text=True,
                             timeout=120)
        said = re.search(r"the output is (\d+) frames \([0-9.]+ ms\) behind the input\n", run.stdout)
        y = load("%s/%s-out.wav" % (folder, name)) if run.returncode == 0 else np.zeros((0, 2))
        c = signal.correlate(y[:, :2].sum(axis=1), z.sum(axis=1), mode="full", method="fft") if len(y) else [0]
        peak = int(signal.correlation_lags(len(y), len(z), mode="full")[np.argmax(c)]) if len(y) else -1
        check(bool(said) and abs(int(said.group(1)) - peak) <= 2 and len(y) == len(z) + int(said.group(1))
              and "warning" not in run.stderr,
              "%s through the %s' source bus: the delay numpy finds (%d), and the output longer by it (%d output "
              "frames): %r" % (what, endpoint.lower(), peak, len(y), run.stdout + run.stderr))
    run = subprocess.run(stream_arguments(host, "sfx", "Speakers", folder + "/silence.wav", folder + "/silence-out.wav"),
                         capture_output=True, text=True, timeout=120)
    y = load(folder + "/silence-out.wav") if run.returncode == 0 else np.zeros((0, 2))
    check(len(y) == RATE // 10 and "the delay could not be measured (a silent input)\n" in run.stdout
          and "frames of silence after them" not in run.stdout,
          "a silent input does not run on (%d output frames): %r" % (len(y), run.stdout))


# ---- bursts far above full scale ---------------------------------------------------

BURSTS = [("one sample of 1e6", 1e6, 1), ("ten samples of 1e15", 1e15, 10), ("a block of 1e15", 1e15, 480),
          ("one sample of 32768", 32768.0, 1)]
BURST_GAP = 3 * RATE  # from one burst to the next
WINDOW_10MS = RATE // 100


def window_levels(y, length):
    """Each channel's level (dB) in consecutive windows of `length` frames."""
    n = len(y) // length
    power = np.mean(y[:n * length, :2].reshape(n, length, 2) ** 2, axis=1)
    return 10 * np.log10(power + 1e-20)


# The custom mode, with the graphic EQ (a band raised) and the custom tone and
# dialog settings on, gives each endpoint's group bus its whole chain.
GROUP_SETTINGS = [("v0/geq/stateMap/%d/", {"enabled": True, "band1": {"gain": 9}}),
                  ("v0/custom/tone/stateMap/%d/", {"bassEnabled": True, "bassLevel": 6.0, "trebleEnabled": True,
                                                   "trebleLevel": 6.0}),
                  ("v0/custom/dialog/stateMap/%d/", {"enabled": True, "dialogLevel": 0.75})]
CUSTOM = "0C5EB149-7AF0-4FC5-A12A-D1A1A4C95889"


def group_chain_on(hub, what):
    """Switches the custom mode and every group-bus setting on (both device types)."""
    state = {"v1/processing/%s/stateMap/" % PRODUCT: {"enabled": True, "contentMode": uuid.UUID(CUSTOM).bytes}}
    for topic, value in GROUP_SETTINGS:
        for device_type in (0, 1):
            state[topic % device_type] = value
    reply = hub.set_state(state)
    check("errorMessage" not in reply, "%s: the hub takes the custom mode and the group bus's settings: %r"
          % (what, reply))
    return "errorMessage" not in reply


def bursts(host, src, folder, port):
    """Noise (another on each channel) with bursts far above full scale, 3 s
    apart (a spike of 1e6, ten samples and a 480-frame block of 1e15, an
    integer sample of 32768 passed as float), through each endpoint's source,
    mixer and group bus, against the same noise without them: the output stays
    finite, no stretch of 10 ms windows 20 dB or more below the clean run's
    lasts longer than 250 ms, and from 1.5 s after each burst until shortly
    before the next every 50 ms window lies within 1 dB of the clean run's.
    Frames, not wall-clock time."""
    rng = np.random.default_rng(11)
    clean = 0.1 * rng.standard_normal(((len(BURSTS) + 1) * BURST_GAP, 2))
    hit = clean.copy()
    starts = []
    for i, (_, value, count) in enumerate(BURSTS):
        at = (i + 1) * BURST_GAP - 2 * RATE
        channel = i % 2
        hit[at:at + count, channel] = value if i % 2 == 0 else -value
        starts.append(at)
    clean_source, hit_source = folder + "/bursts-clean.wav", folder + "/bursts.wav"
    wavfile.write(clean_source, RATE, clean.astype(np.float32))
    wavfile.write(hit_source, RATE, hit.astype(np.float32))
    # The group buses last, once the custom mode is on.
    runs = [(e, b) for b in ("sfx", "mfx") for e in ("Speakers", "Headphones")]
    runs += [(e, "efx") for e in ("Speakers", "Headphones")]
    for endpoint, bus in runs:
        what = "bursts through the %s' %s bus" % (endpoint.lower(), {"sfx": "source", "mfx": "mixer",
                                                                     "efx": "group"}[bus])
        if bus == "efx" and endpoint == "Speakers" and not group_chain_on(Hub(port), what):
            break
        outputs = []
        for given in (clean_source, hit_source):
            target = given[:-4] + "-%s-%s.wav" % (endpoint, bus)
            run = subprocess.run(stream_arguments(host, bus, endpoint, given, target), capture_output=True,
                                 text=True, timeout=300)
            check(run.returncode == 0, "%s: streamed %s" % (what, given.split("/")[-1]))
            if run.returncode != 0:
                print(run.stdout + run.stderr, end="")
                break
            if bus == "efx":
                ran = [l for l in run.stdout.splitlines() if l.startswith("effects that ran: ")]
                names = bus_chain_names(src, endpoint.lower(), "efx")
                check(len(names) > 1 and len(ran) == 1 and ran[0].startswith("effects that ran: %s ("
                                                                               % ", ".join(names)),
                      "%s: the group bus's effects ran, %s: %r" % (what, ", ".join(names), ran))
            outputs.append(load(target))
        if len(outputs) != 2:
            continue
        fresh, y = outputs
        check(bool(np.all(np.isfinite(y))), what + ": finite output")
        # Both runs start at the stream's first frame; their run-on after the input may differ.
        check(y.shape[1] == fresh.shape[1] and min(len(y), len(fresh)) >= len(clean),
              "%s: both runs give every input frame (%s, %s)" % (what, y.shape, fresh.shape))
        if not np.all(np.isfinite(y)) or y.shape[1] != fresh.shape[1]:
            continue
        fresh, y = fresh[:min(len(y), len(fresh))], y[:min(len(y), len(fresh))]
        low = window_levels(y, WINDOW_10MS) - window_levels(fresh, WINDOW_10MS) <= -20.0
        for (name, _, _), at in zip(BURSTS, starts):
            first, last = at // WINDOW_10MS, (at + BURST_GAP) // WINDOW_10MS
            longest = run_length = 0
            for down in np.any(low[first:last], axis=1):
                run_length = run_length + 1 if down else 0
                longest = max(longest, run_length)
            check(longest * WINDOW_10MS <= RATE // 4, "%s, %s: 20 dB or more below the clean run for %d ms"
                  " at most (250 ms allowed)" % (what, name, longest * 10))
            window = RATE // 20
            settled = at + 3 * RATE // 2
            a = window_levels(y[settled:at + BURST_GAP - RATE // 4], window)
            b = window_levels(fresh[settled:at + BURST_GAP - RATE // 4], window)
            worst = float(np.max(np.abs(a - b))) if len(a) else 0.0
            check(worst <= 1.0, "%s, %s: within 1 dB of the clean run 1.5 s after it (worst %.2f dB)"
                  % (what, name, worst))


if __name__ == "__main__":
    command, host, src, endpoint, folder = sys.argv[1:6]
    if command == "static":
        static(host, src, endpoint, folder)
    elif command == "multichannel":
        multichannel(host, src, folder)
    elif command == "clear-dialogue":
        clear_dialogue(host, src, endpoint, folder, int(sys.argv[6]))
    elif command == "headroom":
        headroom(host, src, folder)
    elif command == "delay":
        delay(host, src, folder)
    elif command == "bursts":
        bursts(host, src, folder, int(sys.argv[6]))
    else:
        midstream(host, src, endpoint, folder, int(sys.argv[6]), sys.argv[7])
    print("ok" if not failures else "%d checks failed" % len(failures))
