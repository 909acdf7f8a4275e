#!/usr/bin/env python3
"""Sums up a main-job run: a verdict for each step from what it printed or wrote, the chains
that ran with their effects (and why the others did not), the files written, and how each
processed WAV differs from what went in (level and peak per channel). The summary takes the
standard library only (the main job installs no numerical packages); describe_settings, which
step 5 uses, reads the device types from the hub's effect switch (pyzmq, msgpack).

usage: demo-summary.py <samples folder> <output folder of the run>"""
import glob
import math
import os
import re
import runpy
import struct
import sys
import uuid

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STEPS = os.path.join(SOURCE, "tools", "scripts", "demo.d")
BUS_TYPES = {"sfx": "source", "mfx": "mixer", "efx": "group"}


def read_wav(path):
    """Returns (rate, channels) with each channel a list of floats in [-1, 1]."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a RIFF WAVE file" % path)
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
            if fmt[0] == 0xFFFE and len(body) >= 26:  # extensible: the sub-format's first word
                fmt = (struct.unpack_from("<H", body, 24)[0],) + fmt[1:]
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("%s: no fmt or data chunk" % path)
    kind, channels, rate, _, _, bits = fmt
    width = bits // 8
    frames = len(samples) // (width * channels)
    if kind == 3 and bits == 32:
        values = struct.unpack_from("<%df" % (frames * channels), samples)
    elif kind == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack_from("<%dh" % (frames * channels), samples)]
    elif kind == 1 and bits in (24, 32):
        values = []
        for i in range(frames * channels):
            chunk = samples[i * width:(i + 1) * width]
            values.append(int.from_bytes(chunk, "little", signed=True) / float(1 << (bits - 1)))
    else:
        raise ValueError("%s: sample format %d with %d bits is not read here" % (path, kind, bits))
    return rate, [list(values[c::channels]) for c in range(channels)]


def db(value):
    return 20.0 * math.log10(value) if value > 0 else float("-inf")


def levels(channel):
    rms = math.sqrt(sum(v * v for v in channel) / len(channel)) if channel else 0.0
    return db(rms), db(max((abs(v) for v in channel), default=0.0))


OCTAVES = [31.25 * 2 ** k for k in range(10)]  # the graphic EQ's band centres


def octave_levels(channels, rate, first=1.0, last=3.0):
    """The level (dB) of each octave band around OCTAVES of the channels' sum, between two times (s): a
    band-pass section (an octave wide) per band, run over a second more before `first` to settle."""
    mono = [sum(frame) for frame in zip(*channels)]
    start, end = int(max(0.0, first - 1.0) * rate), min(len(mono), int(last * rate))
    measured_from = int(first * rate)
    result = []
    for centre in OCTAVES:
        w = 2 * math.pi * centre / rate
        alpha = math.sin(w) * math.sinh(math.log(2) / 2 * 1.0 * w / math.sin(w))
        a0 = 1 + alpha
        b0, b2, a1, a2 = alpha / a0, -alpha / a0, -2 * math.cos(w) / a0, (1 - alpha) / a0
        x1 = x2 = y1 = y2 = 0.0
        power, count = 0.0, 0
        for n in range(start, end):
            x = mono[n]
            y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, x, y1, y
            if n >= measured_from:
                power += y * y
                count += 1
        result.append(10 * math.log10(power / count) if count and power > 0 else float("-inf"))
    return result


def band_changes(before, after):
    """'31 Hz -20.1 -> -20.1 dB (+0.0)' per octave band, and the largest change with its band."""
    lines = ["%5s Hz: %6.1f -> %6.1f dB (%+.1f)" % (("%g" % c)[:5], b, a, a - b)
             for c, b, a in zip(OCTAVES, before, after)]
    largest = max(range(len(OCTAVES)), key=lambda k: abs(after[k] - before[k]))
    return lines, after[largest] - before[largest], OCTAVES[largest]


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def tunings(text):
    """From kiv-tuning-check's report: the content modes [(name, uuid)] in the product's order, and for each
    (endpoint name, bus type) the modes each effect (by uuid) is tuned for: a set of mode names, or
    {"every"} for a common tuning."""
    modes, names, tuned, current = [], {}, {}, None
    for line in text.splitlines():
        found = re.match(r"content mode: (\S+) ([0-9a-f-]{36})$", line)
        if found:
            modes.append(found.groups())
        found = re.match(r"    effect: (.+?) [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ ([0-9A-F-]{36}) ", line)
        if found:
            names[found.group(1)] = found.group(2)
        found = re.match(r"  (common|content-mode) tuning: (\w+) \(\w+\), bus (\w+)(?:, content mode ([0-9a-f-]{36}))?$",
                         line)
        if found:
            kind, endpoint, bus, mode = found.groups()
            current = (tuned.setdefault((endpoint.lower(), bus), {}),
                       "every" if kind == "common" else dict((u, n) for n, u in modes).get(mode, mode))
            continue
        found = re.match(r"    (\S.+?) [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$", line)
        if found and current and found.group(1) in names:
            current[0].setdefault(names[found.group(1)], set()).add(current[1])
        elif not line.startswith("    "):
            current = None
    return modes, tuned


def platform_chains(text):
    """From kiv-platform-config's report: platform -> {(endpoint, class): [(effect, uuid, bypassed)]}."""
    chains, platform, endpoint, bus = {}, None, None, None
    for line in text.splitlines():
        found = re.match(r"platform (\w+):", line)
        if found:
            platform = chains.setdefault(found.group(1), {})
            continue
        found = re.match(r"  endpoint (\w+):$", line)
        if found:
            endpoint = found.group(1)
            continue
        found = re.match(r"    (\w+):", line)
        if found:
            bus = found.group(1)
            continue
        found = re.match(r"      [0-9]+\. (\S+) ([0-9A-F-]{36}) ", line)
        if found and platform is not None:
            platform.setdefault((endpoint, bus), []).append((found.group(1), found.group(2), " bypass in " in line))
    return chains


