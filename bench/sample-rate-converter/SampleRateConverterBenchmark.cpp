// The sample-rate converter beside libsoxr and libsamplerate, streaming
// stereo in four directions: 44.1 -> 48 kHz in 441-frame host blocks,
// 48 -> 44.1 kHz in 1024-frame enhancer frames, 48 -> 96 and 96 -> 48 kHz.
// Each iteration converts one block of fresh music-like input. Every peer
// runs in its streaming form, created once per run. Ours runs at its default
// kernel (the module's) and at other kernels, each a case of its own named
// by its parameters ("h5-o2048-b14": half length 5, oversampling 2048,
// Kaiser beta 14); the peers run beside the default kernel.
//
// Beside the time each run reports its quality, measured once per set-up on
// fresh converters fed half-scale sines (see Measure): SINAD with the
// amplitude fixed at the input's, at tones from 100 Hz to 20 kHz; alias and
// image rejection at the lower rate's Nyquist frequency fN plus or minus an
// offset; the gain's ripple from 100 Hz to 20 kHz and where the pass band
// ends (-0.1 dB and -3 dB). The outputs are checked against the exact tones,
// not against each other: the converters' filters differ by design.
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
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
constexpr Direction kDirections[] = {{"44100-48000/441", 44100, 441, 48000},
                                     {"48000-44100/1024", 48000, 1024, 44100},
                                     {"48000-96000/512", 48000, 512, 96000},
                                     {"96000-48000/1024", 96000, 1024, 48000}};

// Kernels of ours: the default first (its case carries no parameter name).
constexpr KivSampleRateConverterParameters kKernels[] = {
    {10, 512, 5.0f}, {4, 512, 12.0f}, {5, 2048, 14.0f}, {16, 1024, 9.0f}, {32, 1024, 12.0f}};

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

// Channel 0 of `frames` input frames of a sine of `frequency` (amplitude
// kAmplitude; channel 1 carries its negative) through a fresh converter of
// the set-up; empty when channel 1 is not the negative of channel 0.
constexpr double kAmplitude = 0.5;

std::vector<double> ConvertTone(const Peer& peer, const Setup& setup, double frequency, std::size_t frames) {
    const Direction& d = setup.direction;
    auto converter = peer.make(setup);
    std::vector<double> y;
    if (!converter->ok()) return y;
    Channels in(d.inBlock), out(2 * d.inBlock * d.outRate / d.inRate + 64);
    std::size_t t = 0;
    bool mirrored = true;
    for (std::size_t block = 0; block < frames / d.inBlock; ++block) {
        for (std::size_t i = 0; i < d.inBlock; ++i, ++t) {
            const double v = kAmplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(t) / d.inRate);
            in.data[0][i] = static_cast<float>(v);
            in.data[1][i] = static_cast<float>(-v);
        }
        const std::size_t produced = converter->Process(in.pointers.data(), out.pointers.data());
        for (std::size_t i = 0; i < produced; ++i) mirrored &= out.data[1][i] == -out.data[0][i];
        y.insert(y.end(), out.data[0].begin(), out.data[0].begin() + static_cast<std::ptrdiff_t>(produced));
    }
    if (!mirrored) y.clear();
    return y;
}

// Least-squares fit of an offset and a sine and cosine at each of the
// frequencies (radians per sample) over y[begin, end): the coefficients in
// that order.
std::vector<double> FitTones(const std::vector<double>& y, std::size_t begin, std::size_t end,
                             const std::vector<double>& w) {
    const std::size_t n = 1 + 2 * w.size();
    std::vector<double> m(n * (n + 1), 0.0), basis(n);
    for (std::size_t k = begin; k < end; ++k) {
        basis[0] = 1.0;
        for (std::size_t f = 0; f < w.size(); ++f) {
            basis[1 + 2 * f] = std::sin(w[f] * static_cast<double>(k));
            basis[2 + 2 * f] = std::cos(w[f] * static_cast<double>(k));
        }
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t c = 0; c < n; ++c) m[r * (n + 1) + c] += basis[r] * basis[c];
            m[r * (n + 1) + n] += basis[r] * y[k];
        }
    }
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t r = 0; r < n; ++r) {
            if (r == p) continue;
            const double f = m[r * (n + 1) + p] / m[p * (n + 1) + p];
            for (std::size_t c = 0; c <= n; ++c) m[r * (n + 1) + c] -= f * m[p * (n + 1) + c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t r = 0; r < n; ++r) x[r] = m[r * (n + 1) + n] / m[r * (n + 1) + r];
    return x;
}

