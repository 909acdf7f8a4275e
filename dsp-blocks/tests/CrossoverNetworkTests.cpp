// The crossover network against mathematics (flat all-pass sum, -6.02 dB
// Linkwitz-Riley crossings measured on impulse responses) and scipy's
// second-order Butterworth sections.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <sstream>
#include <vector>

#include "kiv/dsp/CrossoverNetwork.h"
#include "kiv/testing/Python.h"

namespace {

constexpr float kRate = 48000.0f;
// The response is cut off here, so the length has to cover the slow decay of the lowest crossing.
// At 48000 Hz it lasts about 0.34 s, or 34 periods of 100 Hz.
constexpr std::uint32_t kLength = 16384;

// Owns the storage behind a crossover instance: net points into memory's heap buffer. Moving a
// Network keeps that pointer valid, because a moved vector hands over its buffer, and so a
// std::vector<Network> may grow. A copy would have its net pointing into the source's memory.
struct Network {
    std::vector<KivBiquadCoefficients> sections;
    // 64-bit words rather than bytes give the instance 8-byte alignment.
    std::vector<std::uint64_t> memory;
    KivCrossoverNetwork* net = nullptr;

    // Designs the sections, asks for the instance size and initialises the instance in place, in
    // that order. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // constructor.
    explicit Network(const std::vector<float>& frequencies) {
        const std::uint32_t m = static_cast<std::uint32_t>(frequencies.size() + 1);
        // The spare section keeps data() a usable pointer for a single output, which has no
        // sections. Code that needs the real count has to take CrossoverSections(m), not
        // sections.size().
        sections.assign(CrossoverSections(m) + 1, KivBiquadCoefficients{});
        const KivCrossoverLayout layout{m, kRate, frequencies.empty() ? nullptr : frequencies.data()};
        EXPECT_EQ(DesignCrossoverNetwork(sections.data(), &layout), 0);
        std::uint64_t bytes = 0;
        EXPECT_EQ(CrossoverGetInstanceSize(m, &bytes), 0);
        // Rounds up to whole words: 444 bytes give 444 / 8 + 1 = 56 words, or 448 bytes. An exact
        // multiple of 8 gets one spare word.
        memory.assign(bytes / 8 + 1, 0);
        net = reinterpret_cast<KivCrossoverNetwork*>(memory.data());
        EXPECT_EQ(CrossoverInit(net, m, sections.data()), 0);
    }

    // Impulse responses of every output.
    std::vector<std::vector<float>> Impulse() {
        // Nothing clears the filter states here, so the result is a true impulse response only on
        // a network that has not yet processed a signal.
        std::vector<float> in(kLength, 0.0f);
        in[0] = 1.0f;
        std::vector<std::vector<float>> out(net->outputCount, std::vector<float>(kLength));
        std::vector<float*> ptrs;
        for (auto& o : out) ptrs.push_back(o.data());
        EXPECT_EQ(CrossoverProcess(net, in.data(), ptrs.data(), kLength), 0);
        return out;
    }
};

// Evaluates the Fourier sum of h at one frequency, so f need not fall on an FFT bin. z turns by a
// fixed angle per sample, for example a quarter turn at 12000 Hz. f must be relative to kRate, the
// rate the networks are designed for.
double MagnitudeDb(const std::vector<float>& h, double f) {
    std::complex<double> sum = 0.0;
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / kRate);
    std::complex<double> z = 1.0;
    for (float x : h) {
        sum += double(x) * z;
        z *= step;
    }
    return 20.0 * std::log10(std::abs(sum));
}

const std::vector<std::vector<float>> kFrequencySets = {
    {1000.0f}, {150.0f, 2500.0f}, {100.0f, 700.0f, 5000.0f}, {100.0f, 600.0f, 3000.0f, 15000.0f}};