def tuned_for(tuned, endpoint, bus_class, effect_uuid):
    """The modes an effect of a chain is tuned for on that endpoint's bus: a set, possibly empty."""
    return tuned.get((endpoint, BUS_TYPES.get(bus_class, bus_class)), {}).get(effect_uuid, set())


def not_run_reasons(chain, ran, tuned, endpoint, bus_class, mode, order=()):
    """'effect (why)' for each effect of the chain that did not run in the content mode `mode`; the modes
    named in `order`'s order."""
    reasons = []
    for effect, effect_uuid, _ in chain:
        if effect in ran:
            continue
        modes = tuned_for(tuned, endpoint, bus_class, effect_uuid)
        if not modes:
            reasons.append("%s (no tuning here: a user setting writes it)" % effect)
        elif "every" not in modes and mode not in modes:
            reasons.append("%s (tuned for %s only)" % (effect, ", ".join(
                sorted(modes, key=lambda m: list(order).index(m) if m in order else len(order)))))
        else:
            reasons.append("%s (tuned for %s, yet it did not run)" % (effect, mode))
    return reasons


def content_mode_names(product_xml=os.path.join(SOURCE, "samples", "tuning", "ProductConfiguration.xml")):
    """Content mode uuid (16 bytes, the hub's byte order) -> its name in the product configuration."""
    import xml.etree.ElementTree as ElementTree
    ptm = "{http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel}"
    names = {}
    for mode in ElementTree.parse(product_xml).getroot().findall(ptm + "contentModes"):
        names[uuid.UUID(mode.find(ptm + "uuid").text.strip()).bytes] = mode.find(ptm + "name").text.strip()
    return names


