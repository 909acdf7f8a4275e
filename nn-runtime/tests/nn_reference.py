"""Reference interpreter for the network runtime's layers (test use only).

Reads requests from standard input until its end, each a JSON line naming the
operation and its parameters, then the raw little-endian arrays it lists, in
order, then `tail_bytes` raw bytes (a model). Writes the raw result arrays of
every request to standard output, in the order the operations define.

Float sums follow the documented order of each kernel level; every numpy
operation on float32 arrays rounds once, so a loop of `s = s + x * w` over the
summed axis reproduces a single-precision sequential sum. Fused multiply-add
is formed in float64 (the product of two float32 values is exact there) and
rounded once to float32.
"""
import ctypes
import json
import struct
import sys

import numpy as np

F32, I8, U8, Q28 = 0, 1, 2, 3
DTYPES = {"f32": np.float32, "i8": np.int8, "u8": np.uint8, "i32": np.int32, "f64": np.float64}
NO_ACT = 255

_libm = ctypes.CDLL("libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_expf = np.vectorize(lambda v: _libm.expf(float(v)), otypes=[np.float32])


def f32(a):
    return np.asarray(a, dtype=np.float32)


def fma(a, b, c):
    return f32(a.astype(np.float64) * b.astype(np.float64) + c.astype(np.float64))


def lane_reduce(a):
    """((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) along the first axis."""
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))


def fused_dot(w, x):
    """w: [n, ...], x: [n, ...] broadcastable; n a multiple of 8."""
    n = w.shape[0]
    lanes = None
    for start in range(0, n, 8):
        term_w = w[start:start + 8]
        term_x = x[start:start + 8]
        if lanes is None:
            lanes = fma(term_w, term_x, np.zeros(np.broadcast(term_w, term_x).shape, np.float32))
        else:
            lanes = fma(term_w, term_x, lanes)
    return lane_reduce(lanes)


# ---- convolutions ----------------------------------------------------------------------

def conv1x1_f32(x, w, b, level):
    """x [C, H], w [O, C], b [O] -> y [O, H]."""
    c, h = x.shape
    o = w.shape[0]
    if level == "avx2" and c % 8 == 0:
        y = np.zeros((o, h), np.float32)
        for start in range(0, c, 4096):
            stop = min(c, start + 4096)
            y = f32(fused_dot(w[:, start:stop].T[:, :, None], x[start:stop][:, None, :]) + y)
        return f32(y + b[:, None])
    s = np.zeros((o, h), np.float32)
    for i in range(c):
        s = f32(s + f32(x[i][None, :] * w[:, i][:, None]))
    return f32(s + b[:, None])


def upsample_f32(x, w, b, level):
    """x [C, H], w [O, C, 2, kw] -> y [O, 2H, kw]."""
    c, h = x.shape
    o, _, kh, kw = w.shape
    y = np.zeros((o, 2 * h, kw), np.float32)
    for a in range(kh):
        for k in range(kw):
            if level == "avx2" and c % 8 == 0:
                part = fused_dot(w[:, :, a, k].T[:, :, None], x[:, None, :])
                y[:, a::2, k] = f32(part + y[:, a::2, k])
            else:
                acc = np.zeros((o, h), np.float32)
                for i in range(c):
                    acc = f32(f32(x[i][None, :] * w[:, i, a, k][:, None]) + acc)
                y[:, a::2, k] = acc
    return f32(y + b[:, None, None])


def requantize(acc, scale, bias, ties_even):
    """acc [O, n] int -> bytes by the two rounding rules."""
    v = f32(f32(acc.astype(np.float32) * scale[:, None]) + bias[:, None])
    n = acc.shape[1]
    if ties_even and n >= 4:
        r = np.rint(v.astype(np.float64))
    else:
        d = v.astype(np.float64)
        r = np.sign(d) * np.floor(np.abs(d) + 0.5)
    return np.clip(r, 0, 255).astype(np.uint8)


def dequantize(acc, scale, bias):
    return f32(f32(acc.astype(np.float32) * scale[:, None]) + bias[:, None])


def conv1x1_acc(x, w):
    return (w.reshape(w.shape[0], -1).astype(np.int64) @ x.astype(np.int64)).astype(np.int32)


