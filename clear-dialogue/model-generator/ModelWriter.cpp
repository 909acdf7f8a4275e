/*
 * Turns a ModelDesign into one contiguous byte image, with tensors filled from a seeded generator
 * or copied from the design. WriteModel fixes the offsets of the layer table, window and band data
 * first, then walks the records in order; each record writer appends tensors to a shared
 * TensorArea and stores the offsets it gets back in its slice of the table. One Random feeds all
 * the draws, so changing the order of records or draws changes the bytes a seed yields. The parts
 * are then copied behind the header, and an MD5 of all that precedes it closes the image.
 */
#include "ModelWriter.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ModelGen {

std::uint64_t Random::Next() {
    // The increment is odd, so the state passes through all 2^64 values before it repeats; the
    // lines below only mix a copy of it.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Reduces a 64-bit draw modulo the span: Between(-127, 127) has span 255, remainders 0 to 254,
// results -127 to 127. It needs low <= high and a span that fits in int32, since the subtraction
// is done in 32 bits.
std::int32_t Random::Between(std::int32_t low, std::int32_t high) {
    const auto span = static_cast<std::uint64_t>(high - low + 1);
    return low + static_cast<std::int32_t>(Next() % span);
}

float Random::Uniform(float low, float high) {
    // Keeps the top 53 bits and divides by 2^53, which a double holds exactly, so unit lies in [0,
    // 1). The narrowing to float below can still round a result up to high itself.
    const double unit = static_cast<double>(Next() >> 11) / 9007199254740992.0;
    return static_cast<float>(low + (high - low) * unit);
}

namespace {

constexpr std::uint32_t kHeaderBytes = 96;
// Room for the sixteen int32 entries of blockTable in WriteModel.
constexpr std::uint32_t kBlockTableBytes = 64;
constexpr std::uint32_t kFrontEndHeadCap = 20480;

std::uint32_t Align16(std::uint64_t v) {
    // 0xFFFFFFF0 is the largest multiple of 16 that fits in 32 bits, so a larger value could not
    // be rounded up without wrapping. Otherwise 97 becomes 112 and 96 stays 96.
    if (v > 0xFFFFFFF0ull) throw std::runtime_error("model too large");
    return static_cast<std::uint32_t>((v + 15) / 16 * 16);
}

// Zero-filled buffer of fixed size. Fields that the writers skip therefore read as zero, and a
// write beyond the end throws instead of growing the buffer.
class Bytes {
public:
    explicit Bytes(std::size_t size = 0) : data_(size, 0) {}
    std::vector<std::uint8_t>& Data() { return data_; }
    void U8(std::size_t at, std::uint8_t v) { data_.at(at) = v; }
    void I16(std::size_t at, std::int16_t v) { Raw(at, &v, 2); }
    void I32(std::size_t at, std::int32_t v) { Raw(at, &v, 4); }
    void F32(std::size_t at, float v) { Raw(at, &v, 4); }
    void Raw(std::size_t at, const void* v, std::size_t n) {
        if (at + n > data_.size()) throw std::runtime_error("write past record");
        if (n != 0) std::memcpy(data_.data() + at, v, n);  // little-endian host
    }

private:
    std::vector<std::uint8_t> data_;
};

// Packs two 4-bit fields into a byte, the first in the low half: Nibbles(3, 1) gives 0x13. Kernel
// sizes, strides and pads go through here, so 15 is their limit.
std::uint8_t Nibbles(std::uint8_t low, std::uint8_t high) {
    if (low > 15 || high > 15) throw std::runtime_error("nibble field out of range");
    return static_cast<std::uint8_t>(low | (high << 4));
}

std::uint32_t ElementBytes(std::uint8_t type) { return (type == Float32 || type == FixedQ28) ? 4 : 1; }

// WriteModel uses this both to size the table and to step through it, so each size must cover the
// last field its writer stores: attention ends at byte 108, convolution at 44, linear at 36.
std::uint32_t RecordBytes(const LayerRecord& r) { return std::holds_alternative<AttentionRecord>(r) ? 112 : 48; }

// The tensor area behind the front-end data; offsets are absolute.
class TensorArea {
public:
    TensorArea(std::uint32_t base, Random& random) : base_(base), random_(random) {}

    std::int32_t Floats(const std::vector<float>& values) { return Add(values.data(), values.size() * 4); }
    std::int32_t Add(const void* data, std::size_t bytes) {
        // Each tensor starts on a multiple of 16 within the area, and the base passed by
        // WriteModel is one too, so the absolute offsets are aligned as well. With base 4096 and
        // 20 bytes stored, the next tensor lands at 32 and 4128 is returned.
        const std::size_t at = (bytes_.size() + 15) / 16 * 16;
        bytes_.resize(at + bytes, 0);
        if (bytes != 0) std::memcpy(bytes_.data() + at, data, bytes);
        return static_cast<std::int32_t>(base_ + at);
    }
    // Random values of one element type.
    std::int32_t RandomElements(std::uint8_t type, std::size_t count, float floatRange) {
        if (type == Float32) {
            std::vector<float> v(count);
            for (auto& x : v) x = random_.Uniform(-floatRange, floatRange);
            return Floats(v);
        }
        if (type == FixedQ28) {
            std::vector<std::int32_t> v(count);
            // The integer types ignore floatRange; here the span is plus or minus 1.0 with 28
            // fractional bits.
            for (auto& x : v) x = random_.Between(-(1 << 28), 1 << 28);
            return Add(v.data(), v.size() * 4);
        }
        std::vector<std::uint8_t> v(count);
        for (auto& x : v) {
            // Int8 leaves out -128 to keep the range symmetric. The casts keep the two's
            // complement pattern, so -1 is stored as 0xFF.
            x = type == Int8 ? static_cast<std::uint8_t>(static_cast<std::int8_t>(random_.Between(-127, 127)))
                             : static_cast<std::uint8_t>(random_.Between(0, 255));
        }
        return Add(v.data(), v.size());
    }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::uint32_t base_;
    Random& random_;
    std::vector<std::uint8_t> bytes_;
};

// Per-output-channel multipliers: 1 for float weights; for 8-bit weights they
// map the accumulator of fanIn products into the output's range.
std::vector<float> ChannelScales(Random& random, std::uint8_t weightType, std::uint8_t outType, std::int32_t count,
                                 std::int32_t fanIn) {
    std::vector<float> scales(static_cast<std::size_t>(count), 1.0f);
    // Returning before the loop also means that no random values are drawn for other weight types.
    if (weightType != Int8) return scales;
    const float target = outType == Float32 ? 1.0f : 64.0f;
    for (auto& s : scales) {
        // The divisor grows with the square root of fanIn, as the spread of a sum of independent
        // random terms does. With fanIn 16 and a UInt8 output, 64 / (4 * 127 * 64) is about 0.0079
        // before the random factor.
        s = target / (std::sqrt(static_cast<float>(fanIn)) * 127.0f * 64.0f) * random.Uniform(0.5f, 1.5f);
    }
    return scales;
}

// Appends weights, bias, scales and then the optional initial state, and records their offsets in
// the 48 bytes at the given position. The random draws follow that same order.
void WriteConv(Bytes& table, std::size_t at, const ConvRecord& c, TensorArea& area, Random& random,
               std::int32_t* blockTable) {
    if (c.groups < 1 || c.inChannels < 1 || c.outChannels < 1 || c.inChannels % c.groups != 0) {
        throw std::runtime_error("convolution channels do not fit their groups");
    }
    // Each output channel sees one group of inputs: 32 channels in 4 groups with a 3 by 3 kernel
    // give 8 * 9 = 72 weights, so 64 outputs need 4608.
    const std::int32_t fanIn = c.inChannels / c.groups * c.kernelH * c.kernelW;
    const std::size_t weightCount = static_cast<std::size_t>(c.outChannels) * static_cast<std::size_t>(fanIn);
    std::int32_t weights, bias;
    if (c.fill.kind == Fill::Explicit) {
        if (c.fill.weights.size() != weightCount || c.fill.bias.size() != static_cast<std::size_t>(c.outChannels) ||
            c.weightType != Float32) {
            throw std::runtime_error("explicit fill does not match the layer");
        }
        weights = area.Floats(c.fill.weights);
        bias = area.Floats(c.fill.bias);
    } else {
        weights = area.RandomElements(c.weightType, weightCount, 1.0f / std::sqrt(static_cast<float>(fanIn)));
        std::vector<float> b(static_cast<std::size_t>(c.outChannels));
        // The bias is stored as floats whatever the weight type. For UInt8 outputs it reaches up
        // to 64, the same magnitude that ChannelScales aims at.
        for (auto& x : b) x = c.outType == UInt8 ? random.Uniform(0.0f, 64.0f) : random.Uniform(-0.1f, 0.1f);
        bias = area.Floats(b);
    }
    const std::int32_t scales = area.Floats(ChannelScales(random, c.weightType, c.outType, c.outChannels, fanIn));
    // stateSlot indexes the sixteen-entry block table, so it must stay below 16. Slots 11 and 12
    // are also written by WriteAttention when the design has a block table.
    if (c.stateSlot >= 0 && c.initialStateBytes != 0) {
        blockTable[c.stateSlot] = area.RandomElements(
            c.initialStateType, c.initialStateBytes / ElementBytes(c.initialStateType), 1.0f);
    }
    table.U8(at + 0, Nibbles(c.kernelLength, c.skipMode));
    table.U8(at + 1, c.dilation);
    table.U8(at + 2, Nibbles(c.inType, c.weightType));
    table.U8(at + 3, Nibbles(c.outType, c.transposed));
    table.U8(at + 4, Nibbles(c.kernelH, c.kernelW));
    table.U8(at + 5, Nibbles(c.strideH, c.strideW));
    table.U8(at + 6, Nibbles(c.padTop, c.padBottom));
    table.U8(at + 7, Nibbles(c.padLeft, c.padRight));
    table.I16(at + 8, c.inChannels);
    table.I16(at + 10, c.outChannels);
    table.I16(at + 12, c.groups);
    table.U8(at + 14, c.activation);
    table.I32(at + 16, weights);
    table.I32(at + 20, scales);
    table.I32(at + 24, bias);
    table.F32(at + 28, c.inScale);
    table.I32(at + 32, c.inZero);
    table.F32(at + 36, c.outScale);
    table.I32(at + 40, c.outZero);
}

void WriteLinear(Bytes& table, std::size_t at, const LinearRecord& l, TensorArea& area, Random& random) {
    const std::size_t count = static_cast<std::size_t>(l.outFeatures) * static_cast<std::size_t>(l.inFeatures);
    const std::int32_t weights =
        area.RandomElements(l.weightType, count, 1.0f / std::sqrt(static_cast<float>(l.inFeatures)));
    // Offset 0 lies inside the header and can't be a tensor, so it marks an absent one. Unlike
    // WriteConv, this stores no scales of 1 for weights that are not Int8; a missing bias is
    // marked the same way.
    std::int32_t scales = 0;
    if (l.weightType == Int8) {
        scales = area.Floats(ChannelScales(random, l.weightType, l.outType, l.outFeatures, l.inFeatures));
    }
    std::int32_t bias = 0;
    if (l.hasBias) {
        std::vector<float> b(static_cast<std::size_t>(l.outFeatures));
        for (auto& x : b) x = random.Uniform(-0.1f, 0.1f);
        bias = area.Floats(b);
    }
    table.U8(at + 0, Nibbles(l.inType, l.weightType));
    table.U8(at + 1, l.outType);
    table.I16(at + 4, l.inFeatures);
    table.I16(at + 6, l.outFeatures);
    table.I32(at + 8, weights);
    table.I32(at + 12, scales);
    table.I32(at + 16, bias);
    table.F32(at + 28, l.outScale);
    table.I32(at + 32, l.outZero);
}

// Adds no weights of its own. With a block table it draws two tensors of equal size and type, one
// value per frame, position and feature, and puts their offsets in slots 11 and 12.
void WriteAttention(Bytes& table, std::size_t at, const AttentionRecord& a, TensorArea& area,
                    std::int32_t* blockTable, bool hasTable) {
    if (hasTable) {
        const std::size_t count = static_cast<std::size_t>(a.windowFrames) * static_cast<std::size_t>(a.positions) *
                                  static_cast<std::size_t>(a.featureDim);
        blockTable[11] = area.RandomElements(a.inType, count, 1.0f);
        blockTable[12] = area.RandomElements(a.inType, count, 1.0f);
    }
    table.U8(at + 0, a.inType);
    table.U8(at + 1, 0x11);  // both linear layers follow
    table.I16(at + 2, a.positions);
    table.I16(at + 4, a.featureDim);
    table.I16(at + 6, a.windowFrames);
    table.U8(at + 17, a.scoreType);
    table.F32(at + 20, a.queryScale);
    table.I32(at + 24, a.queryZero);
    table.F32(at + 28, a.keyScale);
    table.I32(at + 32, a.keyZero);
    table.F32(at + 36, a.scoreScale);
    table.I32(at + 40, a.scoreZero);
    table.F32(at + 44, a.scoreMultiplier);
    table.U8(at + 49, a.mixType);
    table.F32(at + 60, a.valueScale);
    table.I32(at + 64, a.valueZero);
    table.F32(at + 68, a.mixScale);
    table.I32(at + 72, a.mixZero);
    table.F32(at + 76, a.mixMultiplier);
    table.U8(at + 81, a.addType);
    table.U8(at + 82, a.activation);
    table.F32(at + 100, a.addScale);
    table.I32(at + 104, a.addZero);
}

}  // namespace

std::vector<std::uint8_t> WriteModel(const ModelDesign& design, std::uint64_t seed, std::uint32_t paddedSize) {
    if (design.window.size() != design.fftSize) throw std::runtime_error("window length differs from fftSize");
    // Summed in 64 bits so that large bin counts can't wrap to a matching total.
    std::uint64_t covered = 0;
    for (const Band& b : design.bands) covered += b.binCount;
    if (covered != design.bandWeights.size()) throw std::runtime_error("band weights differ from the band table");

    std::uint32_t tableBytes = design.hasBlockOffsetTable ? kBlockTableBytes : 0;
    for (const auto& r : design.records) tableBytes += RecordBytes(r);
    // Each section starts at the aligned end of the one before. With a block table, one
    // convolution and a 2048-sample window, the window sits at 96 + 64 + 48 = 208 and the band
    // weights at 208 + 8192 = 8400.
    const std::uint32_t windowOffset = Align16(kHeaderBytes + tableBytes);
    const std::uint32_t weightsOffset = Align16(windowOffset + 4ull * design.window.size());
    const std::uint32_t bandTableOffset = Align16(weightsOffset + 4ull * design.bandWeights.size());
    const std::uint32_t headBytes = Align16(bandTableOffset + 8ull * design.bands.size());
    if (headBytes > kFrontEndHeadCap) throw std::runtime_error("front-end head exceeds its size cap");
    const std::uint32_t tensorBase = headBytes;

    Random random(seed);
    TensorArea area(tensorBase, random);
    Bytes table(tableBytes);
    std::int32_t blockTable[16] = {};
    std::size_t at = design.hasBlockOffsetTable ? kBlockTableBytes : 0;
    for (const auto& r : design.records) {
        if (const auto* c = std::get_if<ConvRecord>(&r)) {
            WriteConv(table, at, *c, area, random, blockTable);
        } else if (const auto* l = std::get_if<LinearRecord>(&r)) {
            WriteLinear(table, at, *l, area, random);
        } else {
            // The last branch covers the one remaining variant type. A new record type would need
            // its own branch here and its own size in RecordBytes.
            WriteAttention(table, at, std::get<AttentionRecord>(r), area, blockTable, design.hasBlockOffsetTable);
        }
        at += RecordBytes(r);
    }
    // Copied after the loop because the slots are filled while the records are visited; unfilled
    // slots stay 0.
    if (design.hasBlockOffsetTable) table.Raw(0, blockTable, sizeof blockTable);

    // The extra 16 bytes hold the digest. Tensors ending at 9060 round up to 9072, which makes the
    // minimum 9088.
    const std::uint32_t minimum = Align16(std::uint64_t{tensorBase} + area.Bytes().size()) + 16;
    const std::uint32_t total = paddedSize == 0 ? minimum : paddedSize;
    // Any padding lies between the tensors and the digest, and stays zero.
    if (total < minimum || total % 16 != 0) throw std::runtime_error("padded size too small or not a multiple of 16");

    Bytes model(total);
    model.U8(0, 2);  // kind
    model.U8(2, 4);  // version
    model.U8(3, 2);  // layout
    model.U8(4, design.format);
    model.I32(16, static_cast<std::int32_t>(design.fftSize));
    model.I32(20, static_cast<std::int32_t>(design.hopSize));
    model.I32(24, static_cast<std::int32_t>(windowOffset));
    model.F32(28, design.windowGain);
    model.I32(32, static_cast<std::int32_t>(design.historyFrames));
    model.I32(36, static_cast<std::int32_t>(design.bands.size()));
    model.I32(40, static_cast<std::int32_t>(weightsOffset));
    model.I32(44, static_cast<std::int32_t>(bandTableOffset));
    model.F32(48, design.featureScale);
    model.F32(52, design.featureOffset);
    model.F32(56, design.maskScale);
    model.F32(60, design.maskOffset);
    model.U8(64, static_cast<std::uint8_t>(design.streamCount));
    model.U8(65, design.threeChannels);
    model.U8(66, design.hasAttention ? 1 : 0);
    model.I32(68, design.blocks);
    model.U8(80, design.hasBlockOffsetTable ? 1 : 0);
    model.Raw(kHeaderBytes, table.Data().data(), tableBytes);
    model.Raw(windowOffset, design.window.data(), 4 * design.window.size());
    model.Raw(weightsOffset, design.bandWeights.data(), 4 * design.bandWeights.size());
    for (std::size_t k = 0; k < design.bands.size(); ++k) {
        model.I32(bandTableOffset + 8 * k, static_cast<std::int32_t>(design.bands[k].startBin));
        model.I32(bandTableOffset + 8 * k + 4, static_cast<std::int32_t>(design.bands[k].binCount));
    }
    if (!area.Bytes().empty()) model.Raw(tensorBase, area.Bytes().data(), area.Bytes().size());

    Md5State md5;
    Md5Init(&md5);
    // Must follow every other write, since the digest covers the header, all sections and the
    // padding, but not its own 16 bytes.
    Md5Update(&md5, model.Data().data(), total - 16);
    std::uint8_t digest[16];
    Md5Final(&md5, digest);
    model.Raw(total - 16, digest, 16);
    // Data() returns a reference, so without the move the whole image would be copied.
    return std::move(model.Data());
}

}  // namespace ModelGen
