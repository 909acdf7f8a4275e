// Writes the models the clear dialogue effect and its tests use, plain and
// enciphered with the build's model key:
//   kiv-model-generator <design> <seed> <plain-out> <enciphered-out> [size]
// Designs: unity (mask exactly 1), zero (mask 1e-4), gate (centre-panned
// content above wide content), random-float, random-8bit, default (the gate
// with the pre-filter on, padded to its embedded size).
// The same arguments always give the same bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>

#include "ModelWriter.h"

using namespace ModelGen;

namespace {

// Builds a ModelDesign in memory and writes it out in two forms. main picks a design function,
// which calls AddFrontEnd for the bands and window, fills a NetworkPlan and gives it to AddNetwork
// to append the layer records. AddFrontEnd must come first, because AddNetwork takes its starting
// height from the band list. One Random is passed along by reference, so adding, removing or
// reordering a draw can change the models made from a given seed. WriteModel then produces the
// bytes that are saved plain and through EncipherModel.
constexpr std::int32_t kBandCount = 32;
constexpr std::int8_t kStreams = 4;
// A multiple of 16, as EncipherModel demands: 194464 bytes are 12154 blocks.
constexpr std::uint32_t kEmbeddedModelBytes = 194464;

// Rectangular bands covering every bin once, widening towards high bins.
void AddFrontEnd(ModelDesign& d, Random* weightRandom) {
    // At least kBandCount bins are needed, or the subtraction that reserves bins for later bands
    // would wrap around.
    const std::uint32_t bins = d.fftSize / 2 + 1;
    std::uint32_t start = 0;
    for (std::int32_t k = 1; k <= kBandCount; ++k) {
        // Grows exponentially from just above 0 to 1 at the last band. With 513 bins, k = 1 gives
        // 0.66, rounded to 1, and k = 16 gives 41.7, rounded to 42.
        const double shape = (std::exp2(7.0 * k / kBandCount) - 1.0) / (std::exp2(7.0) - 1.0);
        std::uint32_t end = static_cast<std::uint32_t>(std::lround(bins * shape));
        // Keeps each band at least one bin wide. With 513 bins, k = 2 would end at bin 1, where
        // the first band already ended, so its end moves to 2.
        end = std::max(end, start + 1);
        // Leaves at least one bin for each band still to come.
        end = std::min(end, bins - static_cast<std::uint32_t>(kBandCount - k));
        if (k == kBandCount) end = bins;
        d.bands.push_back({start, end - start});
        for (std::uint32_t i = start; i < end; ++i) {
            d.bandWeights.push_back(weightRandom ? weightRandom->Uniform(0.5f, 1.5f) : 1.0f);
        }
        start = end;
    }
    // Square-root periodic Hann: analysis times synthesis overlap-adds to 1 at N/2 hops.
    d.window.resize(d.fftSize);
    // Dividing by fftSize and not by fftSize - 1 makes samples half a window apart the sine and
    // cosine of one angle, whose squares add to 1.
    for (std::uint32_t i = 0; i < d.fftSize; ++i) {
        d.window[i] = static_cast<float>(std::sin(std::numbers::pi * i / d.fftSize));
    }
}

// One plan feeds four records: the depthwise and pointwise convolutions going down, and the
// transposed and plain convolutions coming up. ConstantMask fills it by position, so the field
// order matters.
struct BlockPlan {
    std::uint8_t kernelLength, dilation, skipMode, depthKernelH, multiplier;
    std::int16_t pointOut, upOut, upConvOut;
};

// With no blocks and no attention the network is just an input and an output convolution, which is
// the form Gate uses.
struct NetworkPlan {
    bool eightBit = false;
    std::uint8_t inKernelLength = 5, inDilation = 1, inKernelH = 3;
    std::int16_t inOut = 4;
    std::uint8_t inActivation = kRelu6;
    Fill inFill;
    std::vector<BlockPlan> blocks;
    bool attention = false;
    std::int16_t featureDim = 4, windowFrames = 2;
    bool blockTable = false;
    std::uint8_t outActivation = kNoActivation;
    Fill outFill;
};

// In a stored skip, w holds the block's skipMode. In the running tensor it is 1, except between
// the two convolutions of an up step.
struct Shape {
    std::int32_t c, h, w;
    std::uint8_t type;
};

// Size of the frame history a dilated kernel spans. Kernel 3 with dilation 2 covers 5 frames, so 8
// channels by 16 bands of floats need 5 * 128 * 4 = 2560 bytes.
std::uint32_t RingBytes(std::uint8_t kernelLength, std::uint8_t dilation, const Shape& in) {
    const std::uint32_t ring = (kernelLength - 1u) * dilation + 1u;
    const std::uint32_t e = (in.type == Float32 || in.type == FixedQ28) ? 4 : 1;
    return ring * static_cast<std::uint32_t>(in.c * in.h) * e;
}

// Follows the builder's take order and shape rules, so that every record
// fits the tensor it receives.
void AddNetwork(ModelDesign& d, const NetworkPlan& p, Random& random) {
    const bool q = p.eightBit;
    const std::uint8_t act = q ? kNoActivation : kRelu6;
    d.blocks = static_cast<std::int32_t>(p.blocks.size());
    d.hasAttention = p.attention;
    d.hasBlockOffsetTable = p.blockTable;
    // cur is the shape the next record receives. A step that changes the shape has to update it,
    // since later records copy their input channels and type from it.
    Shape cur{d.streamCount, static_cast<std::int32_t>(d.bands.size()), 1, Float32};

    ConvRecord in;
    in.kernelLength = p.inKernelLength;
    in.dilation = p.inDilation;
    in.inType = Float32;
    in.weightType = q ? Int8 : Float32;
    // An eight-bit network is fed floats and carries UInt8 from here on; the output convolution
    // turns the result back into Float32.
    in.outType = q ? UInt8 : Float32;
    in.kernelH = p.inKernelH;
    in.kernelW = p.inKernelLength;
    in.padTop = in.padBottom = static_cast<std::uint8_t>(p.inKernelH / 2);
    in.inChannels = static_cast<std::int16_t>(cur.c);
    in.outChannels = p.inOut;
    in.activation = q ? kNoActivation : p.inActivation;
    in.inScale = q ? 4.0f / 127.0f : 1.0f;
    in.fill = p.inFill;
    if (p.blockTable) {
        in.stateSlot = 0;
        // Drawn only when the block table is on, so that flag also shifts the random choices that
        // follow. The size is either 0 or one full ring.
        in.initialStateBytes = random.Between(0, 1) ? RingBytes(p.inKernelLength, p.inDilation, cur) : 0;
        in.initialStateType = cur.type;
    }
    d.records.emplace_back(in);
    cur = {p.inOut, cur.h, 1, in.outType};

    std::vector<Shape> skips;
    for (std::size_t b = 0; b < p.blocks.size(); ++b) {
        const BlockPlan& bp = p.blocks[b];
        // The 32 bands can be halved five times; a sixth block would meet a height of 1 and throw.
        if (cur.h % 2 != 0) throw std::runtime_error("band count does not halve through every block");
        // Saved before the stride is applied, so the up path can join the block's input at its
        // full height.
        skips.push_back({cur.c, cur.h, bp.skipMode, cur.type});
        ConvRecord depth;
        depth.kernelLength = bp.kernelLength;
        depth.skipMode = bp.skipMode;
        depth.dilation = bp.dilation;
        depth.inType = cur.type;
        depth.weightType = q ? Int8 : Float32;
        depth.outType = cur.type;
        depth.kernelH = bp.depthKernelH;
        depth.kernelW = bp.kernelLength;
        depth.strideH = 2;
        // Half the odd kernel as padding makes the stride halve the height exactly: 32 bands with
        // kernel 5 give (32 + 4 - 5) / 2 + 1 = 16 in integer arithmetic.
        depth.padTop = depth.padBottom = static_cast<std::uint8_t>(bp.depthKernelH / 2);
        depth.inChannels = static_cast<std::int16_t>(cur.c);
        depth.outChannels = static_cast<std::int16_t>(cur.c * bp.multiplier);
        // One group per input channel, so each channel is filtered alone and yields multiplier
        // outputs.
        depth.groups = static_cast<std::int16_t>(cur.c);
        depth.activation = act;
        depth.outScale = 0.05f;
        if (p.blockTable) {
            depth.stateSlot = static_cast<std::int32_t>(1 + b);
            depth.initialStateBytes = random.Between(0, 1) ? RingBytes(bp.kernelLength, bp.dilation, cur) : 0;
            depth.initialStateType = cur.type;
        }
        d.records.emplace_back(depth);
        cur = {depth.outChannels, cur.h / 2, 1, cur.type};

        ConvRecord point;
        point.inType = point.outType = cur.type;
        point.weightType = q ? Int8 : Float32;
        point.inChannels = static_cast<std::int16_t>(cur.c);
        point.outChannels = bp.pointOut;
        point.activation = act;
        point.outScale = 0.05f;
        d.records.emplace_back(point);
        cur.c = bp.pointOut;
    }

    if (p.attention) {
        const std::int16_t channels = static_cast<std::int16_t>(cur.c);
        AttentionRecord a;
        a.inType = q ? Int8 : Float32;
        a.positions = static_cast<std::int16_t>(cur.h);
        a.featureDim = p.featureDim;
        a.windowFrames = p.windowFrames;
        a.scoreType = a.mixType = q ? Int8 : Float32;
        a.addType = cur.type;
        a.activation = q ? kNoActivation : kRelu6;
        if (q) {
            a.queryScale = a.keyScale = a.valueScale = 0.05f;
            a.scoreScale = 0.1f;
            a.mixScale = 0.05f;
            a.addScale = 0.05f;
            // The query scale times the key scale over the score scale, here 0.025. It has to
            // change together with those three.
            a.scoreMultiplier = 0.05f * 0.05f / 0.1f;
            a.mixMultiplier = 1.0f / 127.0f;
        }
        LinearRecord qkv;
        qkv.inType = cur.type;
        qkv.weightType = q ? Int8 : Float32;
        qkv.outType = q ? Int8 : Float32;
        qkv.inFeatures = channels;
        // Three sets of featureDim values come from one layer, so featureDim 8 gives 24. proj
        // leads back to the original channel count, which is why cur is not updated after
        // attention.
        qkv.outFeatures = static_cast<std::int16_t>(3 * p.featureDim);
        qkv.hasBias = random.Between(0, 1) == 1;
        qkv.outScale = q ? 0.05f : 1.0f;
        LinearRecord proj;
        proj.inType = proj.weightType = proj.outType = q ? Int8 : Float32;
        proj.inFeatures = p.featureDim;
        proj.outFeatures = channels;
        proj.hasBias = random.Between(0, 1) == 1;
        proj.outScale = q ? 0.05f : 1.0f;
        d.records.emplace_back(a);
        d.records.emplace_back(qkv);
        d.records.emplace_back(proj);
    }

    for (std::size_t k = 0; k < p.blocks.size(); ++k) {
        // The up step that meets block j's skip takes block j's plan.
        const std::size_t j = p.blocks.size() - 1 - k;
        const BlockPlan& bp = p.blocks[j];
        const Shape skip = skips[j];
        ConvRecord deconv;
        deconv.inType = deconv.outType = cur.type;
        deconv.weightType = q ? Int8 : Float32;
        deconv.transposed = 1;
        deconv.kernelH = 2;
        // Kernel and stride are both skip.w, so a tensor of width 1 grows to exactly the skip's
        // width. The height doubles in the same way, with 2 for both.
        deconv.kernelW = static_cast<std::uint8_t>(skip.w);
        deconv.strideH = 2;
        deconv.strideW = static_cast<std::uint8_t>(skip.w);
        deconv.inChannels = static_cast<std::int16_t>(cur.c);
        deconv.outChannels = bp.upOut;
        deconv.activation = act;
        deconv.outScale = 0.05f;
        d.records.emplace_back(deconv);
        cur = {bp.upOut, cur.h * 2, skip.w, cur.type};
        if (cur.h != skip.h || cur.type != skip.type) throw std::runtime_error("skip tensor does not meet the up path");

        ConvRecord conv;
        conv.inType = conv.outType = cur.type;
        conv.weightType = q ? Int8 : Float32;
        conv.kernelH = 5;
        conv.kernelW = static_cast<std::uint8_t>(skip.w);
        conv.padTop = conv.padBottom = 2;
        // The skip's channels are joined to the upsampled ones: in ConstantMask the first up step
        // takes 8 + 8 = 16 channels and the second 6 + 6 = 12. The kernel is as wide as the skip,
        // which brings the width back to 1.
        conv.inChannels = static_cast<std::int16_t>(cur.c + skip.c);
        conv.outChannels = bp.upConvOut;
        conv.activation = act;
        conv.outScale = 0.05f;
        d.records.emplace_back(conv);
        cur = {bp.upConvOut, cur.h, 1, cur.type};
    }

    ConvRecord out;
    out.inType = cur.type;
    out.weightType = q ? Int8 : Float32;
    out.outType = Float32;
    out.inChannels = static_cast<std::int16_t>(cur.c);
    out.outChannels = d.streamCount;
    out.activation = p.outActivation;
    out.fill = p.outFill;
    d.records.emplace_back(out);
}

Fill Constant(std::size_t weights, float weight, std::size_t bias, float biasValue) {
    Fill f;
    f.kind = Fill::Explicit;
    f.weights.assign(weights, weight);
    f.bias.assign(bias, biasValue);
    return f;
}

// Every layer kind with random interior weights; the output layer is zero
// with a constant bias, so the mask is 10^bias whatever the input.
ModelDesign ConstantMask(float logMask, Random& random) {
    ModelDesign d;
    AddFrontEnd(d, nullptr);
    NetworkPlan p;
    p.inKernelLength = 5;
    p.inKernelH = 3;
    p.inOut = 6;
    p.blocks = {{5, 1, 2, 5, 1, 8, 6, 6}, {3, 2, 1, 3, 2, 12, 8, 8}};
    p.attention = true;
    p.featureDim = 8;
    p.windowFrames = 4;
    p.blockTable = true;
    // The last up step hands over 6 channels, the upConvOut of the first block, to 4 streams,
    // hence 6 * 4 weights. Changing that plan value means changing this count. A logMask of -4
    // gives a mask of 0.0001.
    p.outFill = Constant(6u * 4u, 0.0f, 4, logMask);
    AddNetwork(d, p, random);
    return d;
}

// h = sigmoid(8 (log mid - log side) - 4) from the newest frame; every
// stream's log mask is 2 h - 2, so centre-panned bands pass near 0 dB and
// bands whose mid and side are alike are lowered by about 40 dB.
ModelDesign Gate(Random& random) {
    ModelDesign d;
    AddFrontEnd(d, nullptr);
    NetworkPlan p;
    p.inKernelLength = 3;
    p.inKernelH = 1;
    p.inOut = 1;
    p.inActivation = kSigmoid;
    // The 12 weights lie stream by stream with three frames each, so the two set below are indexes
    // 8 and 11; the older frames stay at zero.
    p.inFill = Constant(4u * 3u, 0.0f, 1, -4.0f);
    p.inFill.weights[2 * 3 + 2] = 8.0f;   // mid stream, newest frame
    p.inFill.weights[3 * 3 + 2] = -8.0f;  // side stream, newest frame
    // A log difference of 1 gives h = 0.982 and a log mask of -0.036, or -0.7 dB; a difference of
    // 0 gives h = 0.018 and -1.964, or -39 dB.
    p.outFill = Constant(4, 2.0f, 4, -2.0f);
    // With the block table and attention both off, AddNetwork draws nothing from random here.
    AddNetwork(d, p, random);
    return d;
}

ModelDesign RandomNetwork(bool eightBit, std::uint64_t seed, Random& random) {
    ModelDesign d;
    AddFrontEnd(d, &random);
    d.featureScale = random.Uniform(0.5f, 1.5f);
    d.featureOffset = random.Uniform(-0.5f, 0.5f);
    d.maskScale = random.Uniform(0.5f, 1.0f);
    d.maskOffset = random.Uniform(-0.5f, 0.0f);
    NetworkPlan p;
    p.eightBit = eightBit;
    const auto pick = [&](std::initializer_list<std::uint8_t> values) {
        // The list must not be empty. Several eight-bit choices below bypass pick, so one seed
        // leads the float and eight-bit kinds to different later draws.
        return *(values.begin() + random.Between(0, static_cast<std::int32_t>(values.size()) - 1));
    };
    p.inKernelLength = eightBit ? 5 : pick({3, 5, 7});
    p.inDilation = static_cast<std::uint8_t>(random.Between(1, 3));
    p.inKernelH = eightBit ? 5 : pick({1, 3, 5});
    p.inOut = static_cast<std::int16_t>(random.Between(2, 6));
    p.inActivation = pick({kRelu6, kSigmoid});
    const std::int32_t blocks = random.Between(1, 3);
    for (std::int32_t b = 0; b < blocks; ++b) {
        // BlockPlan has no default values, so each field has to be set in this loop.
        BlockPlan bp;
        bp.kernelLength = eightBit ? 5 : pick({3, 5, 7});
        bp.dilation = static_cast<std::uint8_t>(random.Between(1, 3));
        // Alternates between 1 and 2 from block to block, with the seed choosing the start: seed 7
        // gives 2, 1, 2.
        bp.skipMode = static_cast<std::uint8_t>(1 + (static_cast<std::uint64_t>(b) + seed) % 2);
        bp.depthKernelH = eightBit ? 5 : pick({3, 5});
        bp.multiplier = eightBit ? 5 : pick({1, 2});
        bp.pointOut = static_cast<std::int16_t>(random.Between(2, 8));
        bp.upOut = static_cast<std::int16_t>(random.Between(2, 8));
        bp.upConvOut = static_cast<std::int16_t>(random.Between(2, 8));
        p.blocks.push_back(bp);
    }
    // Taken from the seed and not drawn, so seeds 3 and 6 go without attention while 4 and 5 have
    // it.
    p.attention = seed % 3 != 0;
    p.featureDim = static_cast<std::int16_t>(random.Between(2, 8));
    p.windowFrames = static_cast<std::int16_t>(random.Between(1, 4));
    p.blockTable = random.Between(0, 1) == 1;
    p.outActivation = pick({kNoActivation, kSigmoid});
    AddNetwork(d, p, random);
    return d;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s <design> <seed> <plain-out> <enciphered-out> [size]\n", argv[0]);
        return 2;
    }
    try {
        const std::string design = argv[1];
        const std::uint64_t seed = std::stoull(argv[2]);
        // 0 stands for no size given. Only the default design replaces it, so a size on the
        // command line takes precedence there too.
        std::uint32_t size = argc == 6 ? static_cast<std::uint32_t>(std::stoul(argv[5])) : 0;
        Random random(seed);
        ModelDesign d;
        if (design == "unity") {
            d = ConstantMask(0.0f, random);
        } else if (design == "zero") {
            d = ConstantMask(-4.0f, random);
        } else if (design == "gate") {
            d = Gate(random);
        } else if (design == "default") {
            d = Gate(random);
            d.format = 0x10;  // analysis pre-filter on
            if (size == 0) size = kEmbeddedModelBytes;
        } else if (design == "random-float" || design == "random-8bit") {
            d = RandomNetwork(design == "random-8bit", seed, random);
        } else {
            std::fprintf(stderr, "unknown design %s\n", design.c_str());
            return 2;
        }
        const auto plain = WriteModel(d, seed ^ 0x5DEECE66Dull, size);
        WriteFile(argv[3], plain);
        // Enciphers the same bytes as the plain file. If this step throws, the plain file has
        // already been written and stays.
        WriteFile(argv[4], EncipherModel(plain, BuiltInModelKey()));
    } catch (const std::exception& e) {
        // A seed that is not a number, a plan whose shapes do not fit or a failed write ends here
        // with 1, while a wrong argument count or an unknown design returns 2.
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
