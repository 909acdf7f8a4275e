// Sample-rate converter: configuration codes, exact long-run output count, no
// input lost or repeated, and conversion quality against libsoxr and
// libsamplerate.
#include "kiv/sample-rate-converter/SampleRateConverter.h"

#include <gtest/gtest.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

using namespace KivSampleRateConverter_1;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds a valid configuration that the tests then edit. The output block is derived from the two
// rates and the input block, so a test that changes one of those three afterwards must recompute
// it, while changing only the filter parameters leaves it right. Input and output channel counts
// start equal.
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
        // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
        // up to the next 32: 100 bytes would become (100 + 31) / 32 * 32 = 128.
        memory.reset(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)));
        std::memset(memory.get(), 0xA5, size);
        EXPECT_EQ(kivSampleRateConverterInit(inst(), &c), kivSrcSuccess);
        // One buffer per channel, sized for a full block. Run hands these same vectors to every
        // call, so a test fills `input` in place and whatever it leaves there is converted again
        // next time.
        input.assign(c.channels, std::vector<float>(c.inBlock));
        output.assign(c.channels, std::vector<float>(c.outBlock));
    }
    // Runs before the members are destroyed, so the instance is released while its memory still
    // exists; only then does the unique_ptr free the block.
    ~Converter() { kivSampleRateConverterRelease(inst()); }
    KivSampleRateConverterInst* inst() { return reinterpret_cast<KivSampleRateConverterInst*>(memory.get()); }
    // Starts from -1 so that a call which fails without writing a value cannot pass for a latency
    // of zero, which is a real answer at equal rates.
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
        // The loop follows the size of `sink`, not the channel count. An empty sink therefore only
        // counts frames, and a sink must not have more entries than the converter has channels.
        // Only the first `frames` values are taken, because a call may fill less than the output
        // block.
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
    // Memory from aligned_alloc has to go back through std::free; the default deleter would call
    // delete on it.
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    // Kept as a copy because Run and Convert need the block sizes and channel count, and the
    // lifecycle test initialises the same memory again from it.
    KivSampleRateConverterConfig config;
    std::unique_ptr<unsigned char, Free> memory;
    std::vector<std::vector<float>> input, output;
};

}  // namespace

TEST(SampleRateConverter, OutputBlockSizeAndConfigurationCodes) {
    struct BlockCase { std::uint32_t inRate, inBlock, outRate, expected; };
    // At unequal rates the expected size is the whole part of inBlock * outRate / inRate plus one,
    // even when the division is exact: 441 * 48000 / 44100 = 480 gives 481, and 940.8 gives 941.
    // At equal rates it is the input block itself, 256.
    for (const BlockCase& c : {BlockCase{44100, 441, 48000, 481}, BlockCase{48000, 1024, 44100, 941},
                               BlockCase{48000, 256, 48000, 256}, BlockCase{96000, 4096, 1000, 43}}) {
        std::uint32_t outBlock = 0;
        EXPECT_EQ(kivSampleRateConverterComputeOutputBlockSize(c.inRate, c.inBlock, c.outRate, &outBlock), kivSrcSuccess);
        EXPECT_EQ(outBlock, c.expected) << c.inRate << " " << c.inBlock << " " << c.outRate;
    }
    struct ConfigCase { const char* what; void (*edit)(KivSampleRateConverterConfig&); std::int32_t code; };
    // Some edits break more than one rule, so the table also fixes the order of the checks. A
    // changed rate or input block no longer agrees with the output block of 481, yet the rate or
    // block code must be reported; zero channels also differ from the two output channels, yet
    // kivSrcNoChannels wins. The NaN case matters because every ordered comparison with NaN is
    // false, so a test for "too low or too high" would let it through.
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
        // Each case starts from a fresh valid configuration, so one edit cannot leak into the
        // next.
        KivSampleRateConverterConfig config = MakeConfig(44100, 441, 48000, 2);
        c.edit(config);
        std::uint64_t size = 0;
        EXPECT_EQ(kivSampleRateConverterGetInstanceSize(&config, &size), c.code) << c.what;
        // Static, so it begins zeroed and is shared by all cases. A failed Init must leave it
        // uninitialised, which the latency query below confirms each time.
        alignas(32) static unsigned char memory[1 << 16];
        auto* inst = reinterpret_cast<KivSampleRateConverterInst*>(memory);
        EXPECT_EQ(kivSampleRateConverterInit(inst, &config), c.code) << c.what;
        std::int32_t latency = 0;
        EXPECT_EQ(kivSampleRateConverterGetCurrentLatency(inst, &latency), kivSrcNotInitialised) << c.what;
    }
}