def describe_settings(state_map, modes):
    """The hub's persisted settings (topic -> value) as lines of named fields; `modes` maps a content mode's
    16 bytes to its name. A topic this does not know is shown as stored."""
    # The device types as the hub numbers them, from the hub's effect switch (which needs msgpack and pyzmq).
    types = {number: name for name, number in
             runpy.run_path(os.path.join(SOURCE, "tools", "apo-host", "hub-effect.py"))["DEVICE_TYPES"].items()}

    def device(topic):
        number = topic.rstrip("/").rsplit("/", 1)[-1]
        return "%s (device type %s)" % (types.get(int(number), "?"), number) if number.isdigit() else topic

    def on(flag):
        return "on" if flag else "off"

    lines = []
    for topic, value in sorted(state_map.items()):
        if re.match(r"v2/processing/[^/]+/stateMap/$", topic) and isinstance(value, dict):
            lines.append("processing, per device type (%s):" % topic)
            for key, state in sorted(value.items()):
                number = key[len("deviceType"):] if key.startswith("deviceType") else ""
                mode = state.get("contentMode")
                name = modes.get(bytes(mode), "an unknown one") if isinstance(mode, (bytes, bytearray)) else "none"
                text = "{%s}" % uuid.UUID(bytes=bytes(mode)) if isinstance(mode, (bytes, bytearray)) and len(mode) == 16 \
                    else repr(mode)
                lines.append("  %s: processing %s, content mode %s %s, automatic mode %s (%s)" % (
                    "%s (device type %s)" % (types.get(int(number), "?"), number) if number.isdigit() else key,
                    on(state.get("enabled")), name, text, on(state.get("autoModeEnabled")),
                    "the installed object offers it" if state.get("autoModeAvailable") else "not offered"))
        elif topic.startswith("v0/geq/stateMap/") and isinstance(value, dict):
            gains = ", ".join("%g Hz %+g" % (OCTAVES[int(k[4:])], v.get("gain", 0)) for k, v in
                              sorted(value.items(), key=lambda item: int(item[0][4:]) if item[0][4:].isdigit() else -1)
                              if k.startswith("band") and k[4:].isdigit() and int(k[4:]) < len(OCTAVES)
                              and isinstance(v, dict))
            lines.append("graphic EQ, %s: %s; band gains (dB): %s" % (device(topic), on(value.get("enabled")), gains))
        elif topic.startswith("v0/custom/tone/stateMap/") and isinstance(value, dict):
            lines.append("custom tone, %s: bass %s at %g dB, treble %s at %+g dB" % (
                device(topic), on(value.get("bassEnabled")), value.get("bassLevel", 0),
                on(value.get("trebleEnabled")), value.get("trebleLevel", 0)))
        elif topic.startswith("v0/custom/dialog/stateMap/") and isinstance(value, dict):
            lines.append("custom dialog enhancement, %s: %s at level %.2f" % (
                device(topic), on(value.get("enabled")), value.get("dialogLevel", 0)))
        elif topic.startswith("v0/custom/spatial/stateMap/") and isinstance(value, dict):
            lines.append("custom spatial, %s: %s, mode %s" % (device(topic), on(value.get("enabled")), value.get("mode")))
        elif topic.startswith("v0/custom/cleardialog/stateMap/") and isinstance(value, dict):
            lines.append("clear dialog, %s: %s at level %s" % (device(topic), on(value.get("enabled")), value.get("value")))
        elif topic.startswith("v0/custom/cleardialogpreset/stateMap/") and isinstance(value, dict):
            level = value.get("cleardialogLevel")
            lines.append("clear dialog preset, %s: %s, %s" % (
                device(topic), on(value.get("cleardialogEnabled")), {0: "low (0)", 1: "high (1)"}.get(level, level)))
        elif topic == "v0/cleardialog/configMap/" and isinstance(value, dict):
            levels = value.get("cleardialogLevel", {})
            lines.append("clear dialog presets: low at level %s, high at level %s; the app's available flag %s" % (
                levels.get("low"), levels.get("high"), on(value.get("available"))))
        else:
            lines.append("%s = %r" % (topic, value))
    return lines


def chains(report):
    """Maps 'endpoint, bus' to the effects line apo-host printed for it."""
    found, current = {}, None
    if not os.path.exists(report):
        return found
    for line in open(report, encoding="utf-8", errors="replace"):
        heading = re.match(r"== (\w+), (\w+) bus", line)
        if heading:
            current = "%s, %s bus" % heading.groups()
        elif current and line.startswith("effects that ran:"):
            found[current] = line.split(":", 1)[1].strip()
        elif current and line.startswith("latency:") and current in found:
            said = line.split(":", 1)[1].strip()
            # The object's "no latency, by design" is said once, in the heading; the delay follows it.
            delay = re.search(r"by design[^)]*\); (.*)$", said)
            found[current] += "; " + delay.group(1) if delay else "; latency " + said
    return found


def ran_effects(effects):
    """The effect names of apo-host's "effects that ran" text (none: an empty list)."""
    names = effects.split(" (effect types", 1)[0]
    return [] if names.startswith("none") else [name.strip() for name in names.split(",")]