TEST(CrossoverNetwork, BandsSumFlatAndCrossAtMinusSixDb) {
    for (const auto& freqs : kFrequencySets) {
        Network network(freqs);
        const auto h = network.Impulse();
        std::vector<float> sum(kLength, 0.0f);
        for (const auto& band : h)
            for (std::uint32_t t = 0; t < kLength; ++t) sum[t] += band[t];
        for (int i = 0; i <= 60; ++i) {
            // Steps evenly in log frequency from 20 Hz to 20 kHz, 20 points to the decade: i = 20
            // gives 200 Hz and i = 40 gives 2000 Hz.
            const double f = 20.0 * std::pow(1000.0, i / 60.0);
            EXPECT_NEAR(MagnitudeDb(sum, f), 0.0, 0.01) << freqs.size() + 1 << " bands at " << f << " Hz";
        }
        // Frequency j separates outputs j and j + 1, so outputs run from the lowest band up. At
        // the crossing each has half the amplitude, and the two halves add in phase to 0 dB. The
        // tolerance is wider than for the sum because a neighbouring crossing also attenuates a
        // little: at 600 Hz the low-pass at 3000 Hz takes off roughly 0.01 dB.
        for (std::size_t j = 0; j < freqs.size(); ++j) {
            EXPECT_NEAR(MagnitudeDb(h[j], freqs[j]), -6.02, 0.05) << "band " << j << " at its upper edge";
            EXPECT_NEAR(MagnitudeDb(h[j + 1], freqs[j]), -6.02, 0.05) << "band " << j + 1 << " at its lower edge";
        }
    }
}

// Prints scipy's order-2 sos for each "kind f fs" line.
const char* kButterScript = R"(
import sys
from scipy import signal
for line in sys.stdin:
    kind, f, fs = line.split()
    sos = signal.butter(2, float(f), btype=kind, fs=float(fs), output='sos')[0]
    print(' '.join(repr(x) for x in (sos[0], sos[1], sos[2], sos[4], sos[5])))
)";

TEST(CrossoverNetwork, SplitSectionsEqualScipyButterworth) {
    const std::vector<float> freqs = {100.0f, 600.0f, 3000.0f, 15000.0f};
    Network network(freqs);
    std::ostringstream input;
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    input.precision(9);
    // The order of these lines, high-pass first and then low-pass, must match the order in which
    // indices is filled below, as the replies are matched by position alone.
    for (float f : freqs) input << "high " << f << ' ' << kRate << '\n';
    for (float f : freqs) input << "low " << f << ' ' << kRate << '\n';
    const auto result = Kiv::Testing::RunPython(kButterScript, input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    // High-pass pairs first, then each low-pass pair followed by its all-passes.
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < freqs.size(); ++i) indices.push_back(2 * i);
    // With four frequencies the high-pass pairs take sections 0 to 7, and the low-pass pairs start
    // at 8, 13, 17 and 20. Each step skips the pair and one all-pass for each higher crossing,
    // which ends at 22, the section count for five outputs.
    std::size_t next = 2 * freqs.size();
    for (std::size_t j = 0; j < freqs.size(); ++j) {
        indices.push_back(next);
        next += 2 + (freqs.size() - 1 - j);
    }
    for (std::size_t index : indices) {
        // The order is b0, b1, b2, a1, a2. The script leaves out a0, which scipy normalises to 1.
        double ref[5];
        for (double& r : ref) lines >> r;
        ASSERT_TRUE(lines) << "missing reference";
        // Both sections of a pair carry the same Butterworth coefficients. Two passes of -3.01 dB
        // at the corner make the -6.02 dB of a Linkwitz-Riley crossing.
        for (std::size_t copy = 0; copy < 2; ++copy) {
            const auto& k = network.sections[index + copy];
            const float ours[5] = {k.b0, k.b1, k.b2, k.a1, k.a2};
            for (int c = 0; c < 5; ++c) {
                // The absolute term decides for tiny values, such as the numerator of the 100 Hz
                // low-pass at about 4e-5, and the relative term adds room for those near 1 or 2.
                EXPECT_NEAR(ours[c], ref[c], 2e-6 + 1e-5 * std::fabs(ref[c])) << "section " << index + copy << " word " << c;
            }
        }
    }
}