// The settled part of a converted tone: from 50 ms on (past every
// converter's start), up to its last 10 ms; at least 25 ms of it.
struct Settled {
    std::size_t begin, end;
};
Settled SettledPart(const std::vector<double>& y, const Direction& d) {
    const std::size_t begin = d.outRate / 20, tail = d.outRate / 100;
    if (y.size() < begin + tail + d.outRate / 40) return {0, 0};
    return {begin, y.size() - tail};
}

// The frequency a component of `frequency` (Hz) shows at in a stream of `rate`.
double Folded(double frequency, double rate) {
    double f = std::fmod(frequency, rate);
    return f > rate / 2 ? rate - f : f;
}

constexpr double kSinadTones[] = {100, 1000, 5000, 10000, 15000, 18000, 20000};
constexpr const char* kSinadNames[] = {"100", "1k", "5k", "10k", "15k", "18k", "20k"};

struct Quality {
    double sinad[std::size(kSinadTones)] = {};
    double bandSinad = 0;    // the lowest of them
    double rejectNear = 0;   // at fN +- 500 Hz
    double reject = 0;       // the worst from fN +- 1.5 kHz on
    double ripple = 0;       // gain peak to peak, 100 Hz .. 20 kHz
    double edge01 = 0;       // first frequency of the sweep whose gain is off by more than 0.1 dB
    double edge3 = 0;        // first frequency of the sweep 3 dB down
    bool ok = false;
};

// SINAD of a tone with the amplitude fixed at the input's: the reference is
// the input sine at the phase the fit finds, so a gain error counts as error.
double FixedAmplitudeSinad(const std::vector<double>& y, Settled s, double w) {
    const std::vector<double> fit = FitTones(y, s.begin, s.end, {w});
    const double amplitude = std::hypot(fit[1], fit[2]);
    if (!(amplitude > 0)) return 0.0;
    double signal = 0.0, error = 0.0;
    for (std::size_t k = s.begin; k < s.end; ++k) {
        const double reference = kAmplitude / amplitude *
                                 (fit[1] * std::sin(w * static_cast<double>(k)) + fit[2] * std::cos(w * static_cast<double>(k)));
        signal += reference * reference;
        error += (y[k] - reference) * (y[k] - reference);
    }
    return 10.0 * std::log10(signal / std::max(error, 1e-300));
}

// Rejection (dB below the input) of the alias or image a tone leaves at fN
// +- offset: down-conversion feeds fN + offset and reads its alias at fN -
// offset; up-conversion feeds fN - offset and reads its image at fN +
// offset, fitted together with the tone so that the tone does not leak into
// the image's reading. NaN when the tone could not be converted.
double Rejection(const Peer& peer, const Setup& setup, double offset) {
    const Direction& d = setup.direction;
    const double nyquist = std::min(d.inRate, d.outRate) / 2.0;
    const bool down = d.inRate > d.outRate;
    const double tone = down ? nyquist + offset : nyquist - offset;
    const std::vector<double> y = ConvertTone(peer, setup, tone, d.inRate / 4);
    const Settled s = SettledPart(y, d);
    if (s.end == 0) return std::nan("");
    const double image = Folded(down ? tone : d.inRate - tone, d.outRate);
    std::vector<double> w{2.0 * M_PI * image / d.outRate};
    if (!down) w.push_back(2.0 * M_PI * tone / d.outRate);
    const std::vector<double> fit = FitTones(y, s.begin, s.end, w);
    const double level = std::hypot(fit[1], fit[2]);
    return 20.0 * std::log10(kAmplitude / std::max(level, 1e-15));
}

