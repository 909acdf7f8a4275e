// The sample-rate converter beside libsoxr and libsamplerate, streaming
// stereo in the clear dialogue module's two directions: 44.1 -> 48 kHz in
// 441-frame host blocks and 48 -> 44.1 kHz in 1024-frame enhancer frames.
// Each iteration converts one block of fresh music-like input. Every peer
// runs in its streaming form, created once per run. Ours runs at its default
// kernel (the module's) and at shorter, steeper kernels on longer tables,
// each a case of its own named by its parameters ("h5-o2048-b14": half
// length 5, oversampling 2048, Kaiser beta 14), beside every peer. Beside the time each run
// reports "sinad_db": the SINAD of a 1 kHz sine at half scale converted by
// that same converter set-up, measured by a sine fit (amplitude, phase and
// offset free) over the settled output, so no alignment is assumed.
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/sample-rate-converter/SampleRateConverter.h"

namespace {

using namespace KivSampleRateConverter_1;

constexpr std::size_t kChannels = 2;

struct Direction {
    const char* name;
    std::uint32_t inRate, inBlock, outRate;
};
constexpr Direction kDirections[] = {{"44100-48000/441", 44100, 441, 48000}, {"48000-44100/1024", 48000, 1024, 44100}};

// Kernels of ours: the default first (its case carries no parameter name).
constexpr KivSampleRateConverterParameters kKernels[] = {{10, 512, 5.0f}, {4, 512, 12.0f}, {5, 2048, 14.0f}};

std::string KernelName(const KivSampleRateConverterParameters& p) {
    KivSampleRateConverterParameters defaults{};
    kivSampleRateConverterGetDefaultParameters(&defaults);
    if (p.halfLength == defaults.halfLength && p.oversampling == defaults.oversampling &&
        p.kaiserBeta == defaults.kaiserBeta)
        return "";
    return "/h" + std::to_string(p.halfLength) + "-o" + std::to_string(p.oversampling) + "-b" +
           std::to_string(static_cast<int>(p.kaiserBeta));
}

// A set-up to measure: the direction and the kernel ours runs with.
struct Setup {
    Direction direction;
    KivSampleRateConverterParameters kernel;
};

// A converter of any kind: a block of kChannels split channels in, frames out.
class Resampler {
public:
    virtual ~Resampler() = default;
    virtual bool ok() const = 0;
    // Converts in[c][0..inBlock) into out[c][...]; returns the frames produced.
    virtual std::size_t Process(float* const* in, float* const* out) = 0;
};

class Ours final : public Resampler {
public:
    explicit Ours(const Setup& setup) {
        const Direction& d = setup.direction;
        config_ = {d.inRate, d.inBlock, kChannels, d.outRate, 0, kChannels, setup.kernel};
        kivSampleRateConverterComputeOutputBlockSize(d.inRate, d.inBlock, d.outRate, &config_.outBlock);
        std::uint64_t size = 0;
        if (kivSampleRateConverterGetInstanceSize(&config_, &size) != kivSrcSuccess) return;
        memory_.reset(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)));
        ok_ = kivSampleRateConverterInit(inst(), &config_) == kivSrcSuccess;
    }
    ~Ours() override {
        if (ok_) kivSampleRateConverterRelease(inst());
    }
    bool ok() const override { return ok_; }
    std::size_t Process(float* const* in, float* const* out) override {
        std::uint32_t frames = 0;
        kivSampleRateConverterProcess(inst(), const_cast<float**>(in), const_cast<float**>(out), &frames);
        return frames;
    }

private:
    KivSampleRateConverterInst* inst() { return reinterpret_cast<KivSampleRateConverterInst*>(memory_.get()); }
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    KivSampleRateConverterConfig config_{};
    std::unique_ptr<unsigned char, Free> memory_;
    bool ok_ = false;
};

class Soxr final : public Resampler {
public:
    Soxr(const Setup& setup, unsigned long recipe) : inBlock_(setup.direction.inBlock) {
        const Direction& d = setup.direction;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(d.inRate, d.outRate, kChannels, &error, &io, &quality, &runtime);
        if (error != nullptr) soxr_ = nullptr;
        outCapacity_ = static_cast<std::size_t>(std::ceil(double(d.inBlock) * d.outRate / d.inRate)) + 64;
    }
    ~Soxr() override {
        if (soxr_ != nullptr) soxr_delete(soxr_);
    }
    bool ok() const override { return soxr_ != nullptr; }
    std::size_t Process(float* const* in, float* const* out) override {
        std::size_t used = 0, produced = 0;
        soxr_process(soxr_, in, inBlock_, &used, const_cast<float**>(out), outCapacity_, &produced);
        return produced;
    }

private:
    soxr_t soxr_ = nullptr;
    std::size_t inBlock_;
    std::size_t outCapacity_;
};

// libsamplerate takes interleaved frames; the interleaving is part of its cost.
class Samplerate final : public Resampler {
public:
    Samplerate(const Setup& setup, int type)
        : inBlock_(setup.direction.inBlock), ratio_(double(setup.direction.outRate) / setup.direction.inRate),
          outCapacity_(static_cast<std::size_t>(std::ceil(inBlock_ * ratio_)) + 64),
          in_(kChannels * inBlock_), out_(kChannels * outCapacity_) {
        int error = 0;
        state_ = src_new(type, kChannels, &error);
    }
    ~Samplerate() override {
        if (state_ != nullptr) src_delete(state_);
    }
    bool ok() const override { return state_ != nullptr; }
    std::size_t Process(float* const* in, float* const* out) override {
        for (std::size_t f = 0; f < inBlock_; ++f)
            for (std::size_t c = 0; c < kChannels; ++c) in_[f * kChannels + c] = in[c][f];
        SRC_DATA data{};
        data.data_in = in_.data();
        data.input_frames = static_cast<long>(inBlock_);
        data.data_out = out_.data();
        data.output_frames = static_cast<long>(outCapacity_);
        data.src_ratio = ratio_;
        if (src_process(state_, &data) != 0) return 0;
        const auto frames = static_cast<std::size_t>(data.output_frames_gen);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < kChannels; ++c) out[c][f] = out_[f * kChannels + c];
        return frames;
    }