def step_chains(out, report, mode):
    """Each chain a step streamed, as 'endpoint, bus bus' -> (effects text, the reasons the effects of the
    platform configuration's chain that did not run in content mode `mode` did not)."""
    chains_text, tunings_text = read_text(os.path.join(out, "platform-config.txt")), read_text(
        os.path.join(out, "tuning-check.txt"))
    platform = platform_chains(chains_text or "").get("cpu", {})
    modes, tuned = tunings(tunings_text or "")
    classes = {bus: name for name, bus in BUS_TYPES.items()}
    found = {}
    for name, effects in chains(os.path.join(out, report)).items():
        endpoint, bus = name.split(", ")
        bus_class = classes.get(bus.split()[0])
        chain = platform.get((endpoint, bus_class), [])
        found[name] = (effects, not_run_reasons(chain, ran_effects(effects), tuned, endpoint, bus_class, mode,
                                                [m for m, _ in modes]) if chain and tunings_text else [])
    return found


def first_mode(out):
    modes, _ = tunings(read_text(os.path.join(out, "tuning-check.txt")) or "")
    return modes[0][0] if modes else "Music"


# Each step's verdict, from what it printed or wrote in the output folder: (verdict, text), the verdict
# "ok", "note" (ran, but could not show all: says why) or "FAILED"; None when the step left nothing.
def verdict_tuning_check(out, text):
    product = re.search(r"^product: (.+)$", text, re.M)
    counts = [len(re.findall(pattern, text, re.M)) for pattern in
              (r"^endpoint: ", r"^  bus: ", r"^content mode: ", r"^  (common|content-mode) tuning: ")]
    said = "product %s: %d endpoints, %d buses, %d content modes, %d tunings read" % (
        product.group(1) if product else "none", *counts)
    return ("ok" if product and all(counts) else "FAILED"), said


def verdict_platform_config(out, text):
    chains_found = platform_chains(text)
    said = "; ".join("platform %s: %d chains of %d effects" % (name, len(chain), sum(len(c) for c in chain.values()))
                     for name, chain in chains_found.items()) or "no platform"
    return ("ok" if any(chains_found.values()) else "FAILED"), said


def verdict_endpoint_store(out, text):
    found = re.search(r"^read back by another process: ([0-9]+) of ([0-9]+) values as set", text, re.M)
    if not found:
        return "FAILED", "the values set were not read back"
    return ("ok" if found.group(1) == found.group(2) and found.group(1) != "0" else "FAILED"), found.group(0)


def verdict_hub_service(out, text):
    devices = len(re.findall(r"^  v0/device/stateMap/", text, re.M))
    descriptors = [int(v) for v in re.findall(r"^  \S+: \S+,3 ui4 ([0-9]+)$", text, re.M)]
    ready = sum(1 for v in descriptors if v & 1)
    code = re.search(r"^stopped with SIGTERM: exit code (\S+)$", text, re.M)
    states = re.findall(r"^  (running|stopped);", text, re.M)
    said = "%d devices in its GetState reply, %d of %d state descriptors ready; %s; it reported %s" % (
        devices, ready, len(descriptors), "stopped by SIGTERM with exit code %s" % code.group(1) if code else
        "no stop", " then ".join(dict.fromkeys(states)) or "no state")
    good = devices and descriptors and ready == len(descriptors) and code and code.group(1) == "0" and \
        states[:1] == ["running"] and states[-1:] == ["stopped"]
    return ("ok" if good else "FAILED"), said


def verdict_user_settings(out, text):
    heard = re.findall(r"^setting heard: (.+): ([-+][0-9.]+) dB at ([0-9.]+) Hz$", text, re.M)
    images = re.findall(r"speakers' store: ([0-9]+-byte clear dialogue image \(([^)]*)\)|no clear dialogue image)",
                        text)
    sound = sum(1 for _, problems in images if problems == "container and CRC-32s sound")
    persisted = "the settings it persisted" in text
    quiet = [what for what, change, _ in heard if abs(float(change)) < 0.5]
    said = "%d settings heard, each moving an octave band by 0.5 dB or more (%s); %d of %d clear dialogue images in" \
           " the store sound; %s" % (
               len(heard) - len(quiet), ", ".join("%s %s dB at %s Hz" % (what.split(",")[0], change, at)
                                                  for what, change, at in heard) or "none",
               sound, len(images), "the settings persisted" if persisted else "no persisted settings")
    good = heard and not quiet and images and sound == len(images) and persisted
    return ("ok" if good else "FAILED"), said