// The network's definition run plainly, one section over the block after
// another: the high-pass pairs down the outputs, then each output's low-pass
// pair and all-passes. States carry over between calls.
struct PlainNetwork {
    std::vector<KivBiquadCoefficients> k;
    // Two state values per section: section i uses s[2i] and s[2i + 1].
    std::vector<float> s;
    std::uint32_t m;
    PlainNetwork(const std::vector<KivBiquadCoefficients>& sections, std::uint32_t outputs)
        : k(sections), s(2 * sections.size(), 0.0f), m(outputs) {}
    // Runs one section over the whole block, loading its state at the start and storing it at the
    // end so that the next block continues from there. in and out may be the same buffer, since
    // each sample is read before it is written.
    void Run(std::uint32_t index, const float* in, float* out, std::size_t frames) {
        float s1 = s[2 * index], s2 = s[2 * index + 1];
        for (std::size_t t = 0; t < frames; ++t) out[t] = BiquadSectionTick(k[index], in[t], s1, s2);
        s[2 * index] = s1;
        s[2 * index + 1] = s2;
    }
    std::vector<std::vector<float>> Process(const std::vector<float>& in) {
        // Only output 0 needs the copy of the input; the others are overwritten by the first
        // high-pass section that writes to them.
        std::vector<std::vector<float>> out(m, in);
        std::uint32_t next = 0;
        // This loop has to finish before the low-pass loop, which filters the outputs in place,
        // because each high-pass pair reads the output below it unfiltered. For three outputs,
        // sections 0-1 go from output 0 to 1 and 2-3 from 1 to 2; then 4-6 run on output 0 and 7-8
        // on output 1. The last output gets no low-pass.
        for (std::uint32_t i = 1; i < m; ++i, next += 2) {
            Run(next, out[i - 1].data(), out[i].data(), in.size());
            Run(next + 1, out[i].data(), out[i].data(), in.size());
        }
        for (std::uint32_t j = 0; j + 1 < m; ++j)
            for (std::uint32_t n = 0; n < m - j; ++n) Run(next++, out[j].data(), out[j].data(), in.size());
        return out;
    }
};

TEST(CrossoverNetwork, GivesTheSameBitsAsRunningOneSectionAfterAnother) {
    const std::vector<std::vector<float>> sets = {{1000.0f},
                                                  {150.0f, 2500.0f},
                                                  {20.0f, 200.0f, 2000.0f, 20000.0f},
                                                  {60.0f, 150.0f, 400.0f, 1000.0f, 2500.0f, 6000.0f, 15000.0f}};
    for (const auto& freqs : sets) {
        Network network(freqs);
        const std::uint32_t m = network.net->outputCount;
        // Leaves out the spare section at the end of Network::sections.
        PlainNetwork plain(std::vector<KivBiquadCoefficients>(network.sections.begin(),
                                                              network.sections.begin() + CrossoverSections(m)),
                           m);
        std::uint32_t seed = 7 * m;
        // Blocks shorter and longer than the groups' skew, the state carried across them.
        for (std::uint32_t frames : {1u, 2u, 5u, 6u, 7u, 64u, 256u, 3u, 480u}) {
            std::vector<float> in(frames);
            for (float& v : in) {
                // The generator relies on unsigned arithmetic wrapping modulo 2^32. Reading the
                // seed as signed and dividing by 2^31 gives samples from -1 to 1, the same on each
                // run.
                seed = seed * 1664525u + 1013904223u;
                v = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
            }
            const auto expected = plain.Process(in);
            // The fill of 9 makes samples the call fails to write show up in the comparison.
            std::vector<std::vector<float>> out(m, std::vector<float>(frames, 9.0f));
            std::vector<float*> ptrs;
            for (auto& o : out) ptrs.push_back(o.data());
            ASSERT_EQ(CrossoverProcess(network.net, in.data(), ptrs.data(), frames), 0);
            // memcmp demands identical bits, so even 0.0 against -0.0 counts as a difference,
            // which a float compare would let pass.
            for (std::uint32_t j = 0; j < m; ++j)
                EXPECT_EQ(std::memcmp(out[j].data(), expected[j].data(), frames * sizeof(float)), 0)
                    << m << " outputs, output " << j << ", " << frames << " frames";
        }
    }
}