TEST(SampleRateConverter, LifecycleCodesLatencyAndTaps) {
    Converter up(MakeConfig(44100, 441, 48000, 1));
    // This figure and the 21 below fit 2W + 1 taps times the rate ratio, rounded: 21 * 48000 /
    // 44100 = 22.86 gives 23, and with W = 11, 23 * 44100 / 48000 = 21.13 gives 21.
    EXPECT_EQ(up.Latency(), 23);
    // A second Init on a live instance is refused, so it has to be released first, as the end of
    // this test does.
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
    // W is 48000 * 10 / 44100 = 10.88 rounded up to 11, and T = 2 * 11 + 1 = 23. A table holds 10
    // * 512 + 1 = 5121 floats, 20484 bytes, which rounds up to 20512 at 32-byte alignment. The sum
    // is 62912 bytes; any change to the instance layout has to be carried into this line.
    EXPECT_EQ(size, 192u + 3 * 20512u + 32u + 2 * 192u + 64u + 32u * 2u * 11u);  // n = 5121, W = 11, T = 23

    std::vector<float*> none(1, nullptr);
    std::uint32_t frames = 0;
    // The input array itself is null here, while the output array exists and holds one null
    // channel pointer.
    EXPECT_EQ(kivSampleRateConverterProcess(up.inst(), nullptr, none.data(), &frames), kivSrcNullArgument);
    alignas(32) unsigned char misaligned[256] = {};
    // The address is four bytes past a 32-byte boundary and the memory was never initialised, so
    // this also requires the alignment check to answer before the check for an initialised
    // instance.
    EXPECT_EQ(kivSampleRateConverterProcess(reinterpret_cast<KivSampleRateConverterInst*>(misaligned + 4), none.data(),
                                            none.data(), &frames),
              kivSrcMisaligned);
    ASSERT_EQ(kivSampleRateConverterRelease(up.inst()), kivSrcSuccess);
    EXPECT_EQ(kivSampleRateConverterFlush(up.inst()), kivSrcNotInitialised);
    // Shows that released memory can be used again, and leaves a live instance for the destructor
    // to release.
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
    // Compared with exact float equality: at equal rates the samples must pass through unchanged,
    // with no filtering and no delay, so a single call already returns the whole block.
    EXPECT_EQ(sink[0], same.input[0]);
    EXPECT_EQ(sink[1], same.input[1]);
}