def verdict_apo_host(out, text):
    started = len(re.findall(r"^== \w+, \w+ bus$", text, re.M))
    streamed = step_chains(out, "apo-host.txt", first_mode(out))
    delays = [int(d) for effects, _ in streamed.values() for d in re.findall(r"the output is ([0-9]+) frames", effects)]
    silent = [name for name, (effects, _) in streamed.items() if not ran_effects(effects)]
    odd = [reason for _, reasons in streamed.values() for reason in reasons if "yet it did not run" in reason]
    said = "%d of %d chains streamed in %s, %d with a measured delay (%s frames); effects ran on %d%s" % (
        len(streamed), started, first_mode(out), len(delays), "-".join(str(d) for d in sorted({min(delays), max(delays)}))
        if delays else "none", len(streamed) - len(silent),
        ", none on the %s: no effect of theirs is tuned for %s" % (
            " and the ".join("%s' %s" % tuple(name.split(", ", 1)) for name in silent), first_mode(out)) if silent else "")
    if odd:
        said += "; not run although tuned: " + ", ".join(odd)
    good = streamed and len(streamed) == started and len(delays) == started and len(silent) < started and not odd
    return ("ok" if good else "FAILED"), said


def verdict_clear_dialogue(out, text):
    change = re.search(r"^setting change: clear dialog level (\S+) -> (\S+) mid-stream; output against level \S+: "
                       r"(.+?) dB before, (.+?) dB after", text, re.M)
    down = re.search(r"^the first run's output against the input \(RMS\): ([^:]+):", text, re.M)
    if not change:
        return "FAILED", "the level change did not reach the stream"
    before = [float(v) for v in change.group(3).split("/")]
    after = [float(v) for v in change.group(4).split("/")]
    said = "the clear dialog level %s -> %s reached the running stream: %s dB before the change, %s dB after" % (
        change.group(1), change.group(2), change.group(3), change.group(4))
    if down:
        said += "; the enhancer leaves the sample music %s down, as it suppresses what it does not take for speech" % (
            down.group(1))
    good = all(abs(v) <= 0.2 for v in before) and max(after) < 0 and min(after) <= -0.5
    return ("ok" if good else "FAILED"), said


def verdict_offload(out, text):
    said = dict(re.findall(r"^offload: (\w+): (.+)$", text, re.M))
    speakers, headphones = said.get("speakers", ""), said.get("headphones", "")
    received = re.search(r"which received: (.+?) \(", speakers)
    text = "speakers: %s; headphones: %s" % (
        "offloaded; the DSP received " + received.group(1).replace(";", ", ") + " and filters no audio (the output is"
        " the input, delayed)" if received else speakers or "nothing said",
        "fell back to the host" if headphones.startswith("the chain fell back") else headphones or "nothing said")
    good = received and headphones.startswith("the chain fell back to the host")
    return ("ok" if good else "FAILED"), text


def verdict_osl_apo_srv(out, text):
    switches = re.findall(r"Switch to (noise|quite) mode: SetCondition hr=(0x[0-9a-fA-F]+)", text)
    published = len(re.findall(r"^published ", text, re.M))
    conditions = len(re.findall(r"^  SetCondition ", text, re.M))
    if not switches:
        return "note", "no switch over %d published levels (the library reads only sections the system account" \
                       " owns: run as root to see it switch)" % published
    said = "switched %d times (%s) over %d published levels; the effect-setting server got %d conditions" % (
        len(switches), ", ".join("quiet" if mode == "quite" else mode for mode, _ in switches), published, conditions)
    good = all(hr == "0x00000000" for _, hr in switches) and conditions == len(switches)
    return ("ok" if good else "FAILED"), said


def verdict_readme_recipes(out, text):
    commands = re.findall(r"^\$ (.*)$", text, re.M)
    last = commands[-1].split("#")[0].strip() if commands else "none"
    if "-- the README's recipes ran" not in text or not commands:
        return "FAILED", "stopped at command %d, %s" % (len(commands), last)
    return "ok", "%d commands of the README ran as written, to the last (%s)" % (len(commands), last)


# Each step's verdict, from the report it leaves as <step>.txt in the output folder.
VERDICTS = {"tuning-check": verdict_tuning_check, "platform-config": verdict_platform_config,
            "endpoint-store": verdict_endpoint_store, "hub-service": verdict_hub_service,
            "user-settings": verdict_user_settings, "apo-host": verdict_apo_host,
            "clear-dialogue": verdict_clear_dialogue, "offload": verdict_offload,
            "osl-apo-srv": verdict_osl_apo_srv, "readme-recipes": verdict_readme_recipes}