TEST(CrossoverNetwork, ChannelsTogetherGiveTheBitsOfEachChannelAlone) {
    // Four and (with AVX2) eight lanes; channel counts around both, per
    // channel its own frequencies and signal; output counts the lanes take (1
    // to 8: chains of every length, band-0 chains beside the high-pass ones,
    // groups partly empty; four outputs, whose sections all run in four steps)
    // and one they leave to the plain path; blocks across the lanes' chunks,
    // states carried.
    std::vector<std::uint32_t> widths = {0, 4};  // 0: as CrossoverProcessChannels chooses
    // A call without channels or frames serves as a probe: -1001003 means that eight lanes are not
    // available here, and the width is then left out instead of failing the test.
    if (CrossoverProcessChannelsInLanes(nullptr, 0, nullptr, nullptr, 0, 0, 8) != -1001003) widths.push_back(8);
    for (const std::uint32_t width : widths) {
        const std::vector<std::vector<float>> sets = {
            {},
            {800.0f},
            {300.0f, 3000.0f},
            {120.0f, 1100.0f, 7000.0f},
            {20.0f, 200.0f, 2000.0f, 20000.0f},
            {40.0f, 80.0f, 160.0f, 320.0f, 640.0f, 1280.0f, 2560.0f},
            {50.0f, 90.0f, 160.0f, 300.0f, 550.0f, 1000.0f, 1800.0f, 3300.0f}};
        for (const auto& base : sets) {
            for (std::uint32_t channels : {1u, 2u, 3u, 4u, 6u, 8u, 9u}) {
                // Two equal sets of networks, because processing changes the states. Both see the
                // same blocks in the same order, so a state wrongly carried in one block shows up
                // in a later one.
                std::vector<Network> together, alone;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    std::vector<float> f = base;
                    // One common factor per channel keeps the frequencies rising. The largest,
                    // 1.12 for the ninth channel, turns 20000 Hz into 22400 Hz, still below half
                    // the sample rate.
                    for (float& v : f) v *= 1.0f + 0.015f * float(c);
                    together.emplace_back(f);
                    alone.emplace_back(f);
                }
                const std::uint32_t m = together[0].net->outputCount;
                std::uint32_t seed = 31 * channels + m;
                for (std::uint32_t frames : {1u, 63u, 64u, 65u, 256u, 5u, 300u}) {
                    SCOPED_TRACE(testing::Message() << width << " lanes, " << m << " outputs, " << channels << " channels, "
                                                    << frames << " frames");
                    std::vector<std::vector<float>> in(channels, std::vector<float>(frames));
                    for (std::uint32_t c = 0; c < channels; ++c)
                        for (float& v : in[c]) {
                            seed = seed * 1664525u + 1013904223u;
                            // The level grows with the channel number, so that mixed-up channels
                            // differ in scale as well as in content.
                            v = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f * (1.0f + float(c));
                        }
                    // The output table is flat: output j of channel c sits at c * m + j. With
                    // three outputs, channel 2 owns entries 6 to 8.
                    std::vector<std::vector<float>> out(channels * m, std::vector<float>(frames, 9.0f));
                    std::vector<std::vector<float>> expected(channels * m, std::vector<float>(frames));
                    std::vector<float*> outs, expectedOuts;
                    std::vector<const float*> ins;
                    std::vector<KivCrossoverNetwork*> nets;
                    for (std::uint32_t i = 0; i < channels * m; ++i) {
                        outs.push_back(out[i].data());
                        expectedOuts.push_back(expected[i].data());
                    }
                    for (std::uint32_t c = 0; c < channels; ++c) {
                        ins.push_back(in[c].data());
                        nets.push_back(together[c].net);
                        ASSERT_EQ(CrossoverProcess(alone[c].net, in[c].data(), expectedOuts.data() + c * m, frames), 0);
                    }
                    ASSERT_EQ(width == 0 ? CrossoverProcessChannels(nets.data(), channels, ins.data(), outs.data(), m, frames)
                                         : CrossoverProcessChannelsInLanes(nets.data(), channels, ins.data(), outs.data(), m,
                                                                           frames, width),
                              0)
                        << width << " lanes";
                    for (std::uint32_t i = 0; i < channels * m; ++i)
                        ASSERT_EQ(std::memcmp(out[i].data(), expected[i].data(), frames * sizeof(float)), 0)
                            << "channel " << i / m << ", output " << i % m;
                }
            }
        }
    }
    // Null tables, a missing output and a width without lanes are refused.
    Network network({1000.0f});
    KivCrossoverNetwork* nets[2] = {network.net, network.net};
    std::vector<float> in(8, 0.0f), out(8);
    const float* ins[2] = {in.data(), in.data()};
    // The null entry is index 3, which is output 1 of channel 1 when there are two outputs per
    // channel.
    float* outs[4] = {out.data(), out.data(), out.data(), nullptr};
    EXPECT_EQ(CrossoverProcessChannels(nullptr, 2, ins, outs, 2, 8), -1001002);
    EXPECT_EQ(CrossoverProcessChannels(nets, 2, ins, outs, 2, 8), -1001002);
    // The table still has its missing output, yet the width error is the one returned, so the
    // width takes precedence. The 0 that means automatic choice in this test is not a width the
    // function itself accepts.
    for (std::uint32_t width : {0u, 2u, 16u}) EXPECT_EQ(CrossoverProcessChannelsInLanes(nets, 2, ins, outs, 2, 8, width), -1001003);
}

TEST(CrossoverNetwork, OneOutputIsACopyAndDesignsNothing) {
    Network network({});
    EXPECT_EQ(network.net->sectionCount, 0u);
    std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.0f};
    std::vector<float> out(4, 9.0f);
    float* outs[] = {out.data()};
    EXPECT_EQ(CrossoverProcess(network.net, in.data(), outs, 4), 0);
    EXPECT_EQ(out, in);
}