def upsample_acc(x, w):
    o, c, kh, kw = w.shape
    h = x.shape[1]
    acc = np.zeros((o, 2 * h, kw), np.int64)
    for a in range(kh):
        for k in range(kw):
            acc[:, a::2, k] = w[:, :, a, k].astype(np.int64) @ x.astype(np.int64)
    return acc.reshape(o, -1).astype(np.int32)


def dense_f32(x, w, b):
    """x [C, H, W], w [O, C, K, W] (odd K, padding K // 2) -> y [O, H]."""
    c, h, width = x.shape
    o, _, k, _ = w.shape
    p = k // 2
    xp = np.zeros((c, h + 2 * p, width), np.float32)
    xp[:, p:p + h] = x
    s = np.zeros((o, h), np.float32)
    for ch in range(c):
        for t in range(k):
            for f in range(width):
                s = f32(s + f32(w[:, ch, t, f][:, None] * xp[ch, t:t + h, f][None, :]))
    return f32(s + b[:, None])


def padded_rows(x, p):
    """x [C, H, ...] -> [C, H + 2p, ...] with p zero rows on each side."""
    out = np.zeros((x.shape[0], x.shape[1] + 2 * p) + x.shape[2:], x.dtype)
    out[:, p:p + x.shape[1]] = x
    return out


def window_lanes(x, w, b, lanes, fused):
    """5-row window, x [C, H, F], w [O, C, 5, F]: per output element, lanes
    over the frame-major floats (c, f) of each 2048-channel chunk, every lane
    its (c, f) in order and for each the five taps; the reduced chunk sums
    added to the output, channels of a chunk past the last full lane step one
    product at a time; then the bias."""
    c, h, frames = x.shape
    o = w.shape[0]
    xp = padded_rows(x, 2)                                   # [C, H+4, F]
    y = np.zeros((o, h), np.float32)
    step = lanes // frames
    for start in range(0, c, 2048):
        stop = min(c, start + 2048)
        stepped = start + (stop - start) // step * step
        acc = np.zeros((lanes, o, h), np.float32)
        for c0 in range(start, stepped, step):
            for t in range(5):
                wl = w[:, c0:c0 + step, t, :].reshape(o, lanes).T[:, :, None]          # [L, O, 1]
                xl = xp[c0:c0 + step, t:t + h, :].transpose(0, 2, 1).reshape(lanes, h)  # [L, H]
                acc = fma(wl, xl[:, None, :], acc) if fused else f32(acc + f32(wl * xl[:, None, :]))
        if stepped > start:
            red = lane_reduce(acc) if lanes == 8 else f32((acc[0] + acc[1]) + (acc[2] + acc[3]))
            y = f32(y + red)
        for ch in range(stepped, stop):
            for t in range(5):
                for f in range(frames):
                    y = f32(y + f32(w[:, ch, t, f][:, None] * xp[ch, t:t + h, f][None, :]))
    return f32(y + b[:, None])


