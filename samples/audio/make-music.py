#!/usr/bin/env python3
"""Writes the sample music: 4 s of a synthesised band at 48 kHz, stereo,
16-bit PCM, from a seeded generator (the same file on every machine).

Kick drum, bass line, chords, a plucked melody, hi-hats and a sung vowel line
in the centre, with noise between the notes: every octave band from 31 Hz to
16 kHz carries sound, and no stretch of it repeats another.

usage: make-music.py <output.wav>
"""
import array
import math
import random
import sys
import wave

if any(a in ("-h", "--help") for a in sys.argv[1:]):
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) != 2:
    print(__doc__.strip().splitlines()[-1], file=sys.stderr)
    sys.exit(2)

RATE = 48000
SECONDS = 4.0
FRAMES = int(RATE * SECONDS)
BEAT = 0.5  # 120 beats a minute
TWO_PI = 2.0 * math.pi

rng = random.Random(20260517)
left = [0.0] * FRAMES
right = [0.0] * FRAMES


def add(start, samples, pan):
    """Mixes a mono voice in at `start` seconds, panned from -1 (left) to 1 (right)."""
    first = int(start * RATE)
    gl, gr = math.cos((pan + 1) * math.pi / 4), math.sin((pan + 1) * math.pi / 4)
    for i, s in enumerate(samples[:max(0, FRAMES - first)]):
        left[first + i] += gl * s
        right[first + i] += gr * s


def hz(note):
    """The frequency of a MIDI note number."""
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def tone(frequency, seconds, harmonics, decay, attack=0.005):
    """Harmonics of `frequency` with amplitudes `harmonics`, an exponential decay (per second) and a short attack."""
    n = int(seconds * RATE)
    phases = [rng.uniform(0, TWO_PI) for _ in harmonics]
    out = []
    for i in range(n):
        t = i / RATE
        envelope = min(1.0, t / attack) * math.exp(-decay * t) * min(1.0, (n - i) / (0.01 * RATE))
        out.append(envelope * sum(a * math.sin(TWO_PI * frequency * (k + 1) * t + p)
                                  for k, (a, p) in enumerate(zip(harmonics, phases))
                                  if frequency * (k + 1) < RATE / 2.2))
    return out


def kick(seconds=0.25):
    out, phase = [], 0.0
    for i in range(int(seconds * RATE)):
        t = i / RATE
        phase += TWO_PI * (40.0 + 90.0 * math.exp(-t * 30.0)) / RATE
        out.append(0.5 * math.exp(-t * 12.0) * math.sin(phase))
    return out


def hat(seconds, level):
    """Noise, first-differenced twice (a rising spectrum), with a fast decay."""
    out, a, b = [], 0.0, 0.0
    for i in range(int(seconds * RATE)):
        x = rng.uniform(-1.0, 1.0)
        out.append(level * math.exp(-i / RATE * 60.0) * (x - 2 * a + b) / 4.0)
        a, b = x, a
    return out


def vowel(f0, seconds, formants):
    """A sung vowel: harmonics of f0 (with vibrato) weighted by resonances at `formants` (Hz, bandwidth)."""
    n = int(seconds * RATE)
    count = int(5000 / f0)
    weights = []
    for k in range(1, count + 1):
        f = f0 * k
        weights.append(sum(1.0 / (1.0 + ((f - centre) / width) ** 2) for centre, width in formants) / k ** 0.5)
    out, phase = [], 0.0
    for i in range(n):
        t = i / RATE
        phase += TWO_PI * f0 * (1.0 + 0.006 * math.sin(TWO_PI * 5.5 * t)) / RATE
        envelope = min(1.0, t / 0.04) * min(1.0, (n - i) / (0.05 * RATE))
        out.append(envelope * sum(w * math.sin(k * phase) for k, w in enumerate(weights, 1)))
    return out


chords = [[57, 60, 64], [53, 57, 60], [48, 52, 55], [55, 59, 62]]  # A minor, F, C, G
rng.shuffle(chords)
for bar, chord in enumerate(chords):
    start = bar * 2 * BEAT
    for note in chord:
        add(start, tone(hz(note) * rng.uniform(0.998, 1.002), 2 * BEAT, [0.05, 0.025, 0.015, 0.008], 0.8, 0.05),
            rng.uniform(-0.6, 0.6))
    for step in range(4):
        root = chord[0] - 24 if rng.random() < 0.7 else chord[rng.randrange(3)] - 24
        add(start + step * BEAT / 2, tone(hz(root), BEAT / 2, [0.22, 0.1, 0.05], 4.0), 0.0)
scale = [69, 72, 74, 76, 79, 81, 84, 86, 88]  # A minor pentatonic
at = 0.0
while at < SECONDS - 0.2:
    length = rng.choice([0.125, 0.25, 0.25, 0.375])
    add(at, tone(hz(rng.choice(scale)), length, [0.06, 0.03, 0.02, 0.012, 0.008, 0.004], 6.0), rng.uniform(-0.8, 0.8))
    at += length
for beat in range(int(SECONDS / BEAT)):
    add(beat * BEAT + rng.uniform(0, 0.004), kick(), 0.0)
    for eighth in (0.0, 0.5):
        add(beat * BEAT + eighth * BEAT, hat(0.08, rng.uniform(0.05, 0.12)), rng.uniform(-0.5, 0.5))
vowels = [[(800, 80), (1200, 90), (2500, 120)], [(400, 60), (2000, 100), (2600, 120)],
          [(500, 70), (900, 80), (2400, 120)]]
at = 0.25
while at < SECONDS - 0.5:
    length = rng.choice([0.375, 0.5, 0.75])
    add(at, [0.02 * s for s in vowel(hz(rng.choice([57, 60, 62, 64, 67])), length, rng.choice(vowels))], 0.0)
    at += length + rng.choice([0.0, 0.125, 0.25])
# A quiet bed of noise, another on each side, with a tilt towards the treble.
for channel in (left, right):
    previous = 0.0
    for i in range(FRAMES):
        x = rng.gauss(0.0, 0.004)
        channel[i] += x - 0.5 * previous
        previous = x

peak = max(max(abs(v) for v in left), max(abs(v) for v in right))
gain = 10 ** (-3.0 / 20) / peak  # peaks at -3 dBFS
fade = int(0.01 * RATE)
pcm = array.array("h")
for i in range(FRAMES):
    g = gain * min(1.0, i / fade, (FRAMES - 1 - i) / fade)
    pcm.append(int(round(left[i] * g * 32767)))
    pcm.append(int(round(right[i] * g * 32767)))
if sys.byteorder != "little":
    pcm.byteswap()
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(RATE)
    out.writeframes(pcm.tobytes())