TEST(CrossoverNetwork, SetCoefficientsKeepsStatesInitClearsThem) {
    Network a({500.0f, 4000.0f});
    std::vector<float> in(256);
    for (std::size_t t = 0; t < in.size(); ++t) in[t] = std::sin(0.05f * float(t));
    std::vector<std::vector<float>> out(3, std::vector<float>(256));
    float* outs[] = {out[0].data(), out[1].data(), out[2].data()};
    ASSERT_EQ(CrossoverProcess(a.net, in.data(), outs, 256), 0);
    // A copy, not a view, since the calls below work on the same instance. Three outputs have 9
    // sections and so 18 state values.
    const std::vector<float> states(a.net->states, a.net->states + 2 * a.net->sectionCount);
    ASSERT_EQ(CrossoverSetCoefficients(a.net, a.sections.data()), 0);
    EXPECT_EQ(std::vector<float>(a.net->states, a.net->states + 2 * a.net->sectionCount), states);
    ASSERT_EQ(CrossoverInit(a.net, 3, a.sections.data()), 0);
    for (std::uint32_t i = 0; i < 2 * a.net->sectionCount; ++i) EXPECT_EQ(a.net->states[i], 0.0f);
}

TEST(CrossoverNetwork, SectionCountsSizesAndErrors) {
    // The count for m outputs is (m - 1)(m + 6) / 2: two high-pass sections per crossing, plus m -
    // j sections on each output j except the last. For m = 4 that is 6 + 4 + 3 + 2 = 15.
    const std::pair<std::uint32_t, std::uint32_t> counts[] = {{1, 0}, {2, 4}, {3, 9}, {4, 15}, {5, 22}, {22, 294}};
    for (const auto& [m, s] : counts) {
        std::uint32_t n = 99;
        EXPECT_EQ(CrossoverSectionCount(m, &n), 0);
        EXPECT_EQ(n, s) << m;
        std::uint64_t bytes = 0;
        EXPECT_EQ(CrossoverGetInstanceSize(m, &bytes), 0);
        // Output counts that run in lanes (2, 3, 5 to 8) hold their lane plan too.
        if (m == 1 || m == 4 || m > 8) EXPECT_EQ(bytes, 28ull * s + 24) << m;
        else EXPECT_GT(bytes, 28ull * s + 24) << m;
    }
    std::uint32_t n = 0;
    EXPECT_EQ(CrossoverSectionCount(0, &n), -1001003);
    EXPECT_EQ(CrossoverSectionCount(2, nullptr), -1001002);

    struct SpecCase {
        std::uint32_t m;
        std::vector<float> f;
        // Tells a null pointer from an empty list, whose data() may or may not be null.
        bool nullFrequencies;
        KivModuleResult expected;
    };
    // Frequencies must rise strictly and lie strictly between 0 and half the rate, so 24000 Hz is
    // refused at 48000 Hz. A single output accepts no frequency list. Zero outputs with a null
    // list give the range error, not the null error, so the count is judged first.
    const SpecCase cases[] = {
        {0, {}, true, -1001003},           {1, {100.0f}, false, -1001003}, {2, {}, true, -1001002},
        {2, {24000.0f}, false, -1001003},  {2, {0.0f}, false, -1001003},   {3, {500.0f, 500.0f}, false, -1001003},
        {3, {800.0f, 500.0f}, false, -1001003}, {3, {100.0f, -5.0f}, false, -1001003},
        {3, {100.0f, 200.0f}, false, 0},   {1, {}, true, 0}};
    for (const auto& c : cases) {
        const KivCrossoverLayout layout{c.m, kRate, c.nullFrequencies ? nullptr : c.f.data()};
        EXPECT_EQ(CheckCrossoverLayout(&layout), c.expected) << c.m;
    }
    EXPECT_EQ(CheckCrossoverLayout(nullptr), -1001002);

    Network network({1000.0f});
    std::vector<float> in(16), o0(16);
    float* outs[] = {o0.data(), nullptr};
    EXPECT_EQ(CrossoverProcess(network.net, in.data(), outs, 16), -1001002);
    // A zeroed instance that never went through CrossoverInit is refused with a code of its own,
    // although the buffers passed with it are valid.
    KivCrossoverNetwork empty{};
    float* one[] = {o0.data()};
    EXPECT_EQ(CrossoverProcess(&empty, in.data(), one, 16), -1001004);
}

}  // namespace
