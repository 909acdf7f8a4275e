// The convolution renderer beside zita-convolver on the built-in filter sets
// (1024 taps at 48 kHz; the stereo widener's sections of 1024 and 128 taps):
// the same filters, uniform partitions of one period, the period the
// processing object uses (256 frames) and the virtualiser's largest (1024). zita-convolver runs its single partition level in the
// calling thread (minpart = quantum), so both add no latency and both do the
// whole work inside the timed call; it runs with measured FFTW plans and its
// vector mode, its fastest settings here. Both run with denormals flushed.
//
// Every block is fresh music-like input, different per input, and the
// output is checked to be finite; before the timing zita's output is
// compared with ours over the same 32 blocks. zita's input buffers move
// from one period to the next: their pointers are taken anew every period. After the table: the worst single call of
// a filter-set swap: the renderer's load and the blocks right after it
// (which transform the new filter partitions) against the steady block, and
// zita's impdata_update of every filter.
#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], FreeDeleter>;

Bytes Aligned(uint64_t n) {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(32, (n + 31) / 32 * 32));
    std::memset(p, 0, (n + 31) / 32 * 32);
    return Bytes(p);
}

// A built-in set as a CHAN chunk, section `index` (0 or 1) the one that
// runs; `reverb` false clears its reverberator word so that only the
// convolution runs.
struct Chan {
    Chan(uint32_t set, bool reverb) : Chan(kivVirtualiserGetBuiltinFilterSet(set, nullptr), 1, reverb) {}
    Chan(const uint8_t* data, uint32_t index, bool reverb) : index(index) {
        uint32_t size = 0;
        std::memcpy(&size, data, 4);
        kivFilterSetRead(data, size, &view);
        bytes = Aligned(view.rchnBytes);
        kivFilterSetWriteChanAtSetRate(&view, bytes.get(), view.rchnBytes);
        section = bytes.get() + view.sectionOffset[index];
        if (!reverb) C::WriteU32(section + C::kSectionReverbPresent, 0);
        channels = view.channels;
        length = C::ReadU32(section + C::kSectionLength);
    }
    const float* filter(uint32_t i) const {
        return reinterpret_cast<const float*>(section + C::kSectionHeaderBytes) + uint64_t{i} * length;
    }
    uint32_t index;
    KivFilterSetView view{};
    Bytes bytes;
    uint8_t* section = nullptr;
    uint32_t channels = 0, length = 0;
};

// The stereo widener's set of `mode`.
const uint8_t* WidenerSet(uint32_t mode) { return kivStereoWidenerGetBuiltinFilterSet(mode, nullptr); }

std::vector<float> Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

struct Renderer {
    Renderer(const Chan& chan, uint32_t block) : config{48000, block}, b(block) {
        uint64_t size = 0;
        ConvolutionRendererGetFilterMemorySize(&config, chan.bytes.get(), &size);
        bytes = size;
        memory = Aligned(size);
        renderer = reinterpret_cast<ConvolutionRendererInst*>(memory.get());
        ok = ConvolutionRendererInit(renderer, &config, chan.bytes.get(), 0) == 0 &&
             ConvolutionRendererSelectSection(renderer, chan.index + 1) == 0;
        io = Aligned(uint64_t{chan.channels + 2} * block * 4);
        for (uint32_t i = 0; i < chan.channels; ++i) inputs.push_back(reinterpret_cast<float*>(io.get()) + i * block);
        outputs[0] = reinterpret_cast<float*>(io.get()) + chan.channels * block;
        outputs[1] = outputs[0] + block;
        const auto noise = Noise(uint64_t{chan.channels} * block, 5);
        for (uint32_t i = 0; i < chan.channels; ++i)
            std::memcpy(reinterpret_cast<float*>(io.get()) + i * block, &noise[i * block], block * 4);
    }
    int32_t Block() {
        return ConvolutionRendererProcessMultichannel(renderer, inputs.data(), static_cast<uint32_t>(inputs.size()),
                                                      outputs);
    }
    ConvolutionRendererConfig config;
    uint32_t b;
    uint64_t bytes = 0;
    Bytes memory, io;
    ConvolutionRendererInst* renderer = nullptr;
    std::vector<const float*> inputs;
    float* outputs[2];
    bool ok = false;
};

void Ours(auto& state, const uint8_t* set, uint32_t index, bool reverb, uint32_t block) {
    Kiv::Ox7u::ScopedSseControl mode;
    const Chan chan(set, index, reverb);
    Renderer r(chan, block);
    if (!r.ok) {
        state.SkipWithError("renderer refused the set");
        return;
    }
    for (int i = 0; i < 8; ++i) r.Block();  // past the load's partition ramp
    KivBench::Signal signal(chan.channels, 48000.0);
    std::vector<float*> in;
    for (const float* p : r.inputs) in.push_back(const_cast<float*>(p));
    KivBench::FiniteWatch finite;
    for (auto _ : state) {
        signal.Next(in.data(), block);
        r.Block();
        finite.Add(r.outputs[0], block);
        finite.Add(r.outputs[1], block);
        KivBench::Record(state, r.outputs[0], block);
        KivBench::Record(state, r.outputs[1], block);
        benchmark::ClobberMemory();
    }
    if (!finite.Check(state)) return;
    state.SetLabel(std::to_string(chan.channels) + " inputs");
}

