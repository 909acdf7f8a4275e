// One frame of the default network model (one run per 1024-sample hop at
// 48 kHz) through the runtime's public interface, beside the same network in
// libtorch on one thread: the input history of the state layer, the window
// convolution, its sigmoid and the point-wise output convolution, with the
// model's own weights. Before timing, both give the same frames. The "ours"
// row also reports the frame's share of the hop's real time.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/nn-runtime/NeuralRuntime.h"

namespace {

// About 21.33 ms, the time one run has before the next hop is due.
constexpr double kHopSeconds = 1024.0 / 48000.0;

std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Copied byte by byte because an offset into the model need not be aligned for the type; the value
// is taken in the host's byte order.
std::int32_t I32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::int16_t I16(const std::uint8_t* p) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Each input holds streams * bands floats, all bands of one stream before the next, which is the
// order TorchNetwork::Run views them in.
struct Frames {
    std::int32_t streams, bands;
    std::vector<std::vector<float>> inputs;
};

// The fixed seed makes every call draw the same sequence, so both benchmarks time identical
// inputs, and the 16 frames of the agreement check are the first 16 of the 64 timed ones.
Frames MakeFrames(const std::vector<std::uint8_t>& plain, int count) {
    Frames f{plain[64], I32(plain.data() + 36), {}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-4.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        std::vector<float> x(static_cast<std::size_t>(f.streams) * f.bands);
        for (auto& v : x) v = d(rng);
        f.inputs.push_back(std::move(x));
    }
    return f;
}

// Holds all the memory the runtime is handed: block_ at creation, scratch_ and output_ at each
// run.
class Runtime {
public:
    explicit Runtime(const std::vector<std::uint8_t>& model) {
        const auto size = static_cast<std::uint32_t>(model.size());
        if (NeuralRuntimeGetMemorySizes(model.data(), size, 2, &instance_, &scratchBytes_, &in_, &out_) != 0) std::abort();
        // The sizes are in bytes and the division drops a remainder, so they have to be whole
        // multiples of 8 here and of 4 for the output. The 64-bit elements also give both blocks
        // 8-byte alignment.
        block_.resize(instance_ / 8);
        scratch_.resize(scratchBytes_ / 8);
        output_.resize(out_ / 4);
        if (NeuralRuntimeCreate(&handle_, block_.data(), instance_, nullptr, model.data(), size, 2) != 0) std::abort();
    }
    ~Runtime() { NeuralRuntimeRelease(handle_, nullptr); }
    // The returned reference is to output_, which the next call overwrites; copy it to keep a
    // frame.
    const std::vector<float>& Run(const std::vector<float>& x) {
        if (NeuralRuntimeRun(handle_, x.data(), output_.data(), scratch_.data()) != 0) std::abort();
        return output_;
    }

private:
    std::uint32_t instance_ = 0, scratchBytes_ = 0, in_ = 0, out_ = 0;
    std::vector<std::uint64_t> block_, scratch_;
    std::vector<float> output_;
    NeuralRuntimeHandle* handle_ = nullptr;
};

// The default model's network (a state layer, one window convolution with a
// sigmoid, the output convolution; no blocks) from its plain layer table.
class TorchNetwork {
public:
    explicit TorchNetwork(const std::vector<std::uint8_t>& plain, const Frames& frames) {
        // Run has a fixed sequence of two convolutions with a sigmoid between them, so a table
        // with any of these fields set stops here.
        if (I32(plain.data() + 68) != 0 || plain[66] != 0 || plain[80] != 0) std::abort();
        // Two 48-byte layer records follow each other, at bytes 96 and 144.
        const std::uint8_t* in = plain.data() + 96;
        const std::uint8_t* out = in + 48;
        // The kernel byte packs height in its low four bits and width in its high four: 0x53 is 3
        // high and 5 wide. The offset at r + 16 counts from the start of the model, not of the
        // record. from_blob only borrows the memory, so the clone lets the tensor outlive the
        // caller's bytes.
        const auto weights = [&](const std::uint8_t* r) {
            const std::int64_t co = I16(r + 10), ci = I16(r + 8), kh = r[4] & 15, kw = r[4] >> 4;
            const auto* w = reinterpret_cast<const float*>(plain.data() + I32(r + 16));
            return torch::from_blob(const_cast<float*>(w), {co, ci, kh, kw}).clone();
        };
        const auto bias = [&](const std::uint8_t* r) {
            const auto* b = reinterpret_cast<const float*>(plain.data() + I32(r + 24));
            return torch::from_blob(const_cast<float*>(b), {I16(r + 10)}).clone();
        };
        inWeights_ = weights(in);
        inBias_ = bias(in);
        // Half the kernel height on both sides keeps the number of bands for an odd height: 5
        // gives a padding of 2.
        inPad_ = (in[4] & 15) / 2;
        outWeights_ = weights(out);
        outBias_ = bias(out);
        window_ = in[0] & 15;
        // Time is the last axis and bands the one before it, so the kernel's height runs over
        // bands and its width over time. The history starts as silence in the sense of zeros.
        history_ = torch::zeros({1, frames.streams, frames.bands, window_});
        streams_ = frames.streams;
        bands_ = frames.bands;
    }
    // Each call advances the history by one frame, so the result depends on the frames given
    // before.
    std::vector<float> Run(const std::vector<float>& x) {
        torch::NoGradGuard noGrad;
        const auto frame = torch::from_blob(const_cast<float*>(x.data()), {1, streams_, bands_, 1});
        // Drops the oldest step and appends the new one: with a window of 5, steps 1 to 4 move to
        // 0 to 3 and the frame becomes step 4. Concatenation copies, so the borrowed x is not
        // needed after the call.
        history_ = torch::cat({history_.narrow(3, 1, window_ - 1), frame}, 3);
        auto y = torch::conv2d(history_, inWeights_, inBias_, 1, {inPad_, 0});
        y = torch::conv2d(torch::sigmoid(y), outWeights_, outBias_);
        const float* p = y.contiguous().data_ptr<float>();
        return std::vector<float>(p, p + y.numel());
    }

private:
    torch::Tensor inWeights_, inBias_, outWeights_, outBias_, history_;
    std::int64_t inPad_ = 0, window_ = 0, streams_ = 0, bands_ = 0;
};

void Ours(benchmark::State& state) {
    const auto model = ReadFile(KIV_DEFAULT_MODEL);
    const Frames frames = MakeFrames(ReadFile(KIV_DEFAULT_PLAIN_MODEL), 64);
    Runtime runtime(model);
    std::size_t i = 0;
    for (auto _ : state) {
        // After frame 63 the inputs start again at 0 while the runtime keeps its state.
        benchmark::DoNotOptimize(runtime.Run(frames.inputs[i++ % frames.inputs.size()]).data());
    }
    // The run's time over the hops it served: rates over the run's time, inverted.
    state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Inverted, the rate is elapsed time over audio time: 1000 runs in 0.05 s serve 21.33 s of
    // audio, a share of about 0.0023. A value above 1 would miss real time.
    state.counters["rt_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHopSeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string g_agreement;  // how the two compared before the timing

void Torch(benchmark::State& state) {
    const auto plain = ReadFile(KIV_DEFAULT_PLAIN_MODEL);
    const Frames frames = MakeFrames(plain, 64);
    TorchNetwork network(plain, frames);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(network.Run(frames.inputs[i++ % frames.inputs.size()]).data());
    // 1000 runs in 0.05 s give 0.001 / 0.05 = 0.02, which inverts to 50 microseconds a frame.
    state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Filled by SameNetwork, which main therefore calls before the benchmarks run.
    state.SetLabel(g_agreement);
}

// Both give the same frames (within float rounding) before anything is timed.
bool SameNetwork() {
    const auto plain = ReadFile(KIV_DEFAULT_PLAIN_MODEL);
    // The window length is read from four bits, so it is at most 15, and 16 frames are enough to
    // push out all the starting zeros.
    const Frames frames = MakeFrames(plain, 16);
    Runtime runtime(ReadFile(KIV_DEFAULT_MODEL));
    TorchNetwork network(plain, frames);
    double worst = 0.0;
    for (const auto& x : frames.inputs) {
        const auto ours = runtime.Run(x);
        const auto theirs = network.Run(x);
        if (ours.size() != theirs.size()) return false;
        for (std::size_t k = 0; k < ours.size(); ++k) worst = std::max(worst, std::fabs(double(ours[k]) - theirs[k]));
    }
    std::printf("largest difference from libtorch over %zu frames: %.3g\n", frames.inputs.size(), worst);
    char text[128];
    std::snprintf(text, sizeof(text), "agrees: largest difference %.3g over %zu frames (limit 1e-4)", worst,
                  frames.inputs.size());
    g_agreement = text;
    return worst < 1e-4;
}

}  // namespace

int main(int argc, char** argv) {
    torch::set_num_threads(1);
    // Leaving before anything is registered keeps timings of two different networks from being
    // reported side by side.
    if (!SameNetwork()) {
        std::fprintf(stderr, "libtorch computes another network\n");
        return 1;
    }
    KivBench::Register("nn-runtime/default-model-frame", "ours", Ours);
    KivBench::Register("nn-runtime/default-model-frame", "libtorch", Torch);
    return KivBench::Main(argc, argv);
}
