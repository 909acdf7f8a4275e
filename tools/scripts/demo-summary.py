#!/usr/bin/env python3
"""Sums up a main-job run: the chains that ran with their effects, the files written, and how
each processed WAV differs from what went in (level and peak per channel). Standard library
only: the main job installs no numerical packages.

usage: demo-summary.py <samples folder> <output folder of the run>"""
import math
import os
import re
import struct
import sys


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


def main():
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    samples, out = sys.argv[1], sys.argv[2]
    ran = chains(os.path.join(out, "apo-host.txt"))
    for name, effects in chains(os.path.join(out, "clear-dialogue.txt")).items():
        ran[name + " in the voice (clear dialog) mode"] = effects
    for name, effects in chains(os.path.join(out, "offload.txt")).items():
        ran[name + " (offload object)"] = effects
    print("chains that ran (endpoint, bus: effects; the object reports no latency, by design, so each"
          " chain's delay is the one measured on the stream):")
    for name, effects in ran.items():
        print("  %s: %s" % (name, effects or "none"))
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
            print("  %s (%d Hz, %d frames, from %s): %s" % (
                os.path.basename(path), rate, len(outputs[0]), os.path.basename(given), "; ".join(parts)))

    print("files written in %s:" % out)
    for name in sorted(os.listdir(out)):
        if os.path.isfile(os.path.join(out, name)):
            print("  " + name)


if __name__ == "__main__":
    sys.exit(main())
