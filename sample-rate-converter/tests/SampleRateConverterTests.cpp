// Sample-rate converter: configuration codes, exact long-run output count, no
// input lost or repeated, and conversion quality against libsoxr.
#include "kiv/sample-rate-converter/SampleRateConverter.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

using namespace KivSampleRateConverter_1;

namespace {

constexpr double kPi = 3.14159265358979323846;

KivSampleRateConverterConfig MakeConfig(std::uint32_t inRate, std::uint32_t inBlock, std::uint32_t outRate,
                                        std::uint32_t channels) {
    KivSampleRateConverterConfig c{};
    c.inRate = inRate;
    c.inBlock = inBlock;
    c.outRate = outRate;
    c.channels = channels;
    c.outChannels = channels;
    kivSampleRateConverterComputeOutputBlockSize(inRate, inBlock, outRate, &c.outBlock);
    kivSampleRateConverterGetDefaultParameters(&c.parameters);
    return c;
}

// A converter in 32-byte aligned memory, filled with garbage first (Init must not rely on zeroed memory).
struct Converter {
    explicit Converter(const KivSampleRateConverterConfig& c) : config(c) {
        std::uint64_t size = 0;
        EXPECT_EQ(kivSampleRateConverterGetInstanceSize(&c, &size), kivSrcSuccess);
        memory.reset(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)));
        std::memset(memory.get(), 0xA5, size);
        EXPECT_EQ(kivSampleRateConverterInit(inst(), &c), kivSrcSuccess);
        input.assign(c.channels, std::vector<float>(c.inBlock));
        output.assign(c.channels, std::vector<float>(c.outBlock));
    }
    ~Converter() { kivSampleRateConverterRelease(inst()); }
    KivSampleRateConverterInst* inst() { return reinterpret_cast<KivSampleRateConverterInst*>(memory.get()); }
    int Latency() {
        std::int32_t latency = -1;
        EXPECT_EQ(kivSampleRateConverterGetCurrentLatency(inst(), &latency), kivSrcSuccess);
        return latency;
    }
    // Converts the current input block; appends the output frames to `sink`, one vector per channel.
    std::uint32_t Run(std::vector<std::vector<float>>& sink) {
        std::vector<float*> in, out;
        for (auto& v : input) in.push_back(v.data());
        for (auto& v : output) out.push_back(v.data());
        std::uint32_t frames = 0;
        EXPECT_EQ(kivSampleRateConverterProcess(inst(), in.data(), out.data(), &frames), kivSrcSuccess);
        EXPECT_LE(frames, config.outBlock);
        for (std::size_t ch = 0; ch < sink.size(); ++ch) sink[ch].insert(sink[ch].end(), output[ch].begin(), output[ch].begin() + frames);
        return frames;
    }
    // Converts a whole signal per channel, block by block (zero-padded at the end).
    std::vector<std::vector<float>> Convert(const std::vector<std::vector<float>>& signal) {
        std::vector<std::vector<float>> sink(config.channels);
        const std::size_t total = signal[0].size();
        for (std::size_t at = 0; at < total; at += config.inBlock) {
            for (std::size_t ch = 0; ch < config.channels; ++ch)
                for (std::size_t i = 0; i < config.inBlock; ++i)
                    input[ch][i] = at + i < total ? signal[ch][at + i] : 0.0f;
            Run(sink);
        }
        return sink;
    }
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    KivSampleRateConverterConfig config;
    std::unique_ptr<unsigned char, Free> memory;
    std::vector<std::vector<float>> input, output;
};

}  // namespace

