// The clear dialogue enhancer with the shipped model, fed the way a host
// feeds it: 48 kHz stereo in 256-frame calls, gathered into 1024-frame
// frames. Three calls only copy; the fourth completes a frame and runs the
// whole frame step, so it is the worst call. Each iteration is that call,
// on fresh noise-and-tone input; rt_share is its time over the 256 frames
// of real time it must keep up with; worst_rt_share is the slowest such call
// of a repetition in the thread's CPU time (time the thread waited for the
// processor is not counted). Ours alone: there is no peer to compare with.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/clear-dialogue/ClearDialogueEnhancer.h"

namespace {

constexpr int kBlock = 256;
constexpr int kFrame = kEnhancerFrames;
constexpr double kBlockSeconds = kBlock / 48000.0;

std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Host {
public:
    Host() : model_(ReadFile(KIV_DEFAULT_MODEL)) {
        const EnhancerCreateConfig config{model_.data(), static_cast<std::int32_t>(model_.size()), 0, 0, 1};
        std::uint32_t persistent = 0, scratch = 0;
        if (ClearDialogueEnhancerGetMemorySizes(&config, &persistent, &scratch) != 0) return;
        memory_.assign(persistent / 8 + 1, 0);
        scratch_.assign(scratch / 8 + 1, 0);
        if (ClearDialogueEnhancerCreate(&handle_, memory_.data(), persistent, nullptr, &config) != 0) handle_ = nullptr;
        // Ten seconds of input per channel, different noise and tone per channel.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
        for (int c = 0; c < 2; ++c) {
            signal_[c].resize(480000);
            for (std::size_t i = 0; i < signal_[c].size(); ++i) {
                signal_[c][i] = noise(rng) + 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi *
                                                                                 (300.0 + 500 * c) * i / 48000));
            }
            in_[c].resize(kFrame);
            out_[c].resize(kFrame);
        }
    }
    ~Host() {
        if (handle_ != nullptr) ClearDialogueEnhancerRelease(handle_, nullptr);
    }
    bool ok() const { return handle_ != nullptr; }

    // One host call of 256 frames, in place; true when it ran a frame.
    bool Call(float* const* block) {
        for (int c = 0; c < 2; ++c) {
            std::memcpy(in_[c].data() + fill_, block[c], kBlock * sizeof(float));
            std::memcpy(block[c], out_[c].data() + fill_, kBlock * sizeof(float));
        }
        fill_ += kBlock;
        if (fill_ < kFrame) return false;
        fill_ = 0;
        const float* ip[2] = {in_[0].data(), in_[1].data()};
        float* op[2] = {out_[0].data(), out_[1].data()};
        ClearDialogueEnhancerProcess(handle_, ip, op, kFrame, scratch_.data());
        return true;
    }
    // The next 256 frames of the input into block.
    void Next(float* const* block) {
        for (int c = 0; c < 2; ++c) std::memcpy(block[c], signal_[c].data() + at_, kBlock * sizeof(float));
        at_ = (at_ + kBlock) % signal_[0].size();
    }

private:
    std::vector<std::uint8_t> model_;
    std::vector<std::uint64_t> memory_, scratch_;
    ClearDialogueEnhancer* handle_ = nullptr;
    std::vector<float> signal_[2], in_[2], out_[2];
    int fill_ = 0;
    std::size_t at_ = 0;
};

void Ours(benchmark::State& state) {
    Host host;
    if (!host.ok()) {
        state.SkipWithError("enhancer not created");
        return;
    }
    std::vector<float> a(kBlock), b(kBlock);
    float* block[2] = {a.data(), b.data()};
    // The first frames touch fresh pages and caches: warm up before timing.
    for (int k = 0; k < 64; ++k) {
        host.Next(block);
        host.Call(block);
    }
    double worst = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 3; ++k) {
            host.Next(block);
            host.Call(block);
        }
        host.Next(block);
        state.ResumeTiming();
        const double start = KivBench::ThreadSeconds();
        benchmark::DoNotOptimize(host.Call(block));
        const double seconds = KivBench::ThreadSeconds() - start;
        worst = std::max(worst, seconds);
        benchmark::ClobberMemory();
    }
    state.counters["call_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["worst_rt_share"] = worst / kBlockSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    KivBench::Register("clear-dialogue/48k-stereo-frame-completing-256-call", "ours", Ours);
    return KivBench::Main(argc, argv);
}
