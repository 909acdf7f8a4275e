#!/usr/bin/env python3
"""The clear dialogue UNCO and COMP images as the container and record layouts
describe them, written with struct and zlib.

Each input line: rate, frames, channels, then the 18 parameter fields as
32-bit words (floats by their bits). Each output line: "<unco hex> <comp hex>".
"""
import struct, sys, zlib
import numpy as np

UUID = struct.pack('<IHH', 0x5FD174BA, 0x222F, 0x48F8) + bytes([0x9E, 0x7D, 0x11, 0x4E, 0x07, 0x20, 0xE4, 0x78])

def image(tag, payload):
    total = 36 + len(payload) + 4
    head = struct.pack('<II', 3, total) + tag + UUID + struct.pack('<I', 2)
    head += struct.pack('<I', zlib.crc32(head))
    return head + payload + struct.pack('<I', zlib.crc32(payload))

def f32(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]

def clamp(x):
    return min(max(x, 0.0), 1.0)

for line in sys.stdin:
    v = [int(x) for x in line.split()]
    if not v:
        continue
    rate, frames, channels = v[0:3]
    f = v[3:]
    (enable, target, preset, discard, latency, maxgain, nm, flat, thr, level,
     gain_bits, curve, mode, presence, pgain, cin_bits, cout_bits, xf_bits) = f
    fields = struct.pack('<I5iI3ifiiIifff', enable, target, preset, discard, latency, maxgain, nm, flat, thr,
                         level, f32(gain_bits), curve, mode, presence, pgain, f32(cin_bits), f32(cout_bits),
                         f32(xf_bits))
    unco = image(b'UNCO', fields)

    ms = np.float32(f32(xf_bits))
    if ms == 0:
        coef = np.float32(1.0)
    else:
        exponent = np.float32(-100.0 * 50.0) / (np.float32(rate) * ms)
        coef = np.float32(1.0) - np.float32(10.0 ** float(exponent))
    g = 10.0 ** (f32(gain_bits) / 20.0)
    word19 = int(clamp((g - 0.125) / 0.875) * 939524096.0 + 134217728.0)
    cin = f32(cin_bits)
    word23 = 0 if cin == -60.0 else int(clamp(10.0 ** (cin / 20.0)) * 4194304.0)
    word24 = int(clamp(10.0 ** (f32(cout_bits) / 20.0) - 1.0) * 536870912.0 + 536870912.0)
    payload = struct.pack('<6I', frames, channels, rate, frames, channels, rate)
    payload += struct.pack('<IfiiI5iI2i', 0, float(coef), mode, level, enable, target, preset, discard, latency,
                           maxgain, nm, flat, thr)
    payload += struct.pack('<6i', word19, curve, presence, pgain, word23, word24)
    comp = image(b'COMP', payload)
    print(unco.hex(), comp.hex())