TEST(SampleRateConverter, OutputBlockSizeAndConfigurationCodes) {
    struct BlockCase { std::uint32_t inRate, inBlock, outRate, expected; };
    for (const BlockCase& c : {BlockCase{44100, 441, 48000, 481}, BlockCase{48000, 1024, 44100, 941},
                               BlockCase{48000, 256, 48000, 256}, BlockCase{96000, 4096, 1000, 43}}) {
        std::uint32_t outBlock = 0;
        EXPECT_EQ(kivSampleRateConverterComputeOutputBlockSize(c.inRate, c.inBlock, c.outRate, &outBlock), kivSrcSuccess);
        EXPECT_EQ(outBlock, c.expected) << c.inRate << " " << c.inBlock << " " << c.outRate;
    }
    struct ConfigCase { const char* what; void (*edit)(KivSampleRateConverterConfig&); std::int32_t code; };
    const ConfigCase cases[] = {
        {"in rate low", [](KivSampleRateConverterConfig& c) { c.inRate = 999; }, kivSrcBadRate},
        {"out rate high", [](KivSampleRateConverterConfig& c) { c.outRate = 192001; }, kivSrcBadRate},
        {"in block low", [](KivSampleRateConverterConfig& c) { c.inBlock = 31; }, kivSrcBadBlock},
        {"out block off by one", [](KivSampleRateConverterConfig& c) { c.outBlock += 1; }, kivSrcBadOutBlock},
        {"no channels", [](KivSampleRateConverterConfig& c) { c.channels = 0; }, kivSrcNoChannels},
        {"channel mismatch", [](KivSampleRateConverterConfig& c) { c.outChannels = 3; }, kivSrcChannelMismatch},
        {"half length", [](KivSampleRateConverterConfig& c) { c.parameters.halfLength = 101; }, kivSrcBadHalfLength},
        {"oversampling", [](KivSampleRateConverterConfig& c) { c.parameters.oversampling = 31; }, kivSrcBadOversampling},
        {"beta", [](KivSampleRateConverterConfig& c) { c.parameters.kaiserBeta = 25.5f; }, kivSrcBadKaiserBeta},
        {"beta nan", [](KivSampleRateConverterConfig& c) { c.parameters.kaiserBeta = std::nanf(""); }, kivSrcBadKaiserBeta},
    };
    for (const ConfigCase& c : cases) {
        KivSampleRateConverterConfig config = MakeConfig(44100, 441, 48000, 2);
        c.edit(config);
        std::uint64_t size = 0;
        EXPECT_EQ(kivSampleRateConverterGetInstanceSize(&config, &size), c.code) << c.what;
        alignas(32) static unsigned char memory[1 << 16];
        auto* inst = reinterpret_cast<KivSampleRateConverterInst*>(memory);
        EXPECT_EQ(kivSampleRateConverterInit(inst, &config), c.code) << c.what;
        std::int32_t latency = 0;
        EXPECT_EQ(kivSampleRateConverterGetCurrentLatency(inst, &latency), kivSrcNotInitialised) << c.what;
    }
}

TEST(SampleRateConverter, LifecycleCodesLatencyAndTaps) {
    Converter up(MakeConfig(44100, 441, 48000, 1));
    EXPECT_EQ(up.Latency(), 23);
    EXPECT_EQ(kivSampleRateConverterInit(up.inst(), &up.config), kivSrcAlreadyInitialised);
    KivSampleRateConverterParameters p{};
    EXPECT_EQ(kivSampleRateConverterGetParameters(up.inst(), &p), kivSrcSuccess);
    EXPECT_EQ(p.halfLength, 10u);
    EXPECT_EQ(p.oversampling, 512u);
    EXPECT_EQ(p.kaiserBeta, 5.0f);
    Converter down(MakeConfig(48000, 1024, 44100, 1));
    EXPECT_EQ(down.Latency(), 21);
    // Published instance size: 192 + 3 tables + phases + 2 tap areas + ring descriptors + rings.
    std::uint64_t size = 0;
    const KivSampleRateConverterConfig c = MakeConfig(48000, 1024, 44100, 2);
    ASSERT_EQ(kivSampleRateConverterGetInstanceSize(&c, &size), kivSrcSuccess);
    EXPECT_EQ(size, 192u + 3 * 20512u + 32u + 2 * 192u + 64u + 32u * 2u * 11u);  // n = 5121, W = 11, T = 23

    std::vector<float*> none(1, nullptr);
    std::uint32_t frames = 0;
    EXPECT_EQ(kivSampleRateConverterProcess(up.inst(), nullptr, none.data(), &frames), kivSrcNullArgument);
    alignas(32) unsigned char misaligned[256] = {};
    EXPECT_EQ(kivSampleRateConverterProcess(reinterpret_cast<KivSampleRateConverterInst*>(misaligned + 4), none.data(),
                                            none.data(), &frames),
              kivSrcMisaligned);
    ASSERT_EQ(kivSampleRateConverterRelease(up.inst()), kivSrcSuccess);
    EXPECT_EQ(kivSampleRateConverterFlush(up.inst()), kivSrcNotInitialised);
    EXPECT_EQ(kivSampleRateConverterInit(up.inst(), &up.config), kivSrcSuccess);
}

TEST(SampleRateConverter, EqualRatesCopyTheBlock) {
    Converter same(MakeConfig(48000, 256, 48000, 2));
    EXPECT_EQ(same.Latency(), 0);
    std::vector<std::vector<float>> sink(2);
    for (std::uint32_t i = 0; i < 256; ++i) {
        same.input[0][i] = std::sin(0.01f * static_cast<float>(i));
        same.input[1][i] = -0.5f + 0.001f * static_cast<float>(i);
    }
    EXPECT_EQ(same.Run(sink), 256u);
    EXPECT_EQ(sink[0], same.input[0]);
    EXPECT_EQ(sink[1], same.input[1]);
}