def step_verdicts(out, steps=STEPS):
    """(number, step name, verdict, text) for each step of the main job, in its order."""
    result = []
    for number, script in enumerate(sorted(glob.glob(os.path.join(steps, "*.sh"))), 1):
        name = re.sub(r"^[0-9]+-", "", os.path.basename(script))[:-len(".sh")]
        judge = VERDICTS.get(name)
        text = read_text(os.path.join(out, name + ".txt"))
        found = (None if text is None else judge(out, text)) if judge else \
            ("FAILED", "the summary has no verdict for this step")
        result.append((number, name) + (found or ("not run", "it left nothing in %s" % out)))
    return result


def main():
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    samples, out = sys.argv[1], sys.argv[2]
    verdicts = step_verdicts(out)
    print("each step's verdict, from what it printed or wrote:")
    for number, name, verdict, said in verdicts:
        print("  %2d %s: %s: %s" % (number, name, verdict, said))

    mode = first_mode(out)
    ran = step_chains(out, "apo-host.txt", mode)
    for name, found in step_chains(out, "clear-dialogue.txt", "Voice").items():
        ran[name + " in the voice (clear dialog) mode"] = found
    for name, (effects, _) in step_chains(out, "offload.txt", mode).items():
        ran[name + " (offload object)"] = (effects, [])
    print("chains that ran (endpoint, bus: effects; the object reports no latency, by design, so each"
          " chain's delay is the one measured on the stream; then the effects of its chain that did not run,"
          " and why):")
    for name, (effects, reasons) in ran.items():
        print("  %s: %s" % (name, effects or "none"))
        if reasons:
            print("    not run: %s" % ", ".join(reasons))
    if not ran:
        print("  none (see apo-host.txt)")
    dialogue = os.path.join(out, "clear-dialogue.txt")
    if os.path.exists(dialogue):
        for line in open(dialogue, encoding="utf-8", errors="replace"):
            if line.startswith("setting change: "):
                print("speakers, source bus, while streaming: " + line[len("setting change: "):].rstrip())
    settings = os.path.join(out, "user-settings.txt")
    if os.path.exists(settings):
        heard = [line[len("setting heard: "):].rstrip() for line in open(settings, encoding="utf-8", errors="replace")
                 if line.startswith("setting heard: ")]
        if heard:
            print("user settings heard (setting, bus: the largest change of an octave band's level):")
            for line in heard:
                print("  " + line)
    offload = os.path.join(out, "offload.txt")
    if os.path.exists(offload):
        print("offload to the simulated DSP (endpoint: what the DSP received):")
        for line in open(offload, encoding="utf-8", errors="replace"):
            if line.startswith("offload: "):
                print("  " + line[len("offload: "):].rstrip())

    print("processed audio against its input (per channel: RMS change, output peak):")
    source = os.path.join(samples, "music-48k-stereo.wav")
    for endpoint in ("speakers", "headphones"):
        for suffix, given in (("", source), ("-mixer", os.path.join(out, "apo-host-%s.wav" % endpoint)),
                              ("-group", os.path.join(out, "apo-host-%s-mixer.wav" % endpoint)),
                              ("-clear-dialog", source), ("-clear-dialog-level", source), ("-offload", source)):
            path = os.path.join(out, "apo-host-%s%s.wav" % (endpoint, suffix))
            if not os.path.exists(path):
                continue
            _, inputs = read_wav(given)
            rate, outputs = read_wav(path)
            parts = []
            for index, channel in enumerate(outputs):
                rms, peak = levels(channel)
                change = rms - levels(inputs[index])[0] if index < len(inputs) else float("nan")
                parts.append("ch%d %+.1f dB, peak %.1f dBFS" % (index, change, peak))
            note = " (the dialogue enhancer suppresses what it does not take for speech; the sample holds no speech," \
                   " only a sung vowel line)" if suffix.startswith("-clear-dialog") else ""
            print("  %s (%d Hz, %d frames, from %s): %s%s" % (
                os.path.basename(path), rate, len(outputs[0]), os.path.basename(given), "; ".join(parts), note))

    print("files written in %s:" % out)
    for name in sorted(os.listdir(out)):
        if os.path.isfile(os.path.join(out, name)):
            print("  " + name)
    failed = [name for _, name, verdict, _ in verdicts if verdict in ("FAILED", "not run")]
    if failed:
        print("failed or not run: %s" % ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