struct Zita {
    Zita(const Chan& chan, uint32_t block) {
        conv.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
        ok = conv.configure(chan.channels, 2, chan.length, block, block, block, 0.0f) == 0;
        for (uint32_t i = 0; i < chan.channels && ok; ++i)
            for (uint32_t e = 0; e < 2; ++e)
                ok = conv.impdata_create(i, e, 1, const_cast<float*>(chan.filter(2 * i + e)), 0, chan.length) == 0;
        ok = ok && conv.start_process(0, 0) == 0;
        // The renderer's warm-up: eight periods of the same noise.
        const auto noise = Noise(uint64_t{chan.channels} * block, 5);
        for (int k = 0; k < 8 && ok; ++k) {
            for (uint32_t i = 0; i < chan.channels; ++i) std::memcpy(conv.inpdata(i), &noise[i * block], block * 4);
            conv.process(true);
        }
    }
    ~Zita() {
        conv.stop_process();
        conv.cleanup();
    }
    Convproc conv;
    bool ok = false;
};

void ZitaConvolver(auto& state, const uint8_t* set, uint32_t index, uint32_t block) {
    Kiv::Ox7u::ScopedSseControl mode;
    const Chan chan(set, index, false);
    Zita z(chan, block);
    if (!z.ok) {
        state.SkipWithError("zita-convolver refused the configuration");
        return;
    }
    KivBench::Signal signal(chan.channels, 48000.0);
    std::vector<float*> in(chan.channels);
    KivBench::FiniteWatch finite;
    for (auto _ : state) {
        for (uint32_t i = 0; i < chan.channels; ++i) in[i] = z.conv.inpdata(i);
        signal.Next(in.data(), block);
        z.conv.process(true);
        finite.Add(z.conv.outdata(0), block);
        finite.Add(z.conv.outdata(1), block);
        KivBench::Record(state, z.conv.outdata(0), block);
        KivBench::Record(state, z.conv.outdata(1), block);
        benchmark::ClobberMemory();
    }
    if (!finite.Check(state)) return;
    state.SetLabel(std::to_string(chan.channels) + " inputs");
}

// Worst single call of a set swap, in microseconds: the median over trials of
// each call's time.
using Clock = std::chrono::steady_clock;
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void PrintSwap(uint32_t block) {
    Kiv::Ox7u::ScopedSseControl mode;
    const Chan first(1, true), second(2, true);
    Renderer r(first, block);
    const uint32_t partitions = (first.length + block - 1) / block;
    constexpr int kTrials = 200;
    std::vector<double> load, ramp, steady, rampSum;
    for (int t = 0; t < kTrials; ++t) {
        ConvolutionRendererRelease(r.renderer);
        std::memset(r.memory.get(), 0, r.bytes);
        const Chan& next = t % 2 ? first : second;
        auto t0 = Clock::now();
        ConvolutionRendererInit(r.renderer, &r.config, next.bytes.get(), 0);
        auto t1 = Clock::now();
        load.push_back(Us(t1 - t0));
        double worst = 0, sum = 0;
        for (uint32_t p = 0; p < partitions; ++p) {
            t0 = Clock::now();
            r.Block();
            t1 = Clock::now();
            worst = std::max(worst, Us(t1 - t0));
            sum += Us(t1 - t0);
        }
        ramp.push_back(worst);
        rampSum.push_back(sum);
        t0 = Clock::now();
        r.Block();
        t1 = Clock::now();
        steady.push_back(Us(t1 - t0));
    }
    const double steadyUs = Median(steady);
    const double extra = Median(rampSum) - partitions * steadyUs;

    Zita z(first, block);
    std::vector<double> update;
    for (int t = 0; t < kTrials && z.ok; ++t) {
        const Chan& next = t % 2 ? first : second;
        const auto t0 = Clock::now();
        for (uint32_t i = 0; i < next.channels; ++i)
            for (uint32_t e = 0; e < 2; ++e)
                z.conv.impdata_update(i, e, 1, const_cast<float*>(next.filter(2 * i + e)), 0, next.length);
        update.push_back(Us(Clock::now() - t0));
        z.conv.process(true);
    }
    std::printf("\nSet swap, 10 inputs, 1024 taps, period %u (median of %d swaps, microseconds)\n", block, kTrials);
    std::printf("  ours: load call %.1f, worst block after it %.1f, steady block %.1f\n", Median(load), Median(ramp),
                steadyUs);
    std::printf("  ours: worst swap call %.1f; all partitions in one call would add %.1f to it\n",
                std::max(Median(load), Median(ramp)), extra);
    if (!update.empty())
        std::printf("  zita-convolver: impdata_update of the 20 filters %.1f (plus its steady process call)\n",
                    Median(update));
}

}  // namespace

int main(int argc, char** argv) {
    const struct {
        std::string name;
        const uint8_t* set;
        uint32_t section;
    } sets[] = {
        {"3ch", kivVirtualiserGetBuiltinFilterSet(4, nullptr), 1},
        {"10ch", kivVirtualiserGetBuiltinFilterSet(1, nullptr), 1},
        {"widener-1024", WidenerSet(0), 0},
        {"widener-128", WidenerSet(1), 1},
    };
    for (const auto& s : sets) {
        for (uint32_t block : {256u, 1024u}) {
            const std::string name = "convolution/" + s.name + "/period-" + std::to_string(block);
            KivBench::RegisterPair(
                name, "zita-convolver", KivBench::Check{-100.0},
                [](auto& state, const uint8_t* set, uint32_t section, uint32_t b) { Ours(state, set, section, false, b); },
                [](auto& state, const uint8_t* set, uint32_t section, uint32_t b) { ZitaConvolver(state, set, section, b); },
                s.set, s.section, block);
            KivBench::Register(name + "/with-reverberator", "ours", Ours<benchmark::State>, s.set, s.section, true, block);
        }
    }
    const int status = KivBench::Main(argc, argv);
    if (status != 0) return status;
    PrintSwap(256);
    PrintSwap(1024);
    return 0;
}