// Over 1e5 calls the running output count stays within one frame of inputTotal * outRate / inRate.
TEST(SampleRateConverter, OutputCountFollowsTheExactRatio) {
    struct RatePair { std::uint32_t inRate, outRate; };
    const RatePair pairs[] = {{44100, 48000}, {48000, 44100}, {88200, 96000}, {192000, 176400},
                              {8000, 44100},  {44100, 8000},  {48000, 47999}, {22050, 96000}};
    std::mt19937 random(47);
    std::uniform_int_distribution<std::uint32_t> blocks(32, 600);
    const int callsPerPair = 100000 / static_cast<int>(std::size(pairs));
    for (const RatePair& pair : pairs) {
        const std::uint32_t inBlock = blocks(random);
        Converter src(MakeConfig(pair.inRate, inBlock, pair.outRate, 1));
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        std::vector<std::vector<float>> sink(0);
        std::uint64_t inTotal = 0, outTotal = 0;
        double worst = 0.0;
        for (int call = 0; call < callsPerPair; ++call) {
            src.input[0][call % inBlock] = level(random);
            outTotal += src.Run(sink);
            inTotal += inBlock;
            const double exact = static_cast<double>(inTotal) * pair.outRate / pair.inRate;
            worst = std::max(worst, std::fabs(static_cast<double>(outTotal) - exact));
        }
        EXPECT_LE(worst, 1.0) << pair.inRate << " -> " << pair.outRate << " block " << inBlock;
    }
}

// Impulses every few input samples come out one each, at their input time plus the latency;
// a lost or repeated input sample shifts every later impulse.
TEST(SampleRateConverter, ImpulseTrainKeepsEveryImpulseInPlace) {
    struct Case { std::uint32_t inRate, inBlock, outRate; };
    for (const Case& c : {Case{44100, 441, 48000}, Case{48000, 1024, 44100}, Case{48000, 64, 44100},
                          Case{44100, 100, 96000}, Case{96000, 333, 44100}}) {
        Converter src(MakeConfig(c.inRate, c.inBlock, c.outRate, 2));
        const std::size_t spacing[2] = {97, 131};  // differs per channel so a mix-up shows
        const std::size_t length = 60000;
        std::vector<std::vector<float>> signal(2, std::vector<float>(length, 0.0f));
        std::size_t sent[2] = {0, 0};
        for (int ch = 0; ch < 2; ++ch)
            for (std::size_t i = 50; i + 200 < length; i += spacing[ch], ++sent[ch]) signal[ch][i] = 1.0f;
        const auto out = src.Convert(signal);
        const double ratio = static_cast<double>(c.outRate) / c.inRate;
        const double latency = src.Latency();
        // A main lobe peaks at least sinc(1/2) of its height (ratio when down-converting); side lobes stay below 0.22.
        const float threshold = 0.45f * static_cast<float>(std::min(1.0, ratio));
        for (int ch = 0; ch < 2; ++ch) {
            std::size_t found = 0;
            double worstShift = 0.0;
            const auto& y = out[ch];
            for (std::size_t k = 1; k + 1 < y.size(); ++k) {
                if (y[k] > threshold && y[k] >= y[k - 1] && y[k] > y[k + 1]) {
                    const double a = y[k - 1], b = y[k], d = y[k + 1];
                    const double peak = static_cast<double>(k) + 0.5 * (a - d) / (a - 2.0 * b + d);
                    const double expected = (50.0 + static_cast<double>(found * spacing[ch])) * ratio + latency;
                    worstShift = std::max(worstShift, std::fabs(peak - expected));
                    ++found;
                }
            }
            EXPECT_EQ(found, sent[ch]) << c.inRate << " -> " << c.outRate << " channel " << ch;
            EXPECT_LT(worstShift, 0.3) << c.inRate << " -> " << c.outRate << " channel " << ch;
        }
    }
}