def exact_window(x, w, b):
    """The float64 sum and the sum of magnitudes of a dense window layer."""
    c, h, width = x.shape
    o, _, k, _ = w.shape
    xp = padded_rows(x.astype(np.float64), k // 2)
    wd = w.astype(np.float64)
    s = np.zeros((o, h))
    m = np.zeros((o, h))
    for t in range(k):
        term = np.einsum("ocf,chf->oh", wd[:, :, t, :], xp[:, t:t + h, :])
        s += term
        m += np.einsum("ocf,chf->oh", np.abs(wd[:, :, t, :]), np.abs(xp[:, t:t + h, :]))
    return s + b[:, None], m + np.abs(b)[:, None]


def window_acc(x, w, padding):
    """Exact int sums of a 5-row window: x [C, H, F] ints, padding rows = padding."""
    c, h, frames = x.shape
    xp = np.full((c, h + 4, frames), padding, np.int64)
    xp[:, 2:2 + h] = x
    acc = np.zeros((w.shape[0], h), np.int64)
    for t in range(5):
        acc += np.einsum("ocf,chf->oh", w[:, :, t, :].astype(np.int64), xp[:, t:t + h, :])
    return acc.astype(np.int32)


def round_away(d):
    return np.sign(d) * np.floor(np.abs(d) + 0.5)


def quantize_input(x, scale, z, offset, lo, hi):
    """Float input: trunc(round half away((double)(r x)) + z + offset), clamped;
    fixed-point input: z + ((k v + 2^49) >> 50) + offset, clamped."""
    if x.dtype == np.float32:
        r = f32(np.float32(1) / np.float32(scale))
        q = round_away(f32(r * x).astype(np.float64)) + z + offset
        return np.clip(q, lo, hi).astype(np.int64)
    k = np.int64(np.trunc(np.float32(np.float32(1) / np.float32(scale)) * np.float32(4194304.0)))
    q = z + ((k * x.astype(np.int64) + (np.int64(1) << 49)) >> 50) + offset
    return np.clip(q, lo, hi)


def quantizing_window(x, w, m, b, scale, z):
    """acc from q (padding z), acc' from u = q + 128 (padding z + 128), the
    generic bytes and the vector levels' bytes with the adjusted bias."""
    acc = window_acc(quantize_input(x, scale, z, 0, -128, 127), w, z)
    acc_off = window_acc(quantize_input(x, scale, z, 128, 0, 255), w, (z + 128) % 256)
    sums = w.reshape(w.shape[0], -1).astype(np.int64).sum(axis=1).astype(np.float32)
    adjusted = f32(b - f32(f32(sums * np.float32(128)) * m))
    return [acc, acc_off, requantize(acc, m, b, False), requantize(acc_off, m, adjusted, True)]


def strided_taps(x, k, stride):
    """x [C, H, W] -> [C, J, k * W]: the k padded rows around each output row."""
    c, h, width = x.shape
    xp = padded_rows(x, k // 2)
    rows = range(0, h, stride)
    return np.stack([xp[:, p:p + k].reshape(c, k * width) for p in rows], axis=1)


def depthwise_f32(x, w, b, stride, level):
    """Grouped float: output o reads input channel o / M; w [O, 1, K, W]."""
    c = x.shape[0]
    o, _, k, width = w.shape
    taps = strided_taps(x, k, stride)[np.arange(o) // (o // c)]  # [O, J, K W]
    wf = w.reshape(o, 1, k * width)
    if level == "generic" or k * width != 25:  # the vector levels serve 5x5 only
        s = np.zeros(taps.shape[:2], np.float32)
        for i in range(k * width):
            s = f32(s + f32(wf[:, :, i] * taps[:, :, i]))
        return f32(s + b[:, None])
    lanes = 4 if level == "sse41" else 8
    acc = np.zeros((lanes,) + taps.shape[:2], np.float32)
    for i in range(24):
        term = (wf[:, :, i], taps[:, :, i])
        acc[i % lanes] = fma(*term, acc[i % lanes]) if lanes == 8 else f32(acc[i % lanes] + f32(term[0] * term[1]))
    e = lane_reduce(acc) if lanes == 8 else f32((acc[0] + acc[1]) + (acc[2] + acc[3]))
    e = f32(e + np.float32(0))
    e = f32(e + f32(wf[:, :, 24] * taps[:, :, 24]))
    return f32(e + b[:, None])


def depthwise_acc(x, w, stride):
    """Depthwise 8-bit: input channel c feeds outputs 5c .. 5c+4, padding 0."""
    taps = strided_taps(x.astype(np.int64), 5, stride)[np.arange(w.shape[0]) // 5]
    return np.einsum("ojk,ok->oj", taps, w.reshape(w.shape[0], 25).astype(np.int64)).astype(np.int32)


# ---- other layers --------------------------------------------------------------------------

def relu6(x):
    return f32(np.minimum(np.maximum(x, np.float32(0)), np.float32(6)))


def sigmoid(x):
    return f32(np.float32(1) / f32(_expf(-x) + np.float32(1)))


STEP = np.float32(6.0 / 255.0)


def activation(x, code, out_type):
    if x.dtype == np.uint8:
        if out_type == F32:
            return relu6(f32(x.astype(np.float32) * STEP))
        return x.copy()
    if code == 0 and out_type == U8:
        q = f32(relu6(x) / STEP).astype(np.float64)
        return (np.sign(q) * np.floor(np.abs(q) + 0.5)).astype(np.uint8)
    if code == 1 and out_type == Q28:
        return np.trunc(sigmoid(x).astype(np.float64) * 268435456.0).astype(np.int32)
    return relu6(x) if code == 0 else sigmoid(x)


class StateLayer:
    """History of frames; column i of a window holds frame t - (K-1-i) d."""

    def __init__(self, k, d, skip_mode, rows, dtype, initial=None):
        self.k, self.d, self.skip_mode = k, d, skip_mode
        self.length = (k - 1) * d + 1
        self.frames = []
        self.initial = np.zeros((rows, self.length), dtype) if initial is None else initial.reshape(rows, self.length)

    def frame(self, t):
        if t >= 0:
            return self.frames[t]
        return self.initial[:, t % self.length]

    def step(self, x):
        self.frames.append(x.copy())
        t = len(self.frames) - 1
        if self.d == 0:
            past = self.frames[t - 1] if t > 0 else self.initial[:, 0]
            cols = [past] * (self.k - 1) + [x]
        else:
            cols = [self.frame(t - (self.k - 1 - i) * self.d) for i in range(self.k)]
        window = np.stack(cols, axis=1)
        skip = None
        if self.skip_mode == 1:
            skip = x[:, None].copy()
        elif self.skip_mode == 2:
            skip = np.stack([self.frame(t - self.d), x], axis=1)
        return window, skip


# ---- linear and attention layers --------------------------------------------------------------

def seq_dot(w, x):
    """Sum over the first axis of w * x in ascending order, float32 multiply then add."""
    acc = np.zeros(np.broadcast(w[0], x[0]).shape, np.float32)
    for k in range(w.shape[0]):
        acc = f32(acc + f32(w[k] * x[k]))
    return acc


def quantize_i8(acc, scale):
    y = round_away(f32(acc.astype(np.float32) * np.float32(scale)).astype(np.float64))
    return np.clip(y, -128, 127).astype(np.int8)


def lane_dot(w, x, lanes, fused):
    """Sum over the first axis (a multiple of lanes): lane i takes the terms
    i, i + lanes, ...; multiply then add, or fused; then the lanes reduced
    pairwise."""
    acc = np.zeros((lanes,) + np.broadcast(w[0], x[0]).shape, np.float32)
    for k in range(w.shape[0]):
        i = k % lanes
        acc[i] = fma(w[k], x[k], acc[i]) if fused else f32(acc[i] + f32(w[k] * x[k]))
    return lane_reduce(acc) if lanes == 8 else f32((acc[0] + acc[1]) + (acc[2] + acc[3]))


def linear_vector(level, k, l, a, b, features_last):
    """The vector order applies: K a multiple of the lanes, and the direct
    shape (features last, A = 1, B > 1, L a multiple of 8) or the copied shape
    (B = 1, A and L multiples of 4)."""
    if level == "generic" or k % (8 if level == "avx2" else 4) != 0:
        return False
    return (features_last and a == 1 and b > 1 and l % 8 == 0) or (b == 1 and a % 4 == 0 and l % 4 == 0)


def linear_f32(rows, w, b, level="generic", vector=False):
    """rows [R, K], w [L, K], b [L] or None -> [R, L]."""
    if vector:
        y = lane_dot(w.T[:, None, :], rows.T[:, :, None], 8 if level == "avx2" else 4, level == "avx2")
    else:
        y = seq_dot(w.T[:, None, :], rows.T[:, :, None])
    return y if b is None else f32(y + b[None, :])


def linear_i8(rows, w, scale):
    acc = rows.astype(np.int64) @ w.T.astype(np.int64)
    return quantize_i8(acc, scale[None, :])


def normalise(scores):
    """Row-wise expf(s - max) / (1e-30 + sum in ascending order)."""
    w = _expf(f32(scores - scores.max(axis=1, keepdims=True))) if scores.size else scores
    total = np.full(scores.shape[0], np.float32(1e-30), np.float32)
    for j in range(scores.shape[1]):
        total = f32(total + w[:, j])
    return f32(w / total[:, None])


class Attention:
    """Ring history [p][slot][d] of e frames; one step per frame."""

    def __init__(self, p, d, e, dtype, keys=None, values=None, fill=0):
        self.p, self.d, self.e, self.index = p, d, e, 0
        blank = np.full((p, e, d), fill, dtype)
        self.keys = blank.copy() if keys is None else keys.reshape(p, e, d).astype(dtype)
        self.values = blank.copy() if values is None else values.reshape(p, e, d).astype(dtype)

    def append(self, x):
        d = self.d
        self.keys[:, self.index] = x[:, d:2 * d]
        self.values[:, self.index] = x[:, 2 * d:]
        self.index = (self.index + 1) % self.e

    def step_f32(self, x, level="generic"):
        self.append(x)
        q = x[:, :self.d]
        k = self.keys.reshape(-1, self.d)
        v = self.values.reshape(-1, self.d)
        keys = k.shape[0]
        mult = np.float32(1.0) / np.float32(np.sqrt(np.float32(self.d)))
        if level == "sse41" and keys % 4 == 0 and self.d % 4 == 0:
            dots = lane_dot(q.T[:, :, None], k.T[:, None, :], 4, False)
        elif level == "avx2" and keys % 4 == 0 and self.d % 8 == 0:
            dots = lane_dot(q.T[:, :, None], k.T[:, None, :], 8, True)
        else:
            dots = seq_dot(q.T[:, :, None], k.T[:, None, :])
        prob = normalise(f32(dots * mult))
        if level == "avx2" and keys % 4 == 0 and self.p % 4 == 0 and self.d % 8 == 0:
            acc = np.zeros((self.p, self.d), np.float32)
            for j in range(keys):
                acc = fma(prob[:, j][:, None], v[j][None, :], acc)
            return acc
        return seq_dot(prob.T[:, :, None], v[:, None, :])

    def step_i8(self, x, s_qk, s_out):
        self.append(x)
        q = x[:, :self.d].astype(np.int64)
        k = self.keys.reshape(-1, self.d).astype(np.int64)
        v = self.values.reshape(-1, self.d).astype(np.int64)
        mult = f32(np.float32(1.0) / np.float32(np.sqrt(np.float32(self.d))) * np.float32(s_qk))
        s = f32(mult * (q @ k.T).astype(np.float32))
        prob = np.clip(round_away(f32(normalise(s) * np.float32(255.0)).astype(np.float64)), 0, 255)
        return quantize_i8(prob.astype(np.int64) @ v, s_out)

    def image(self):
        order = [(self.index + k) % self.e for k in range(self.e)]
        return np.concatenate([self.keys[:, order].reshape(-1), self.values[:, order].reshape(-1)])


# ---- network from a plain model ---------------------------------------------------------------

class Table:
    def __init__(self, data):
        self.data = data
        self.at = 96

    def take(self, n):
        r = self.data[self.at:self.at + n]
        self.at += n
        return r

    def floats(self, offset, count):
        return np.frombuffer(self.data, np.float32, count, offset)


def conv_record(t, r):
    g = lambda fmt, at: struct.unpack_from(fmt, r, at)[0]
    c = dict(k=r[0] & 15, skip=r[0] >> 4, d=r[1], in_type=r[2] & 15, w_type=r[2] >> 4, out_type=r[3] & 15,
             transposed=r[3] >> 4, kh=r[4] & 15, kw=r[4] >> 4, sh=r[5] & 15, sw=r[5] >> 4,
             ci=g("<h", 8), co=g("<h", 10), groups=g("<h", 12), act=r[14],
             in_scale=np.float32(g("<f", 28)), in_zero=g("<i", 32))
    shape = (c["co"], c["ci"] // c["groups"], c["kh"], c["kw"])
    dtype = np.float32 if c["w_type"] == F32 else np.int8
    c["w"] = np.frombuffer(t.data, dtype, int(np.prod(shape)), g("<i", 16)).reshape(shape)
    c["scale"] = t.floats(g("<i", 20), c["co"]).copy()
    c["b"] = t.floats(g("<i", 24), c["co"]).copy()
    return c


def run_conv(c, x, level):
    """x [C, H, W] -> the layer's output [O, H', W']: float layers in the
    level's summation order, 8-bit layers from exact sums requantised by the
    level's rounding (ties away at the generic level, to even in the vector
    levels' batches of four or more)."""
    vector = level != "generic"
    if c["in_type"] == F32 and c["w_type"] == F32:
        if c["transposed"]:
            return upsample_f32(x[:, :, 0], c["w"], c["b"], level)
        if c["groups"] > 1:
            return depthwise_f32(x, c["w"], c["b"], c["sh"], level)[:, :, None]
        if c["kh"] == 1 and c["kw"] == 1:
            return conv1x1_f32(x[:, :, 0], c["w"][:, :, 0, 0], c["b"], level)[:, :, None]
        return dense_f32(x, c["w"], c["b"])[:, :, None]
    m, b = c["scale"], c["b"]
    if c["in_type"] == F32:
        # Float input quantised on the fly (5 x 5 window).
        acc, acc_off, generic, vector_bytes = quantizing_window(x, c["w"], m, b, c["in_scale"], c["in_zero"])
        return (vector_bytes if vector else generic)[:, :, None]
    if c["transposed"]:
        acc = upsample_acc(x[:, :, 0], c["w"])
        shape = (c["co"], 2 * x.shape[1], c["kw"])
    elif c["groups"] > 1:
        acc = depthwise_acc(x, c["w"], c["sh"])
        shape = (c["co"], acc.shape[1], 1)
    elif c["kh"] == 1 and c["kw"] == 1:
        acc = conv1x1_acc(x[:, :, 0], c["w"][:, :, 0, 0])
        shape = (c["co"], x.shape[1], 1)
    else:
        acc = window_acc(x, c["w"], 0)
        shape = (c["co"], x.shape[1], 1)
    if c["out_type"] == F32:
        return dequantize(acc, m, b).reshape(shape)
    return requantize(acc, m, b, vector).reshape(shape)


def linear_record(t):
    l = t.take(48)
    kf, lf = struct.unpack_from("<hh", l, 4)
    w_at, scale_at, bias_at = struct.unpack_from("<iii", l, 8)
    if l[0] >> 4 == F32:
        w = t.floats(w_at, lf * kf).reshape(lf, kf)
        return dict(f32=True, w=w, b=t.floats(bias_at, lf) if bias_at else None, zero=struct.unpack_from("<i", l, 32)[0])
    w = np.frombuffer(t.data, np.int8, lf * kf, w_at).reshape(lf, kf)
    return dict(f32=False, w=w, scale=t.floats(scale_at, lf), zero=struct.unpack_from("<i", l, 32)[0])


def run_linear(rec, rows, level, a, b, features_last):
    if not rec["f32"]:
        return linear_i8(rows, rec["w"], rec["scale"])
    vector = linear_vector(level, rows.shape[1], rec["w"].shape[0], a, b, features_last)
    return linear_f32(rows, rec["w"], rec["b"], level, vector)


def run_network(data, frames, level):
    t = Table(data)
    blocks = struct.unpack_from("<i", data, 68)[0]
    table = None
    if data[80]:
        table = struct.unpack_from("<16i", t.take(64))
    bands = struct.unpack_from("<I", data, 36)[0]

    def dtype(code):
        return {F32: np.float32, U8: np.uint8, I8: np.int8}[code]

    def initial(entry, r, rows):
        if table is None or table[entry] == 0:
            return None
        length = ((r[0] & 15) - 1) * r[1] + 1
        return np.frombuffer(data, dtype(r[2] & 15), rows * length, table[entry]).copy()

    def act(code, y):
        # Activations follow float layers only.
        return y if code == NO_ACT or y.dtype != np.float32 else activation(y, code, F32)

    r = t.take(48)
    streams = struct.unpack_from("<h", r, 8)[0]
    in_state = StateLayer(r[0] & 15, r[1], r[0] >> 4, streams * bands, np.float32, initial(0, r, streams * bands))
    in_conv = conv_record(t, r)
    down = []
    channels, h = in_conv["co"], bands
    for b in range(blocks):
        r1 = t.take(48)
        st = StateLayer(r1[0] & 15, r1[1], r1[0] >> 4, channels * h, dtype(r1[2] & 15),
                        initial(1 + b, r1, channels * h))
        depth = conv_record(t, r1)
        point = conv_record(t, t.take(48))
        down.append((st, depth, point, channels, h))
        h = (h + 2 * (depth["kh"] // 2) - depth["kh"]) // depth["sh"] + 1
        channels = point["co"]
    attention = None
    if data[66]:
        f = t.take(112)
        fields = lambda fmt, at: struct.unpack_from(fmt, f, at)[0]
        d, e = fields("<h", 4), fields("<h", 6)
        qkv, proj = linear_record(t), linear_record(t)
        i8 = (f[0] & 15) == I8
        element = np.int8 if i8 else np.float32
        keys = values = None
        if table is not None:
            keys = np.frombuffer(data, element, h * e * d, table[11])
            values = np.frombuffer(data, element, h * e * d, table[12])
        layer = Attention(h, d, e, element, keys, values, qkv["zero"] if i8 else 0)
        attention = (layer, qkv, proj, f[82], i8, fields("<f", 44), fields("<f", 76))
    up = []
    for k in range(blocks):
        up.append((conv_record(t, t.take(48)), conv_record(t, t.take(48))))
    out_conv = conv_record(t, t.take(48))

    outputs = []
    for frame in frames:
        window, _ = in_state.step(frame.reshape(-1))
        x = window.reshape(streams, bands, -1)
        x = act(in_conv["act"], run_conv(in_conv, x, level))
        skips = []
        for st, depth, point, c, hh in down:
            window, skip = st.step(x.reshape(-1))
            skips.append(skip.reshape(c, hh, -1))
            x = window.reshape(c, hh, -1)
            x = act(depth["act"], run_conv(depth, x, level))
            x = act(point["act"], run_conv(point, x, level))
        if attention is not None:
            layer, qkv, proj, code, i8, s_qk, s_out = attention
            rows = run_linear(qkv, x[:, :, 0].T, level, x.shape[1], 1, False)
            mixed = layer.step_i8(rows, s_qk, s_out) if i8 else layer.step_f32(rows, level)
            projected = run_linear(proj, mixed, level, 1, mixed.shape[0], True).T[:, :, None]
            if i8:
                x = np.clip(x.astype(np.int32) + 2 * projected.astype(np.int32), 0, 255).astype(np.uint8)
            else:
                x = act(code, f32(x + projected))
        for k, (deconv, conv) in enumerate(up):
            x = act(deconv["act"], run_conv(deconv, x, level))
            x = np.concatenate([x, skips[blocks - 1 - k]], axis=0)
            x = act(conv["act"], run_conv(conv, x, level))
        x = act(out_conv["act"], run_conv(out_conv, x, level))
        outputs.append(f32(x))
    return np.stack(outputs)


def torch_conv(x, w, b, groups, stride):
    """PyTorch's conv2d of x [C, H, W] with w [O, C / groups, K, W] (padding
    K // 2 rows): its float32 result, its float64 result and the float64 sum
    of magnitudes, each [O, H'] (torch is imported here only)."""
    import torch
    torch.set_num_threads(1)
    pad = (w.shape[2] // 2, 0)

    def run(xs, ws, bs, dtype):
        t = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=dtype))
        y = torch.nn.functional.conv2d(t(xs)[None], t(ws), t(bs), stride=stride, padding=pad, groups=groups)
        return y[0, :, :, 0].numpy()

    return [run(x, w, b, np.float32), run(x, w, b, np.float64), run(np.abs(x), np.abs(w), np.abs(b), np.float64)]


# ---- request dispatch ---------------------------------------------------------------------------

def read_requests():
    raw = sys.stdin.buffer.read()
    at = 0
    while at < len(raw):
        newline = raw.index(b"\n", at)
        req = json.loads(raw[at:newline])
        at = newline + 1
        arrays = []
        for spec in req.get("arrays", []):
            dtype = np.dtype(DTYPES[spec["dtype"]])
            count = int(np.prod(spec["shape"])) if spec["shape"] else 1
            arrays.append(np.frombuffer(raw, dtype, count, at).reshape(spec["shape"]).copy())
            at += count * dtype.itemsize
        tail = raw[at:at + req.get("tail_bytes", 0)]
        at += len(tail)
        yield req, arrays, tail


def answer(req, a, tail):
    op = req["op"]
    level = req.get("level", "generic")
    out = []
    if op == "conv1x1_f32":
        out = [conv1x1_f32(a[0], a[1], a[2], level)]
    elif op == "upsample_f32":
        out = [upsample_f32(a[0], a[1], a[2], level)]
    elif op in ("conv1x1_u8", "upsample_u8"):
        acc = conv1x1_acc(a[0], a[1]) if op == "conv1x1_u8" else upsample_acc(a[0], a[1])
        out = [acc, requantize(acc, a[2], a[3], False), requantize(acc, a[2], a[3], True), dequantize(acc, a[2], a[3])]
    elif op == "dense_f32":
        out = [dense_f32(a[0], a[1], a[2])]
    elif op == "window_f32":
        if level == "generic":
            out = [dense_f32(a[0], a[1], a[2])]
        else:
            out = [window_lanes(a[0], a[1], a[2], 4 if level == "sse41" else 8, level == "avx2")]
        exact, magnitude = exact_window(a[0], a[1], a[2])
        out += [exact, magnitude]
    elif op == "window_u8":
        acc = window_acc(a[0], a[1], 0)
        out = [acc, requantize(acc, a[2], a[3], False), requantize(acc, a[2], a[3], True)]
    elif op == "q28_f32":
        out = [dense_f32(f32(a[0].astype(np.float32) * np.float32(2.0 ** -28)), a[1], a[2])]
    elif op == "quantizing_window":
        out = quantizing_window(a[0], a[1], a[2], a[3], a[4][0], req["zero_point"])
    elif op == "depthwise_f32":
        out = [depthwise_f32(a[0], a[1], a[2], req["stride"], level)]
    elif op == "depthwise_u8":
        acc = depthwise_acc(a[0], a[1], req["stride"])
        out = [acc, requantize(acc, a[2], a[3], False), requantize(acc, a[2], a[3], True)]
    elif op == "torch_conv":
        out = torch_conv(a[0], a[1], a[2], req["groups"], tuple(req["stride"]))
    elif op == "activation":
        out = [activation(a[0], req["code"], req["out_type"])]
    elif op == "add_f32":
        out = [f32(a[0] + a[1])]
    elif op == "add_u8s8":
        out = [np.clip(a[0].astype(np.int32) + 2 * a[1].astype(np.int32), 0, 255).astype(np.uint8)]
    elif op == "concat":
        out = [np.concatenate([a[0], a[1]], axis=0)]
    elif op == "state":
        frames = a[0]
        initial = a[1] if len(a) > 1 else None
        st = StateLayer(req["k"], req["d"], req["skip"], frames.shape[1], frames.dtype, initial)
        windows, skips = [], []
        for x in frames:
            w, s = st.step(x)
            windows.append(w)
            if s is not None:
                skips.append(s)
        out = [np.stack(windows)] + ([np.stack(skips)] if skips else [])
    elif op == "linear_f32":
        vector = linear_vector(level, a[0].shape[1], a[1].shape[0], req.get("a", 0), req.get("b", 0),
                               req.get("features_last", False))
        out = [linear_f32(a[0], a[1], a[2] if len(a) > 2 else None, level, vector)]
    elif op == "linear_i8":
        out = [linear_i8(a[0], a[1], a[2])]
    elif op == "attention":
        p, d, e = req["positions"], req["features"], req["frames"]
        i8 = a[0].dtype == np.int8
        layer = Attention(p, d, e, a[0].dtype, a[1] if len(a) > 1 else None, a[2] if len(a) > 2 else None,
                          req.get("fill", 0))
        steps = [layer.step_i8(x, req["s_qk"], req["s_out"]) if i8 else layer.step_f32(x, level) for x in a[0]]
        out = [np.stack(steps), layer.image()]
    elif op == "network":
        out = [run_network(tail, a[0], level)]
    else:
        raise SystemExit("unknown op " + op)
    for arr in out:
        sys.stdout.buffer.write(np.ascontiguousarray(arr).tobytes())


def main():
    for req, arrays, tail in read_requests():
        answer(req, arrays, tail)


if __name__ == "__main__":
    main()
