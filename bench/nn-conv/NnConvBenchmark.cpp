// One run of a convolution layer of the neural runtime, at the level its
// selector picks on this processor, next to the same convolution in oneDNN:
// the 5x5 depthwise stride-2 layer over a five-frame window (float with one
// output channel per input channel, 8-bit with five), the point-wise output
// layer of the shipped model (1 -> 4 channels over its 32 bands; float, and
// the same shape in 8 bits) and wider 1x1 64 -> 64 and (float) 128 -> 128
// layers over 64 positions. oneDNN runs one thread (set before its first primitive), picks
// its own layouts, and has its weights re-laid once before the timing, as
// ours are; our layer reads and writes the plain [C][H][W] tensors. Each
// iteration takes the next of a set of inputs, the same set on both sides.
// The peer is named after the instruction set oneDNN runs: bench/run runs
// this benchmark once as it is and once with ONEDNN_MAX_CPU_ISA=AVX2. Before
// the timing the peer's output (re-laid to [C][H][W]) is compared with ours
// over the same 16 inputs, and its row is labelled with the kernel oneDNN
// picked ("ref:" kernels are its reference fallbacks, not optimised code)
// and what the case mostly times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include "kiv/bench/Comparison.h"
#include "kiv/nn-runtime/CpuFeatures.h"
#include "kiv/nn-runtime/Kernels.h"

namespace {

using namespace Kiv::Nn;

struct Shape {
    const char* name;
    bool bytes;
    std::int32_t c, h, w, o, kernelH, strideH, groups;
    const char* note;  // what the row times, when it is not the layer's arithmetic
    int weightLimit = 128;  // 8-bit weights in [-limit, limit)
};

const Shape kShapes[] = {
    {"nn-conv/depthwise5x5-s2-32x64-float", false, 32, 64, 5, 32, 5, 2, 32, nullptr},
    {"nn-conv/depthwise5x5-s2-32x64-8bit", true, 32, 64, 5, 160, 5, 2, 32, nullptr},
    {"nn-conv/pointwise-shipped-1to4x32-float", false, 1, 32, 1, 4, 1, 1, 1,
     "128 multiply-adds: the row times oneDNN's per-call overhead"},
    {"nn-conv/pointwise-shipped-1to4x32-8bit", true, 1, 32, 1, 4, 1, 1, 1,
     "128 multiply-adds: the row times oneDNN's per-call overhead"},
    {"nn-conv/pointwise-64to64x64-float", false, 64, 64, 1, 64, 1, 1, 1, nullptr},
    {"nn-conv/pointwise-128to128x64-float", false, 128, 64, 1, 128, 1, 1, 1, nullptr},
    {"nn-conv/pointwise-64to64x64-8bit", true, 64, 64, 1, 64, 1, 1, 1, nullptr},
    // Without VNNI, oneDNN's 8-bit kernels add products in pairs into 16
    // bits, which saturate for full-range weights: with weights in
    // [-64, 64) no pair can, and both compute the same.
    {"nn-conv/pointwise-64to64x64-8bit-7bit-weights", true, 64, 64, 1, 64, 1, 1, 1, nullptr, 64},
};

constexpr int kInputs = 16;

// Inputs: activations as the layers before give them (float 0 ... 6 as after
// a clipped ReLU, bytes over their whole range), kInputs of them.
struct Data {
    std::vector<float> xf, wf, bias, scale;
    std::vector<std::uint8_t> xq;
    std::vector<std::int8_t> wq;
    std::size_t in = 0;
};

Data MakeData(const Shape& s) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    Data d;
    d.in = static_cast<std::size_t>(s.c) * s.h * s.w;
    const std::size_t weights = static_cast<std::size_t>(s.o) * (s.c / s.groups) * s.kernelH * s.w;
    for (std::size_t i = 0; i < d.in * kInputs; ++i) {
        d.xf.push_back(3.0f + 3.0f * unit(rng));
        d.xq.push_back(static_cast<std::uint8_t>(byte(rng)));
    }
    for (std::size_t i = 0; i < weights; ++i) {
        d.wf.push_back(unit(rng));
        d.wq.push_back(static_cast<std::int8_t>(byte(rng) % (2 * s.weightLimit) - s.weightLimit));
    }
    for (std::int32_t i = 0; i < s.o; ++i) {
        d.bias.push_back(unit(rng) * 20.0f);
        d.scale.push_back(0.001f + 0.0005f * unit(rng));
    }
    return d;
}