private:
    SRC_STATE* state_ = nullptr;
    std::size_t inBlock_;
    double ratio_;
    std::size_t outCapacity_;
    std::vector<float> in_, out_;
};

struct Peer {
    const char* who;
    std::unique_ptr<Resampler> (*make)(const Setup&);
};
template <unsigned long kRecipe>
std::unique_ptr<Resampler> MakeSoxr(const Setup& s) { return std::make_unique<Soxr>(s, kRecipe); }
template <int kType>
std::unique_ptr<Resampler> MakeSamplerate(const Setup& s) { return std::make_unique<Samplerate>(s, kType); }
const Peer kPeers[] = {
    {"ours", [](const Setup& s) -> std::unique_ptr<Resampler> { return std::make_unique<Ours>(s); }},
    {"soxr-qq", MakeSoxr<SOXR_QQ>},
    {"soxr-lq", MakeSoxr<SOXR_LQ>},
    {"soxr-mq", MakeSoxr<SOXR_MQ>},
    {"soxr-hq", MakeSoxr<SOXR_HQ>},
    {"lsr-fastest", MakeSamplerate<SRC_SINC_FASTEST>},
    {"lsr-medium", MakeSamplerate<SRC_SINC_MEDIUM_QUALITY>},
    {"lsr-best", MakeSamplerate<SRC_SINC_BEST_QUALITY>},
};

// Buffers of kChannels split channels.
struct Channels {
    Channels(std::size_t frames) : data(kChannels, std::vector<float>(frames)) {
        for (auto& v : data) pointers.push_back(v.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

// SINAD of a 1 kHz sine through a fresh converter of the same set-up: one
// second in, the first and last tenth of the output left out, then the
// residual of the least-squares fit of offset, sine and cosine at 1 kHz.
double SineSinadDb(const Peer& peer, const Setup& setup) {
    const Direction& d = setup.direction;
    auto converter = peer.make(setup);
    if (!converter->ok()) return 0.0;
    const std::size_t outCapacity = 2 * d.inBlock * d.outRate / d.inRate + 64;
    Channels in(d.inBlock), out(outCapacity);
    std::vector<double> y;
    std::size_t t = 0;
    for (std::size_t block = 0; block < d.inRate / d.inBlock; ++block) {
        for (std::size_t i = 0; i < d.inBlock; ++i, ++t) {
            const double v = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(t) / d.inRate);
            in.data[0][i] = static_cast<float>(v);
            in.data[1][i] = static_cast<float>(-v);
        }
        const std::size_t frames = converter->Process(in.pointers.data(), out.pointers.data());
        y.insert(y.end(), out.data[0].begin(), out.data[0].begin() + static_cast<std::ptrdiff_t>(frames));
    }
    const std::size_t begin = y.size() / 10, end = y.size() - y.size() / 10;
    const double w = 2.0 * M_PI * 1000.0 / d.outRate;
    // Normal equations of [1, sin, cos].
    double m[3][4] = {};
    for (std::size_t k = begin; k < end; ++k) {
        const double basis[3] = {1.0, std::sin(w * k), std::cos(w * k)};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * y[k];
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    }
    const double a0 = m[0][3] / m[0][0], a1 = m[1][3] / m[1][1], a2 = m[2][3] / m[2][2];
    double signal = 0.0, residual = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
        const double fit = a1 * std::sin(w * k) + a2 * std::cos(w * k);
        signal += fit * fit;
        const double e = y[k] - a0 - fit;
        residual += e * e;
    }
    return 10.0 * std::log10(signal / residual);
}

void Convert(benchmark::State& state, const Peer* peer, const Setup* setup) {
    const Direction* d = &setup->direction;
    auto converter = peer->make(*setup);
    if (!converter->ok()) {
        state.SkipWithError("the converter could not be created");
        return;
    }
    KivBench::Signal signal(kChannels, d->inRate);
    Channels in(d->inBlock), out(2 * d->inBlock * d->outRate / d->inRate + 64);
    KivBench::FiniteWatch watch;
    std::size_t frames = 0;
    for (auto _ : state) {
        signal.Next(in.pointers.data(), d->inBlock);
        frames = converter->Process(in.pointers.data(), out.pointers.data());
        watch.Add(out.data[0].data(), frames);
        benchmark::DoNotOptimize(out.data[1].data());
        benchmark::ClobberMemory();
    }
    if (!watch.Check(state)) return;
    KivBench::SetAudioPerIteration(state, static_cast<double>(d->inBlock) / d->inRate);
    state.counters["sinad_db"] = benchmark::Counter(SineSinadDb(*peer, *setup));
}

}  // namespace

int main(int argc, char** argv) {
    static std::vector<Setup> setups;
    for (const Direction& d : kDirections)
        for (const KivSampleRateConverterParameters& kernel : kKernels) setups.push_back({d, kernel});
    for (const Setup& setup : setups) {
        for (const Peer& peer : kPeers) {
            KivBench::Register(std::string("src/") + setup.direction.name + KernelName(setup.kernel), peer.who,
                               Convert, &peer, &setup);
        }
    }
    return KivBench::Main(argc, argv);
}