// Over 1e5 calls the running output count stays within one frame of inputTotal * outRate / inRate.
TEST(SampleRateConverter, OutputCountFollowsTheExactRatio) {
    struct RatePair { std::uint32_t inRate, outRate; };
    const RatePair pairs[] = {{44100, 48000}, {48000, 44100}, {88200, 96000}, {192000, 176400},
                              {8000, 44100},  {44100, 8000},  {48000, 47999}, {22050, 96000}};
    // The fixed seed makes block sizes and levels repeat from run to run with the same standard
    // library.
    std::mt19937 random(47);
    std::uniform_int_distribution<std::uint32_t> blocks(32, 600);
    // Eight pairs share the 100000 calls, 12500 each.
    const int callsPerPair = 100000 / static_cast<int>(std::size(pairs));
    for (const RatePair& pair : pairs) {
        const std::uint32_t inBlock = blocks(random);
        Converter src(MakeConfig(pair.inRate, inBlock, pair.outRate, 1));
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        // With no channels in the sink Run stores nothing, which keeps memory flat over thousands
        // of calls; only the frame count matters here.
        std::vector<std::vector<float>> sink(0);
        std::uint64_t inTotal = 0, outTotal = 0;
        double worst = 0.0;
        for (int call = 0; call < callsPerPair; ++call) {
            // One sample changes per call and the rest of the block stays as it was, so noise
            // builds up in the input cheaply. The output count must not depend on the values.
            src.input[0][call % inBlock] = level(random);
            outTotal += src.Run(sink);
            inTotal += inBlock;
            // Computed from the running totals rather than summed per call, so the test adds no
            // rounding drift of its own. The product stays below 600 * 12500 * 192000 = 1.44e12,
            // which a double holds exactly. For 48000 to 47999, 1250000 input samples call for
            // about 26 frames fewer than were fed, so a rate error that small still breaks the
            // limit of one frame.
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
        // The loop below stops 200 samples before the end, so the last impulse has input behind it
        // to push it through the latency. That makes 616 impulses in the first channel and 457 in
        // the second.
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
            // Starts at 1 and stops one short of the end because each candidate peak reads both
            // neighbours.
            for (std::size_t k = 1; k + 1 < y.size(); ++k) {
                // The comparison is strict on one side only, so a peak whose two top samples are
                // equal is counted once, at the second of them, instead of twice or not at all.
                if (y[k] > threshold && y[k] >= y[k - 1] && y[k] > y[k + 1]) {
                    const double a = y[k - 1], b = y[k], d = y[k + 1];
                    // Fits a parabola through three points to place the peak between frames. With
                    // a = 0.8, b = 1.0 and d = 0.6 the shift is 0.5 * 0.2 / -0.6, about -0.17
                    // frames. The denominator cannot be zero, since b is at least a and greater
                    // than d.
                    const double peak = static_cast<double>(k) + 0.5 * (a - d) / (a - 2.0 * b + d);
                    // `found` serves as the index of the impulse, so a missing or extra peak puts
                    // all later ones a whole spacing off. The first impulse from 44100 to 48000 is
                    // due at 50 * 1.0884 + 23 = 77.42.
                    const double expected = (50.0 + static_cast<double>(found * spacing[ch])) * ratio + latency;
                    worstShift = std::max(worstShift, std::fabs(peak - expected));
                    ++found;
                }
            }
            EXPECT_EQ(found, sent[ch]) << c.inRate << " -> " << c.outRate << " channel " << ch;
            // The limit must stay below the shift caused by one lost input sample, which is
            // `ratio` output frames. The smallest ratio here is 44100 / 96000 = 0.459, so 0.3
            // still catches it.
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
        // Seven blocks of a constant leave non-zero history and a position between two input
        // samples; from 44100 to 48000 it is 1792 * 160 / 147 = 1950.48 frames. Flush has to clear
        // both.
        std::vector<std::vector<float>> noise(2, std::vector<float>(256 * 7, 0.3f));
        used.Convert(noise);
        ASSERT_EQ(kivSampleRateConverterFlush(used.inst()), kivSrcSuccess);
        Converter fresh(config);
        // Exact equality over all channels, including the number of frames, so a leftover position
        // would show as well as leftover samples.
        EXPECT_EQ(used.Convert(signal), fresh.Convert(signal)) << inRate;
    }
}

namespace {

std::vector<float> SoxrConvert(const std::vector<float>& x, double inRate, double outRate) {
    // Leaves 16 frames of room beyond the exact length; the vector is then cut to what the library
    // reports it wrote. One second at 44100 gives space for 48000 + 16.
    std::vector<float> y(static_cast<std::size_t>(std::ceil(x.size() * outRate / inRate)) + 16);
    std::size_t done = 0;
    // The whole signal goes through as one mono call, and the three null arguments select the
    // library's default formats, quality and runtime settings.
    const soxr_error_t error = soxr_oneshot(inRate, outRate, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done,
                                            nullptr, nullptr, nullptr);
    EXPECT_EQ(error, nullptr);
    y.resize(done);
    return y;
}

// libsamplerate's best sinc converter; its output is aligned with the input.
std::vector<float> SamplerateConvert(const std::vector<float>& x, double inRate, double outRate) {
    std::vector<float> y(static_cast<std::size_t>(std::ceil(x.size() * outRate / inRate)) + 16);
    SRC_DATA data{};
    data.data_in = x.data();
    data.input_frames = static_cast<long>(x.size());
    data.data_out = y.data();
    data.output_frames = static_cast<long>(y.size());
    data.src_ratio = outRate / inRate;
    // src_simple returns zero on success. Frames are counted per channel, which for this single
    // channel equals the number of samples.
    EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
    y.resize(static_cast<std::size_t>(data.output_frames_gen));
    return y;
}

// Power of the reference over power of the difference, in decibels, for reference frames from
// `begin` up to but not including `end`. `offset` is the delay of `test`, which must hold at least
// end + offset frames. 50 dB means an error power of 1e-5 of the signal, about 0.3 % in amplitude;
// identical signals divide by zero and give infinity, which passes a lower limit.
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

// A 1 kHz sine, aligned by the reported latency, matches the conversions of
// libsoxr and libsamplerate and the exact sine.
TEST(SampleRateConverter, SineMatchesLibsoxrAndLibsamplerateAlignedByLatency) {
    struct Case { std::uint32_t inRate, inBlock, outRate; };
    for (const Case& c : {Case{44100, 441, 48000}, Case{48000, 1024, 44100}, Case{44100, 128, 48000}}) {
        const std::size_t length = c.inRate;  // one second
        std::vector<std::vector<float>> x(2, std::vector<float>(length));
        for (std::size_t i = 0; i < length; ++i) {
            x[0][i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(i) / c.inRate));
            // Differs from the first channel in frequency, level and phase, so swapped or mixed
            // channels cannot match.
            x[1][i] = static_cast<float>(0.25 * std::sin(2.0 * kPi * 1700.0 * static_cast<double>(i) / c.inRate + 1.0));
        }
        Converter src(MakeConfig(c.inRate, c.inBlock, c.outRate, 2));
        const auto y = src.Convert(x);
        const std::size_t latency = static_cast<std::size_t>(src.Latency());
        const std::vector<float> sox = SoxrConvert(x[0], c.inRate, c.outRate);
        std::vector<float> exact(sox.size());
        for (std::size_t k = 0; k < exact.size(); ++k)
            exact[k] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(k) / c.outRate));
        // Drops 2000 frames at each end, where the filters of all three converters see silence
        // before or after the signal instead of the sine.
        const std::size_t begin = 2000, end = sox.size() - 2000;
        // Guards the reads in SinadDb, which go up to frame end + latency - 1 of this output.
        ASSERT_GT(y[0].size(), end + latency);
        EXPECT_GE(SinadDb(sox, y[0], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
        EXPECT_GE(SinadDb(exact, y[0], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
        // Checks the reference itself. At 80 dB its own error lies 30 dB under the 50 dB asked of
        // the converter, so a miss above can be laid to the converter.
        EXPECT_GE(SinadDb(exact, sox, 0, begin, end), 80.0) << "oracle";
        const std::vector<float> lsr = SamplerateConvert(x[0], c.inRate, c.outRate);
        // Stops the test before SinadDb could read past a shorter libsamplerate result.
        ASSERT_GT(lsr.size(), end);
        EXPECT_GE(SinadDb(lsr, y[0], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
        EXPECT_GE(SinadDb(exact, lsr, 0, begin, end), 80.0) << "oracle";
        // The second channel carries its own tone.
        std::vector<float> exact2(exact.size());
        for (std::size_t k = 0; k < exact2.size(); ++k)
            exact2[k] = static_cast<float>(0.25 * std::sin(2.0 * kPi * 1700.0 * static_cast<double>(k) / c.outRate + 1.0));
        EXPECT_GE(SinadDb(exact2, y[1], latency, begin, end), 50.0) << c.inRate << " -> " << c.outRate;
    }
}

// The shortest kernels (two and three zero crossings a side) reach back
// furthest, relative to their history, right after Init and Flush; the
// converted sine still follows the exact one.
TEST(SampleRateConverter, ShortKernelsConvertFromTheFirstFrame) {
    struct Case { std::uint32_t inRate, inBlock, outRate, halfLength; };
    for (const Case& c : {Case{44100, 441, 48000, 2}, Case{48000, 1024, 44100, 2}, Case{44100, 32, 48000, 3},
                          Case{8000, 64, 44100, 2}}) {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << " half length " << c.halfLength);
        KivSampleRateConverterConfig config = MakeConfig(c.inRate, c.inBlock, c.outRate, 2);
        // Can be set after MakeConfig because the output block depends on the rates and the input
        // block alone.
        config.parameters.halfLength = c.halfLength;
        Converter src(config);
        // The first pass runs right after Init, the second right after the Flush that ends the
        // first. The sine starts again at sample zero each time, so both are held to the same
        // exact curve.
        for (int pass = 0; pass < 2; ++pass) {
            const std::size_t length = c.inRate / 4;
            std::vector<std::vector<float>> x(2, std::vector<float>(length));
            for (std::size_t i = 0; i < length; ++i) {
                x[0][i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 300.0 * static_cast<double>(i) / c.inRate));
                x[1][i] = static_cast<float>(-0.25 * std::sin(2.0 * kPi * 500.0 * static_cast<double>(i) / c.inRate));
            }
            const auto y = src.Convert(x);
            const std::size_t latency = static_cast<std::size_t>(src.Latency());
            // Shorter than the output by the latency, so that k + latency stays inside it for
            // every k.
            std::vector<float> exact(y[0].size() - latency);
            for (std::size_t k = 0; k < exact.size(); ++k)
                exact[k] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 300.0 * static_cast<double>(k) / c.outRate));
            // Two zero crossings reach about 22 dB; a frame from the wrong taps falls below 0 dB.
            EXPECT_GE(SinadDb(exact, y[0], latency, 200, exact.size() - 200), 15.0) << "pass " << pass;
            ASSERT_EQ(kivSampleRateConverterFlush(src.inst()), kivSrcSuccess);
        }
    }
}

// A non-finite input sample spoils only the outputs whose taps reach it.
TEST(SampleRateConverter, NonFiniteInputLeavesLaterBlocksClean) {
    for (std::uint32_t inRate : {44100u, 48000u}) {
        const std::uint32_t outRate = inRate == 44100u ? 48000u : 44100u;
        Converter src(MakeConfig(inRate, 256, outRate, 2));
        std::vector<std::vector<float>> sink(2);
        for (int call = 0; call < 6; ++call) {
            // The whole block is rewritten on every call, because the bad samples would otherwise
            // stay in the input buffer and be fed again.
            for (std::uint32_t i = 0; i < 256; ++i) {
                src.input[0][i] = 0.1f;
                src.input[1][i] = -0.2f;
            }
            if (call == 1) {
                src.input[0][100] = std::nanf("");
                src.input[1][7] = INFINITY;
            }
            // Emptied before each call so that the checks see only the frames of this one.
            sink.assign(2, {});
            src.Run(sink);
            // The bad samples enter in call 1. Call 2 then feeds 256 good samples, far more than
            // the 21 to 23 taps of the default kernel, so by call 3 the history must be finite
            // again. A converter that carried sums from frame to frame would keep the NaN for
            // good.
            if (call >= 3) {
                for (int ch = 0; ch < 2; ++ch)
                    for (float y : sink[ch]) ASSERT_TRUE(std::isfinite(y)) << inRate << " call " << call << " channel " << ch;
                // Steady input comes out at its level, per channel.
                EXPECT_NEAR(sink[0].back(), 0.1f, 2e-3f);
                // Both tolerances are 2 % of their channel's level.
                EXPECT_NEAR(sink[1].back(), -0.2f, 4e-3f);
            }
        }
    }
}

namespace {

// The converter's definition in double precision: output frame m lies at
// input sample (m - latency) * inRate / outRate (zeros before the input); its
// taps are the samples within W of it, weighted by the Kaiser-windowed sinc
// (the window from numpy's own I0) read at |offset| * oversampling table
// points, stretched and scaled by the rate ratio when down-converting, with
// linear interpolation between table points and zero past the table.
const char* const kConverterModel = R"(
import sys
import numpy as np
lines = sys.stdin.read().split("\n")
head = lines[0].split()
in_rate, out_rate, half, over, beta, latency, width, frames = map(float, head)
in_rate, out_rate, half, over, width, frames = int(in_rate), int(out_rate), int(half), int(over), int(width), int(frames)
x = np.array([[float(v) for v in line.split()] for line in lines[1:] if line.strip()])
n = half * over + (1 if (half * over) % 2 == 0 else 0)
k = np.arange(n)
window = np.i0(beta * np.sqrt(np.maximum(0.0, 1.0 - (k / (n - 1)) ** 2))) / np.i0(beta)
kernel = np.sinc(k / over) * window
table = np.append(kernel, 0.0)
down = in_rate > out_rate
ratio = out_rate / in_rate
scale = over * (ratio if down else 1.0)
m = np.arange(frames)
pos = (m - latency) * in_rate / out_rate
taps = np.floor(pos).astype(np.int64)[:, None] + np.arange(-width, width + 1)[None, :]
r = np.abs(taps - pos[:, None]) * scale
i = np.floor(r).astype(np.int64)
inside = i < n
i = np.minimum(i, n - 1)
weights = np.where(inside, table[i] + (r - i) * (table[i + 1] - table[i]), 0.0) * (ratio if down else 1.0)
pad = x.shape[1] + 8 * width
padded = np.concatenate([np.zeros((x.shape[0], pad)), x, np.zeros((x.shape[0], pad))], axis=1)
for channel in padded:
    y = (channel[taps + pad] * weights).sum(axis=1)
    print(" ".join(repr(float(v)) for v in y))
)";

// Reading stops at the first token that does not parse as a number, so a bad value in the model's
// output gives a short vector, which the frame count check in the test turns into a failure.
std::vector<double> ReadNumbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<double> v;
    for (double d; in >> d;) v.push_back(d);
    return v;
}

}  // namespace