Quality Measure(const Peer& peer, const Setup& setup) {
    const Direction& d = setup.direction;
    const double nyquist = std::min(d.inRate, d.outRate) / 2.0;
    Quality q;
    q.bandSinad = 1e9;
    for (std::size_t i = 0; i < std::size(kSinadTones); ++i) {
        const std::vector<double> y = ConvertTone(peer, setup, kSinadTones[i], d.inRate / 2);
        const Settled s = SettledPart(y, d);
        if (s.end == 0) return q;
        q.sinad[i] = FixedAmplitudeSinad(y, s, 2.0 * M_PI * kSinadTones[i] / d.outRate);
        q.bandSinad = std::min(q.bandSinad, q.sinad[i]);
    }
    q.rejectNear = Rejection(peer, setup, 500.0);
    if (std::isnan(q.rejectNear)) return q;
    q.reject = 1e9;
    const double widest = std::max(d.inRate, d.outRate) / 2.0 - nyquist - 50.0;
    for (double offset = 1500.0; offset <= std::min(widest, 10000.0); offset += 500.0) {
        const double rejection = Rejection(peer, setup, offset);
        if (std::isnan(rejection)) return q;
        q.reject = std::min(q.reject, rejection);
    }
    // The gain sweep: every kHz up to 10 kHz, then every 100 Hz up to fN.
    double low = 1e9, high = -1e9;
    q.edge01 = q.edge3 = nyquist;
    bool passed01 = false, passed3 = false;
    for (double f = 100.0; f < nyquist;) {
        const std::vector<double> y = ConvertTone(peer, setup, f, d.inRate / 5);
        const Settled s = SettledPart(y, d);
        if (s.end == 0) return q;
        // Up-conversion: fitted with its image, which would otherwise leak into its reading.
        std::vector<double> w{2.0 * M_PI * f / d.outRate};
        if (d.inRate < d.outRate) w.push_back(2.0 * M_PI * Folded(d.inRate - f, d.outRate) / d.outRate);
        const std::vector<double> fit = FitTones(y, s.begin, s.end, w);
        const double gain = 20.0 * std::log10(std::hypot(fit[1], fit[2]) / kAmplitude);
        if (f <= 20000.0) {
            low = std::min(low, gain);
            high = std::max(high, gain);
        }
        if (!passed01 && std::fabs(gain) > 0.1) {
            q.edge01 = f;
            passed01 = true;
        }
        if (!passed3 && gain < -3.0) {
            q.edge3 = f;
            passed3 = true;
        }
        f = f < 1000.0 ? 1000.0 : f < 10000.0 ? f + 1000.0 : f + 100.0;
    }
    q.ripple = high - low;
    q.ok = true;
    return q;
}

// Each set-up's quality, measured at its first run.
const Quality& QualityOf(const Peer& peer, const Setup& setup) {
    static std::map<std::pair<const Peer*, const Setup*>, Quality> measured;
    const auto key = std::make_pair(&peer, &setup);
    auto at = measured.find(key);
    if (at == measured.end()) at = measured.emplace(key, Measure(peer, setup)).first;
    return at->second;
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
    const Quality& q = QualityOf(*peer, *setup);
    if (!q.ok) {
        state.SkipWithError("the quality could not be measured (or the channels were mixed up)");
        return;
    }
    for (std::size_t i = 0; i < std::size(kSinadTones); ++i)
        state.counters[std::string("sinad_") + kSinadNames[i] + "_db"] = q.sinad[i];
    state.counters["band_sinad_db"] = q.bandSinad;
    state.counters["reject_near_db"] = q.rejectNear;
    state.counters["reject_db"] = q.reject;
    state.counters["ripple_db"] = q.ripple;
    state.counters["edge01_hz"] = q.edge01;
    state.counters["edge3_hz"] = q.edge3;
}

}  // namespace

int main(int argc, char** argv) {
    static std::vector<Setup> setups;
    for (const Direction& d : kDirections)
        for (const KivSampleRateConverterParameters& kernel : kKernels) setups.push_back({d, kernel});
    // The peers beside the default kernel only: their set-up does not depend on ours' kernel.
    for (const Setup& setup : setups) {
        const bool defaults = KernelName(setup.kernel).empty();
        for (const Peer& peer : kPeers) {
            if (!defaults && std::string(peer.who) != "ours") continue;
            KivBench::Register(std::string("src/") + setup.direction.name + KernelName(setup.kernel), peer.who,
                               Convert, &peer, &setup)
                ->MinTime(0.2);
        }
    }
    return KivBench::Main(argc, argv);
}