// After Flush the converter answers exactly as a fresh one fed the same input.
TEST(SampleRateConverter, FlushRestartsAsFresh) {
    for (std::uint32_t inRate : {44100u, 48000u}) {
        const std::uint32_t outRate = inRate == 44100u ? 48000u : 44100u;
        const KivSampleRateConverterConfig config = MakeConfig(inRate, 256, outRate, 2);
        std::vector<std::vector<float>> signal(2, std::vector<float>(256 * 40));
        for (std::size_t i = 0; i < signal[0].size(); ++i) {
            signal[0][i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
            signal[1][i] = static_cast<float>(std::cos(0.013 * static_cast<double>(i)) * 0.5);
        }
        Converter used(config);
        std::vector<std::vector<float>> noise(2, std::vector<float>(256 * 7, 0.3f));
        used.Convert(noise);
        ASSERT_EQ(kivSampleRateConverterFlush(used.inst()), kivSrcSuccess);
        Converter fresh(config);
        EXPECT_EQ(used.Convert(signal), fresh.Convert(signal)) << inRate;
    }
}

namespace {

std::vector<float> SoxrConvert(const std::vector<float>& x, double inRate, double outRate) {
    std::vector<float> y(static_cast<std::size_t>(std::ceil(x.size() * outRate / inRate)) + 16);
    std::size_t done = 0;
    const soxr_error_t error = soxr_oneshot(inRate, outRate, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done,
                                            nullptr, nullptr, nullptr);
    EXPECT_EQ(error, nullptr);
    y.resize(done);
    return y;
}

double SinadDb(const std::vector<float>& reference, const std::vector<float>& test, std::size_t offset,
               std::size_t begin, std::size_t end) {
    double signal = 0.0, error = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
        const double r = reference[k];
        const double e = static_cast<double>(test[k + offset]) - r;
        signal += r * r;
        error += e * e;
    }
    return 10.0 * std::log10(signal / error);
}

}  // namespace

// A 1 kHz sine, aligned by the reported latency, matches libsoxr's conversion and the exact sine.
TEST(SampleRateConverter, SineMatchesLibsoxrAlignedByLatency) {
    struct Case { std::uint32_t inRate, inBlock, outRate; };
    for (const Case& c : {Case{44100, 441, 48000}, Case{48000, 1024, 44100}, Case{44100, 128, 48000}}) {
        const std::size_t length = c.inRate;  // one second
        std::vector<std::vector<float>> x(2, std::vector<float>(length));
        for (std::size_t i = 0; i < length; ++i) {
            x[0][i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(i) / c.inRate));
            x[1][i] = static_cast<float>(0.25 * std::sin(2.0 * kPi * 1700.0 * static_cast<double>(i) / c.inRate + 1.0));
        }
        Converter src(MakeConfig(c.inRate, c.inBlock, c.outRate, 2));
        const auto y = src.Convert(x);
        const std::size_t latency = static_cast<std::size_t>(src.Latency());
        const std::vector<float> sox = SoxrConvert(x[0], c.inRate, c.outRate);
        std::vector<float> exact(sox.size());
        for (std::size_t k = 0; k < exact.size(); ++k)
            exact[k] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(k) / c.outRate));
        const std::size_t begin = 2000, end = sox.size() - 2000;
        ASSERT_GT(y[0].size(), end + latency);
        EXPECT_GE(SinadDb(sox, y[0], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
        EXPECT_GE(SinadDb(exact, y[0], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
        EXPECT_GE(SinadDb(exact, sox, 0, begin, end), 80.0) << "oracle";
        // The second channel carries its own tone.
        std::vector<float> exact2(exact.size());
        for (std::size_t k = 0; k < exact2.size(); ++k)
            exact2[k] = static_cast<float>(0.25 * std::sin(2.0 * kPi * 1700.0 * static_cast<double>(k) / c.outRate + 1.0));
        EXPECT_GE(SinadDb(exact2, y[1], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
    }
}

// A non-finite input sample spoils only the outputs whose taps reach it.
TEST(SampleRateConverter, NonFiniteInputLeavesLaterBlocksClean) {
    for (std::uint32_t inRate : {44100u, 48000u}) {
        const std::uint32_t outRate = inRate == 44100u ? 48000u : 44100u;
        Converter src(MakeConfig(inRate, 256, outRate, 2));
        std::vector<std::vector<float>> sink(2);
        for (int call = 0; call < 6; ++call) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                src.input[0][i] = 0.1f;
                src.input[1][i] = -0.2f;
            }
            if (call == 1) {
                src.input[0][100] = std::nanf("");
                src.input[1][7] = INFINITY;
            }
            sink.assign(2, {});
            src.Run(sink);
            if (call >= 3) {
                for (int ch = 0; ch < 2; ++ch)
                    for (float y : sink[ch]) ASSERT_TRUE(std::isfinite(y)) << inRate << " call " << call << " channel " << ch;
                // Steady input comes out at its level, per channel.
                EXPECT_NEAR(sink[0].back(), 0.1f, 2e-3f);
                EXPECT_NEAR(sink[1].back(), -0.2f, 4e-3f);
            }
        }
    }
}