void Ours(auto& state, const Shape& s) {
    Data d = MakeData(s);
    BufferSlot inSlot{}, outSlot{}, scratchSlot{};
    ConvParams p{};
    p.inChannels = s.c;
    p.outChannels = s.o;
    p.kernelH = s.kernelH;
    p.kernelW = s.w;
    p.strideH = s.strideH;
    p.strideW = 1;
    p.padTop = p.padBottom = s.kernelH / 2;
    p.groups = s.groups;
    p.scratch = &scratchSlot;
    const std::int32_t in = s.bytes ? UInt8 : Float32;
    const TensorDesc input{{1, s.c, s.h, s.w}, in, 0, nullptr, Planned, &inSlot};
    TensorDesc output{{1, s.o, 0, 0}, in, 0, nullptr, Planned, &outSlot};
    p.weights = {{s.o, s.c / s.groups, s.kernelH, s.w}, s.bytes ? Int8 : Float32, 0, d.scale.data(), Fixed,
                 s.bytes ? static_cast<void*>(d.wq.data()) : static_cast<void*>(d.wf.data())};
    p.bias = {{1, s.o, 1, 1}, Float32, 0, nullptr, Fixed, d.bias.data()};
    CreateNodeFn create = nullptr;
    MemoryPlanner sizing{nullptr, 0, 0};
    if (ConvolutionShape(&p, &input, &output) != 0 ||
        SelectConvolutionKernel(&p, CpuFeaturesFromCpuid(ReadCpuid()), &create) != 0 ||
        create(nullptr, &p, &sizing) != 0) {
        state.SkipWithError("the runtime refused the layer");
        return;
    }
    std::vector<std::uint64_t> arena(static_cast<std::size_t>(sizing.nodeBytes) / 8 + 1);
    MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
    LayerNode* node = nullptr;
    create(&node, &p, &placing);
    const std::size_t bytes = s.bytes ? d.in : d.in * 4;
    std::vector<std::vector<std::uint64_t>> x(kInputs, std::vector<std::uint64_t>(bytes / 8 + 1));
    std::vector<std::uint64_t> y(static_cast<std::size_t>(outSlot.size) / 8 + 1),
        scratch(static_cast<std::size_t>(sizing.maxScratch) / 8 + 1);
    for (int k = 0; k < kInputs; ++k) {
        std::memcpy(x[k].data(), s.bytes ? static_cast<const void*>(d.xq.data() + k * d.in)
                                         : static_cast<const void*>(d.xf.data() + k * d.in), bytes);
    }
    outSlot.data = y.data();
    scratchSlot.data = scratch.data();
    int next = 0;
    for (auto _ : state) {
        inSlot.data = x[next].data();
        next = (next + 1) % kInputs;
        node->execute(node);
        if (s.bytes) {
            KivBench::Record(state, reinterpret_cast<const std::uint8_t*>(y.data()), static_cast<std::size_t>(outSlot.size));
        } else {
            KivBench::Record(state, reinterpret_cast<const float*>(y.data()), static_cast<std::size_t>(outSlot.size) / 4);
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    node->release(node);
    if (!s.bytes) KivBench::CheckFinite(state, reinterpret_cast<const float*>(y.data()), static_cast<std::size_t>(outSlot.size) / 4);
}

void OneDnn(auto& state, const Shape& s) {
    using namespace dnnl;
    using tag = memory::format_tag;
    using dt = memory::data_type;
    Data d = MakeData(s);
    engine eng(engine::kind::cpu, 0);
    stream strm(eng);
    const memory::dim outH = (s.h - 1) / s.strideH + 1;
    const memory::dims srcDims{1, s.c, s.h, s.w}, dstDims{1, s.o, outH, 1};
    const memory::dims weiDims = s.groups == 1 ? memory::dims{s.o, s.c, s.kernelH, s.w}
                                               : memory::dims{s.groups, s.o / s.groups, 1, s.kernelH, s.w};
    const dt act = s.bytes ? dt::u8 : dt::f32;
    const memory::desc srcAny(srcDims, act, tag::any), dstAny(dstDims, act, tag::any);
    const memory::desc weiAny(weiDims, s.bytes ? dt::s8 : dt::f32, tag::any);
    const memory::desc biasMd({s.o}, dt::f32, tag::x);
    const convolution_forward::desc desc(prop_kind::forward_inference, algorithm::convolution_direct, srcAny, weiAny,
                                         biasMd, dstAny, {s.strideH, 1}, {s.kernelH / 2, 0}, {s.kernelH / 2, 0});
    primitive_attr attr;
    std::vector<float> bias = d.bias;
    if (s.bytes) {
        // dst = m (acc + b'): the bias in accumulator units gives our m acc + b.
        attr.set_output_scales(2, d.scale);
        for (std::int32_t o = 0; o < s.o; ++o) bias[o] = d.bias[o] / d.scale[o];
    }
    const convolution_forward::primitive_desc pd(desc, attr, eng);
    std::string label = pd.impl_info_str();
    if (label.rfind("ref", 0) == 0) label += " (oneDNN's reference fallback)";
    if (s.note != nullptr) label += std::string(", ") + s.note;
    state.SetLabel(label);

    // Weights re-laid once into the primitive's layout; source and
    // destination in its layouts too (the layout change is left out).
    const tag plainWeights = s.groups == 1 ? tag::oihw : tag::goihw;
    memory plainWei({weiDims, s.bytes ? dt::s8 : dt::f32, plainWeights}, eng,
                    s.bytes ? static_cast<void*>(d.wq.data()) : static_cast<void*>(d.wf.data()));
    memory wei(pd.weights_desc(), eng);
    reorder(plainWei, wei).execute(strm, plainWei, wei);
    std::vector<memory> src;
    for (int k = 0; k < kInputs; ++k) {
        memory plainSrc({srcDims, act, tag::nchw}, eng,
                        s.bytes ? static_cast<void*>(d.xq.data() + k * d.in) : static_cast<void*>(d.xf.data() + k * d.in));
        src.emplace_back(pd.src_desc(), eng);
        reorder(plainSrc, src.back()).execute(strm, plainSrc, src.back());
    }
    memory biasMem(biasMd, eng, bias.data());
    memory dst(pd.dst_desc(), eng);
    strm.wait();
    const convolution_forward conv(pd);
    std::vector<std::unordered_map<int, memory>> args;
    for (int k = 0; k < kInputs; ++k) {
        args.push_back({{DNNL_ARG_SRC, src[k]}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_BIAS, biasMem}, {DNNL_ARG_DST, dst}});
    }
    int next = 0;
    // The output re-laid to [C][H][W] for the comparison (not in a timed run).
    memory plainDst({dstDims, act, tag::nchw}, eng);
    const std::size_t count = static_cast<std::size_t>(s.o * outH);
    for (auto _ : state) {
        conv.execute(strm, args[next]);
        next = (next + 1) % kInputs;
        strm.wait();
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(state)>, KivBench::CheckLoop>) {
            reorder(dst, plainDst).execute(strm, dst, plainDst);
            strm.wait();
            if (s.bytes) {
                KivBench::Record(state, static_cast<const std::uint8_t*>(plainDst.get_data_handle()), count);
            } else {
                KivBench::Record(state, static_cast<const float*>(plainDst.get_data_handle()), count);
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = omp_get_max_threads();
    if (!s.bytes) {
        const auto* out = static_cast<const float*>(dst.get_data_handle());
        KivBench::CheckFinite(state, out, dst.get_desc().get_size() / 4);
    }
}

// "onednn-avx2", "onednn-avx512", ... after the most capable instruction set
// oneDNN may use here (its label names the kernel it picked).
std::string PeerName() {
    const auto isa = dnnl::get_effective_cpu_isa();
    if (isa == dnnl::cpu_isa::sse41) return "onednn-sse41";
    if (isa == dnnl::cpu_isa::avx) return "onednn-avx";
    if (isa == dnnl::cpu_isa::avx2) return "onednn-avx2";
    if (isa == dnnl::cpu_isa::avx2_vnni) return "onednn-avx2-vnni";
    return "onednn-avx512";
}

}  // namespace

int main(int argc, char** argv) {
    // One thread for the peer, as our layers run on the caller's thread; the
    // OpenMP runtime read its environment when it was loaded, so set it here,
    // before the first primitive.
    omp_set_num_threads(1);
    const std::string peer = PeerName();
    for (const Shape& s : kShapes) {
        // Floats to 100 dB below ours; bytes to one step (rounding).
        const KivBench::Check check = s.bytes ? KivBench::Check{1.0, false, kInputs} : KivBench::Check{-100.0, true, kInputs};
        KivBench::RegisterPair(s.name, peer, check, [](auto& state, const Shape& shape) { Ours(state, shape); },
                               [](auto& state, const Shape& shape) { OneDnn(state, shape); }, s);
    }
    return KivBench::Main(argc, argv);
}
