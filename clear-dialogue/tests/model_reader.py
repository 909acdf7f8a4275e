"""Independent reader of plain network model containers (test use only).

Reads the header, the front-end sections and the layer table in the network
builder's take order, follows the tensor shapes through every layer, checks
that each record fits what it receives and that every tensor lies inside the
body, and prints one line per value:

    field <name> <value>          header fields and descriptor values (floats as
                                  their 32-bit pattern in hex)
    section <name> <offset> <length> <md5>
    tensor <name> <offset> <bytes>
    digest <ok|bad>

Exits 1 with a message on the first thing that does not fit.
"""
import hashlib
import struct
import sys

import numpy as np

F32, I8, U8, Q28 = 0, 1, 2, 3
ELEMENT = {F32: 4, I8: 1, U8: 1, Q28: 4}
NO_ACT = 255


class ModelError(Exception):
    pass


def need(condition, message):
    if not condition:
        raise ModelError(message)


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


class Model:
    def __init__(self, data):
        self.data = data
        need(len(data) >= 112 and len(data) % 16 == 0, "length %d" % len(data))
        self.body = len(data) - 16
        self.fields = []
        self.sections = []
        self.tensors = []
        self.cursor = 96

    def u8(self, at):
        return self.data[at]

    def i8(self, at):
        return struct.unpack_from("<b", self.data, at)[0]

    def i16(self, at):
        return struct.unpack_from("<h", self.data, at)[0]

    def i32(self, at):
        return struct.unpack_from("<i", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def f32(self, at):
        return struct.unpack_from("<f", self.data, at)[0]

    def field(self, name, value, is_float=False):
        self.fields.append((name, "%08x" % f32_bits(value) if is_float else str(value)))

    def take(self, name, length):
        need(self.cursor + length <= self.body, "section %s runs past the body" % name)
        offset = self.cursor
        self.cursor += length
        chunk = self.data[offset:offset + length]
        self.sections.append((name, offset, length, hashlib.md5(chunk).hexdigest()))
        return offset

    def tensor(self, name, offset, nbytes, head_end):
        need(offset >= head_end and offset % 4 == 0, "tensor %s at %d" % (name, offset))
        need(offset + nbytes <= self.body, "tensor %s runs past the body" % name)
        self.tensors.append((name, offset, nbytes))


def read_header(m):
    d = m.data
    need(d[0] == 2 and d[2] == 4 and d[3] in (2, 3), "lead-in %s" % d[:4].hex())
    need(all(b == 0 for b in d[5:16]), "lead-in padding")
    h = {
        "kind": d[0], "version": d[2], "layout": d[3], "format": d[4],
        "fftSize": m.i32(16), "hopSize": m.i32(20), "windowOffset": m.i32(24),
        "historyFrames": m.i32(32), "bandCount": m.i32(36), "bandWeightsOffset": m.i32(40),
        "bandTableOffset": m.i32(44), "streamCount": m.i8(64), "threeChannels": d[65],
        "hasAttention": d[66], "blocks": m.i32(68), "hasBlockOffsetTable": d[80],
    }
    for name, value in h.items():
        m.field(name, value)
    for name, at in (("windowGain", 28), ("featureScale", 48), ("featureOffset", 52),
                     ("maskScale", 56), ("maskOffset", 60)):
        h[name] = m.f32(at)
        m.field(name, h[name], True)
    n, bins = h["fftSize"], h["fftSize"] // 2 + 1
    need(n >= 8 and n & (n - 1) == 0, "fftSize %d" % n)
    need(h["hopSize"] == 1024 and n >= 2 * h["hopSize"], "hop %d" % h["hopSize"])
    need(1 <= h["bandCount"] <= bins and 1 <= h["streamCount"] <= 5, "bands or streams")
    need(0 <= h["blocks"] <= 10, "blocks %d" % h["blocks"])

    table = np.frombuffer(d, dtype="<u4", count=2 * h["bandCount"], offset=h["bandTableOffset"])
    starts, counts = table[0::2].astype(np.int64), table[1::2].astype(np.int64)
    need(np.all(starts + counts <= bins), "band beyond the bins")
    weight_count = int(counts.sum())
    head = (8 * h["bandCount"] + h["bandTableOffset"] + 15) // 16 * 16
    need(head <= 20480 and head <= m.body, "head %d" % head)
    need(h["windowOffset"] + 4 * n <= head and h["bandWeightsOffset"] + 4 * weight_count <= head,
         "front-end sections outside the head")
    need(h["bandTableOffset"] % 16 == 0, "band table not on a 16-byte boundary")

    channels = 2 + (1 if h["threeChannels"] else 0)
    m.field("channelCount", channels)
    m.field("preFilter", 1 if (h["format"] & 0x18) == 0x10 else 0)
    m.field("sampleRate", 44100 if (h["format"] & 7) == 2 else 48000)
    m.field("bandWeightCount", weight_count)
    m.field("headBytes", head)
    m.sections.append(("window", h["windowOffset"], 4 * n,
                       hashlib.md5(d[h["windowOffset"]:h["windowOffset"] + 4 * n]).hexdigest()))
    m.sections.append(("bandWeights", h["bandWeightsOffset"], 4 * weight_count,
                       hashlib.md5(d[h["bandWeightsOffset"]:h["bandWeightsOffset"] + 4 * weight_count]).hexdigest()))
    m.sections.append(("bandTable", h["bandTableOffset"], 8 * h["bandCount"],
                       hashlib.md5(d[h["bandTableOffset"]:h["bandTableOffset"] + 8 * h["bandCount"]]).hexdigest()))
    h["head"] = head
    return h


class Tensor:
    def __init__(self, c, h, w, dtype):
        self.c, self.h, self.w, self.dtype = c, h, w, dtype

    def __repr__(self):
        return "[%d,%d,%d type %d]" % (self.c, self.h, self.w, self.dtype)


def conv_record(m, at):
    d = m.data
    return {
        "kernelLength": d[at] & 15, "skipMode": d[at] >> 4, "dilation": d[at + 1],
        "inType": d[at + 2] & 15, "weightType": d[at + 2] >> 4,
        "outType": d[at + 3] & 15, "transposed": d[at + 3] >> 4,
        "kh": d[at + 4] & 15, "kw": d[at + 4] >> 4, "sh": d[at + 5] & 15, "sw": d[at + 5] >> 4,
        "pt": d[at + 6] & 15, "pb": d[at + 6] >> 4, "pl": d[at + 7] & 15, "pr": d[at + 7] >> 4,
        "inC": m.i16(at + 8), "outC": m.i16(at + 10), "groups": m.i16(at + 12), "act": d[at + 14],
        "weights": m.i32(at + 16), "scales": m.i32(at + 20), "bias": m.i32(at + 24),
    }


def conv_kernel_fits(r, x):
    """The geometry the runtime's kernels accept, by shape."""
    kh, kw, t = r["kh"], r["kw"], (r["inType"], r["weightType"], r["outType"])
    all_float = t == (F32, F32, F32)
    if kh == 1 and kw == 1:
        return x.w == 1 and (all_float or t in ((U8, I8, U8), (U8, I8, F32)))
    if r["transposed"]:
        return kh == 2 and kw in (1, 2) and r["sh"] == 2 and r["sw"] == kw and x.w == 1 and \
            (all_float or t == (U8, I8, U8)) and r["pt"] + r["pb"] + r["pl"] + r["pr"] == 0
    same_rows = r["pt"] == r["pb"] == kh // 2 and r["pl"] == r["pr"] == 0 and kw == x.w
    if kh == 5 and kw == 2:
        return same_rows and r["sh"] == r["sw"] == 1 and (all_float or t == (U8, I8, U8))
    if kh == 5 and kw == 1:
        return same_rows and r["sh"] == r["sw"] == 1 and (all_float or t == (U8, I8, U8))
    if r["groups"] != 1:
        if t == (U8, I8, U8):
            return kh == 5 and kw == 5 and same_rows and r["sh"] == 2 and r["groups"] == r["inC"] \
                and r["outC"] == 5 * r["inC"]
        return all_float and same_rows and r["groups"] == r["inC"] and r["sh"] in (1, 2) and r["sw"] in (1, 2)
    if kh == 5 and kw == 5 and t == (F32, I8, U8):
        return same_rows and r["sh"] == r["sw"] == 1
    return all_float and same_rows and r["sh"] == r["sw"] == 1


def conv_layer(m, name, r, x, head):
    need(r["inC"] == x.c and r["inType"] == x.dtype, "%s input %r does not fit %r" % (name, x, r))
    need(r["groups"] >= 1 and r["inC"] % r["groups"] == 0, "%s groups" % name)
    need(conv_kernel_fits(r, x), "%s geometry %r on %r" % (name, r, x))
    if r["transposed"]:
        h = (x.h - 1) * r["sh"] - r["pb"] - r["pt"] + r["kh"]
        w = (x.w - 1) * r["sw"] - r["pr"] - r["pl"] + r["kw"]
    else:
        h = (x.h + r["pb"] + r["pt"] - r["kh"]) // r["sh"] + 1
        w = (x.w + r["pr"] + r["pl"] - r["kw"]) // r["sw"] + 1
    n_w = r["outC"] * (r["inC"] // r["groups"]) * r["kh"] * r["kw"]
    m.tensor(name + ".weights", r["weights"], n_w * ELEMENT[r["weightType"]], head)
    m.tensor(name + ".scales", r["scales"], 4 * r["outC"], head)
    m.tensor(name + ".bias", r["bias"], 4 * r["outC"], head)
    return Tensor(r["outC"], h, w, r["outType"])


def activation(r_act, y):
    if r_act == NO_ACT or y.dtype != F32:
        return y
    need(r_act in (0, 1), "activation code %d" % r_act)
    return y


def state_layer(m, name, r, x, slot, table, head):
    k, skip, dil = r["kernelLength"], r["skipMode"], r["dilation"]
    need(k in (3, 5, 7) and skip in (0, 1, 2) and dil >= 1, "%s state %d/%d/%d" % (name, k, skip, dil))
    if table is not None and table[slot] != 0:
        ring = (k - 1) * dil + 1
        m.tensor(name + ".initial", table[slot], ring * x.c * x.h * ELEMENT[x.dtype], head)
    return Tensor(x.c, x.h, k, r["inType"])


def read_network(m, h):
    head = h["head"]
    table = None
    if h["hasBlockOffsetTable"]:
        at = m.take("blockOffsets", 64)
        table = [m.i32(at + 4 * i) for i in range(16)]
    at = m.take("in", 48)
    r = conv_record(m, at)
    x = Tensor(r["inC"], h["bandCount"], 1, r["inType"])
    need(r["inC"] == h["streamCount"] and x.dtype in (F32, Q28), "network input")
    x = state_layer(m, "in_state", r, x, 0, table, head)
    x = activation(r["act"], conv_layer(m, "in_conv", r, x, head))
    skips = []
    for b in range(h["blocks"]):
        r = conv_record(m, m.take("down%d.depth" % b, 48))
        need(r["skipMode"] in (1, 2), "down_state %d without skip" % b)
        skips.append(Tensor(x.c, x.h, r["skipMode"], x.dtype))
        x = state_layer(m, "down%d.state" % b, r, x, 1 + b, table, head)
        x = activation(r["act"], conv_layer(m, "down%d.depth" % b, r, x, head))
        r = conv_record(m, m.take("down%d.point" % b, 48))
        x = activation(r["act"], conv_layer(m, "down%d.point" % b, r, x, head))
    if h["hasAttention"]:
        at = m.take("attention", 112)
        d = m.data
        in_type, flags = d[at] & 15, d[at + 1]
        positions, dim, frames = m.i16(at + 2), m.i16(at + 4), m.i16(at + 6)
        need(flags & 15 and flags >> 4, "attention without both linear layers")
        lq = m.take("attention.qkv", 48)
        need(m.i16(lq + 4) == x.c and d[lq] & 15 == x.dtype, "qkv input")
        need(m.i16(lq + 6) == 3 * dim and d[lq + 1] == in_type, "qkv output")
        need(positions == x.h and frames >= 1, "attention positions %d" % positions)
        need(d[at + 49] in (F32, I8) and (in_type, d[at + 49]) in ((F32, F32), (I8, I8)), "attention types")
        for name, lat in (("qkv", lq),):
            linear_tensors(m, "attention." + name, lat, head)
        lp = m.take("attention.proj", 48)
        need(m.i16(lp + 4) == dim and d[lp] & 15 == d[at + 49], "proj input")
        need(m.i16(lp + 6) == x.c, "proj output")
        linear_tensors(m, "attention.proj", lp, head)
        if table is not None:
            elements = frames * positions * dim * ELEMENT[in_type]
            m.tensor("attention.keys", table[11], elements, head)
            m.tensor("attention.values", table[12], elements, head)
        add_type, proj_type = d[at + 81], d[lp + 1]
        need((x.dtype, proj_type, add_type) in ((F32, F32, F32), (U8, I8, U8)), "attention add types")
        x = activation(d[at + 82], Tensor(x.c, x.h, x.w, add_type))
    for k in range(h["blocks"]):
        skip = skips[h["blocks"] - 1 - k]
        r = conv_record(m, m.take("up%d.deconv" % k, 48))
        x = activation(r["act"], conv_layer(m, "up%d.deconv" % k, r, x, head))
        need(x.h == skip.h and x.w == skip.w and x.dtype == skip.dtype, "up %d meets skip %r with %r" % (k, skip, x))
        x = Tensor(x.c + skip.c, x.h, x.w, x.dtype)
        r = conv_record(m, m.take("up%d.conv" % k, 48))
        x = activation(r["act"], conv_layer(m, "up%d.conv" % k, r, x, head))
    r = conv_record(m, m.take("out", 48))
    x = activation(r["act"], conv_layer(m, "out_conv", r, x, head))
    need((x.c, x.h, x.w, x.dtype) == (h["streamCount"], h["bandCount"], 1, F32), "network output %r" % x)


def linear_tensors(m, name, at, head):
    d = m.data
    in_f, out_f, wtype = m.i16(at + 4), m.i16(at + 6), d[at] >> 4
    m.tensor(name + ".weights", m.i32(at + 8), in_f * out_f * ELEMENT[wtype], head)
    if wtype == I8:
        m.tensor(name + ".scales", m.i32(at + 12), 4 * out_f, head)
    if m.i32(at + 16) != 0:
        m.tensor(name + ".bias", m.i32(at + 16), 4 * out_f, head)


def read_model(data):
    m = Model(data)
    h = read_header(m)
    need(h["windowOffset"] >= 96, "window inside the header")
    read_network(m, h)
    need(m.cursor <= min(h["windowOffset"], h["bandWeightsOffset"], h["bandTableOffset"]),
         "layer table overlaps the front-end data")
    ok = hashlib.md5(data[:m.body]).digest() == data[m.body:]
    return m, ok


def main():
    data = open(sys.argv[1], "rb").read()
    try:
        m, ok = read_model(data)
    except ModelError as e:
        print("model error: %s" % e, file=sys.stderr)
        return 1
    for name, value in m.fields:
        print("field", name, value)
    for name, offset, length, digest in m.sections:
        print("section", name, offset, length, digest)
    for name, offset, nbytes in m.tensors:
        print("tensor", name, offset, nbytes)
    print("digest", "ok" if ok else "bad")
    return 0


if __name__ == "__main__":
    sys.exit(main())