// Both instruction-set levels (the baseline always, AVX2 with FMA where the
// processor has it) follow the model of the converter's definition on noise
// that differs per channel: frame positions, tap weights (precomputed per
// phase or computed per frame), taps read across block edges from the
// history, stereo pairs and an odd channel.
TEST(SampleRateConverter, BothLevelsFollowTheModelOfTheDefinition) {
    struct Case {
        std::uint32_t inRate, inBlock, outRate, channels, halfLength, oversampling;
        float beta;
        const char* what;
    };
    // The labels that name a weight count match 2W + 1 taps rounded up to a multiple of four: W =
    // 3 gives 7, so eight; W = 8 gives 17, so twenty; and 48000 to 44100 with half length 5 gives
    // W = 6, 13 taps, so sixteen.
    const Case cases[] = {
        {44100, 441, 48000, 2, 10, 512, 5.0f, "the module's up-conversion"},
        {48000, 1024, 44100, 3, 10, 512, 5.0f, "the module's down-conversion, three channels"},
        {44100, 100, 48000, 2, 5, 2048, 14.0f, "short kernel, long table"},
        {48000, 1024, 44100, 2, 5, 2048, 14.0f, "short kernel down, sixteen weights a frame"},
        {44100, 441, 48000, 1, 3, 512, 9.0f, "eight weights a frame"},
        {44100, 300, 48000, 3, 8, 512, 10.0f, "twenty weights a frame"},
        {48000, 37, 44100, 2, 50, 64, 9.0f, "blocks shorter than the taps, weights per frame"},
        {44100, 256, 47999, 1, 4, 512, 12.0f, "a ratio whose phases do not fit the table"},
        {8000, 64, 44100, 3, 2, 32, 3.0f, "shortest kernel, weights per frame"},
        {96000, 1000, 8000, 2, 3, 256, 7.0f, "wide down-conversion"},
    };
    // Both features are needed for the higher level, so a processor with only one of them is
    // tested at the baseline alone.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ": " << c.inRate << " -> " << c.outRate);
        KivSampleRateConverterConfig config = MakeConfig(c.inRate, c.inBlock, c.outRate, c.channels);
        config.parameters = {c.halfLength, c.oversampling, c.beta};
        // At least twelve blocks, so that taps cross many block edges even with large blocks: 1024
        // gives 12288 samples, while 37 keeps the minimum of 4000.
        const std::size_t length = std::max<std::size_t>(4000, 12 * c.inBlock);
        std::vector<std::vector<float>> x;
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) x.push_back(Kiv::Testing::Noise(length, 11 + ch));

        // Indexed by level, channel and frame; `levels` runs in step with the first index and only
        // names it in messages.
        std::vector<std::vector<std::vector<float>>> outputs;
        std::vector<const char*> levels;
        for (const auto level : {KivSampleRateConverterLevels::Baseline, KivSampleRateConverterLevels::Avx2Fma}) {
            if (level == KivSampleRateConverterLevels::Avx2Fma && !avx2) continue;
            Converter src(config);
            // Init must pick the best level the processor offers. This is read before SetLevel
            // overrides it, and the level is set before the first block so that one level produces
            // the whole output.
            EXPECT_EQ(KivSampleRateConverterLevels::GetLevel(src.inst()),
                      avx2 ? KivSampleRateConverterLevels::Avx2Fma : KivSampleRateConverterLevels::Baseline);
            ASSERT_TRUE(KivSampleRateConverterLevels::SetLevel(src.inst(), level));
            outputs.push_back(src.Convert(x));
            levels.push_back(level == KivSampleRateConverterLevels::Baseline ? "baseline" : "avx2");
        }
        // The converters above are gone by now, so another one with the same configuration
        // supplies the latency for the model.
        Converter probe(config);
        // Input samples the kernel reaches on each side: the half length when going up, stretched
        // by the rate ratio and rounded up when going down. 96000 to 8000 with half length 3 gives
        // 36.
        const std::uint32_t width =
            c.inRate < c.outRate ? c.halfLength
                                 : static_cast<std::uint32_t>(std::ceil(static_cast<float>(c.inRate) *
                                                                        static_cast<float>(c.halfLength) /
                                                                        static_cast<float>(c.outRate)));
        // The model is asked for as many frames as the first level produced, so it checks their
        // values and not their number.
        const std::size_t frames = outputs[0][0].size();
        std::ostringstream input;
        // Nine significant digits bring any float back exactly, so the model works on the same
        // samples as the converter.
        input.precision(9);
        // The order must match the way the model's script unpacks its first line; each further
        // line is one channel.
        input << c.inRate << " " << c.outRate << " " << c.halfLength << " " << c.oversampling << " " << c.beta << " "
              << probe.Latency() << " " << width << " " << frames << "\n";
        for (const auto& channel : x) {
            for (float v : channel) input << v << " ";
            input << "\n";
        }
        const auto model = Kiv::Testing::RunPython(kConverterModel, input.str());
        ASSERT_EQ(model.exitCode, 0);
        std::istringstream lines(model.output);
        std::vector<std::vector<double>> expected;
        for (std::string line; std::getline(lines, line);) expected.push_back(ReadNumbers(line));
        ASSERT_EQ(expected.size(), c.channels);
        for (std::size_t l = 0; l < outputs.size(); ++l) {
            ASSERT_EQ(outputs[l][0].size(), frames) << levels[l];
            for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(expected[ch].size(), frames);
                double worst = 0.0;
                std::size_t at = 0;
                for (std::size_t k = 0; k < frames; ++k) {
                    const double e = std::fabs(outputs[l][ch][k] - expected[ch][k]);
                    if (e > worst) worst = e, at = k;
                }
                // An absolute limit that leaves room for the converter's single-precision
                // arithmetic against the model's doubles. The message names the worst frame, which
                // helps to tell a fault at a block edge from a general one.
                EXPECT_LT(worst, 2e-5) << levels[l] << " channel " << ch << " frame " << at << " of " << frames;
            }
        }
    }
}

