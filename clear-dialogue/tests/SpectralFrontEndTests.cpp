/*
 * Checks the spectral front end hop by hop: Analyse turns one hop per channel into band features,
 * and Synthesise turns masks, one per feature, into a hop of dialogue and a hop of residual.
 * FrontEnd owns the memory of one instance, and Stream drives it over a longer signal, calling
 * Analyse before Synthesise in each hop. Results are held against the input delayed by the
 * latency, a plain recomputation, a numpy script or a second front end. The other tests feed
 * damaged models, wrong arguments and non-finite values, and expect status codes or bounded
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "ClearDialogueTestSupport.h"
#include "ModelWriter.h"
#include "kiv/clear-dialogue/SpectralFrontEnd.h"
#include "kiv/nn-runtime/NeuralRuntime.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/Signals.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kiv::Testing::Noise;

// A file that cannot be opened gives an empty vector, not an error, so a missing model first shows
// up in the checks of the calling test.
Bytes ReadModelFile(const std::string& name) {
    std::ifstream in(std::string(KIV_MODEL_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `at` is a byte offset, and at + 4 must not pass the end of the container. The copy through
// memcpy makes any alignment of `at` valid.
std::int32_t HeaderWord(const Bytes& plain, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, plain.data() + at, 4);
    return v;
}

// A front end in its own 8-aligned block, with its scratch.
class FrontEnd {
public:
    // Asks for the sizes, allocates, then creates. A failure at either step leaves its code in
    // status_, so a test must check status() before it uses the handle.
    explicit FrontEnd(const Bytes& model, std::int32_t extraHops = 0) {
        const auto size = static_cast<std::uint32_t>(model.size());
        status_ = SpectralFrontEndGetSizes(model.data(), size, 128, extraHops, &bytes_, &scratchBytes_,
                                           &featureBytes_, &maskBytes_);
        if (status_ != 0) return;
        // Rounding up to whole 64-bit words gives the 8-byte alignment that Create insists on and
        // always covers the request: 20 bytes become 3 words, or 24 bytes. Create is still told
        // the exact size, not the rounded one.
        memory_.assign(bytes_ / 8 + 1, 0);
        scratch_.assign(scratchBytes_ / 8 + 1, 0);
        status_ = SpectralFrontEndCreate(&handle_, memory_.data(), bytes_, model.data(), size, 128, extraHops);
    }
    std::int32_t status() const { return status_; }
    SpectralFrontEndHandle* handle() { return handle_; }
    void* scratch() { return scratch_.data(); }
    // The tests also size their mask vectors by this, as there is one mask for each stream and
    // band, just as there is one feature.
    std::uint32_t featureFloats() const { return featureBytes_ / 4; }
    std::uint32_t bytes() const { return bytes_; }

    // The channel count passed on is the number of pointers in `in`, and an entry may be null. The
    // features are zeroed before the call, so after a refused call they hold zeros and not the
    // previous hop.
    std::int32_t Analyse(const std::vector<const float*>& in, std::vector<float>& features, std::int32_t frames) {
        features.assign(featureFloats(), 0.0f);
        return SpectralFrontEndAnalyse(handle_, in.data(), features.data(), frames,
                                       static_cast<std::int32_t>(in.size()), scratch());
    }
    std::int32_t Synthesise(const std::vector<float>& masks, std::vector<std::vector<float>>& dialogue,
                            std::vector<std::vector<float>>& residual, std::int32_t channels, std::int32_t frames) {
        dialogue.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
        // The copy gives the residual buffers of its own in the same shape. The pointers are
        // gathered only after both are complete, since resizing a vector later would leave them
        // dangling.
        residual = dialogue;
        std::vector<float*> d, r;
        for (auto& v : dialogue) d.push_back(v.data());
        for (auto& v : residual) r.push_back(v.data());
        return SpectralFrontEndSynthesise(handle_, masks.data(), d.data(), r.data(), nullptr, frames, channels,
                                          scratch());
    }

private:
    std::int32_t status_ = -1;
    std::uint32_t bytes_ = 0, scratchBytes_ = 0, featureBytes_ = 0, maskBytes_ = 0;
    // The handle works in memory_, so this object must outlive each use of the handle. The storage
    // goes with the vectors; Release is called only by the test that checks it.
    std::vector<std::uint64_t> memory_, scratch_;
    SpectralFrontEndHandle* handle_ = nullptr;
};

// Channel c of a test signal: different noise and a tone per channel.
std::vector<float> TestSignal(std::size_t frames, int channel, float amplitude) {
    // Both the noise seed and the tone depend on the channel, so swapped channels or a wrong
    // mid/side sign cannot cancel out unnoticed. The tone of channel 0 has a period of about 628
    // frames (2 pi / 0.01), that of channel 1 half as much.
    auto x = Noise(frames, 100u + static_cast<unsigned>(channel));
    for (std::size_t i = 0; i < frames; ++i) {
        x[i] = amplitude * (0.6f * x[i] + 0.4f * static_cast<float>(std::sin(0.01 * (channel + 1) * i)));
    }
    return x;
}

// Energy of a - b over b's energy, in dB, from frame `from` on.
double RelativeErrorDb(const std::vector<float>& a, const std::vector<float>& b, std::size_t from) {
    // An error of 1e-5 of the reference's amplitude is 1e-10 of its energy, or -100 dB. The floor
    // of 1e-300 keeps equal signals at a finite, very low value. b must be at least as long as a
    // and must not be silent from `from` on, or the division gives infinity; a NaN in a gives NaN,
    // which fails EXPECT_LT.
    double e = 0.0, s = 0.0;
    for (std::size_t i = from; i < a.size(); ++i) {
        e += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
        s += double{b[i]} * b[i];
    }
    return 10.0 * std::log10(std::max(e, 1e-300) / s);
}

double EnergyDb(const std::vector<float>& x) {
    // Starting from 1e-300 makes pure silence -3000 dB instead of minus infinity. The sum is not
    // divided by the length, so two results can be compared only for signals of the same length.
    double e = 1e-300;
    for (float v : x) e += double{v} * v;
    return 10.0 * std::log10(e);
}

// One vector per channel, each as long as the whole stream. The outputs are kept as they came,
// still late by `latency`, so the input has to go through Delayed before it is compared with them.
struct StreamRun {
    std::vector<std::vector<float>> input, dialogue, residual;
    std::int32_t latency = 0;
};

// Streams `hops` hops of the test signal through analysis, the masks given
// by `masks` (or the model's own network) and synthesis.
StreamRun Stream(FrontEnd& fe, std::int32_t channels, std::int32_t hops, float amplitude,
           const std::vector<float>* masks, NeuralRuntimeHandle* network = nullptr, void* networkScratch = nullptr) {
    StreamRun run;
    std::int32_t hop = 0;
    // The model sets the hop, so the length of the signal can be worked out only after this query.
    // Null is passed for the values not wanted.
    SpectralFrontEndQuery(fe.handle(), nullptr, &hop, nullptr, &run.latency, nullptr);
    const std::size_t total = static_cast<std::size_t>(hop) * static_cast<std::size_t>(hops);
    for (int c = 0; c < channels; ++c) {
        run.input.push_back(TestSignal(total, c, amplitude));
        run.dialogue.emplace_back();
        run.residual.emplace_back();
    }
    std::vector<float> features, networkMasks(fe.featureFloats());
    for (std::int32_t t = 0; t < hops; ++t) {
        std::vector<const float*> in;
        for (int c = 0; c < channels; ++c) in.push_back(run.input[c].data() + static_cast<std::size_t>(t) * hop);
        // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that
        // return void. A failed hop is reported and the stream goes on.
        EXPECT_EQ(fe.Analyse(in, features, hop), 0);
        const std::vector<float>* m = masks;
        // A network takes precedence over `masks`, which may then be null. Without one, `masks`
        // must hold featureFloats() values, and the same set is used in each hop. With one, the
        // masks of a hop come from the features analysed in that same hop.
        if (network != nullptr) {
            EXPECT_EQ(NeuralRuntimeRun(network, features.data(), networkMasks.data(), networkScratch), 0);
            m = &networkMasks;
        }
        std::vector<std::vector<float>> d, r;
        EXPECT_EQ(fe.Synthesise(*m, d, r, channels, hop), 0);
        for (int c = 0; c < channels; ++c) {
            run.dialogue[c].insert(run.dialogue[c].end(), d[c].begin(), d[c].end());
            run.residual[c].insert(run.residual[c].end(), r[c].begin(), r[c].end());
        }
    }
    return run;
}

// Keeps the length: zeros come in at the front and the last `by` samples drop off. {1, 2, 3, 4}
// delayed by 1 becomes {0, 1, 2, 3}; a delay of the whole length or more gives only zeros. `by`
// must not be negative.
std::vector<float> Delayed(const std::vector<float>& x, std::int32_t by) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = static_cast<std::size_t>(by); i < x.size(); ++i) y[i] = x[i - static_cast<std::size_t>(by)];
    return y;
}

// The generator's unity network gives masks of exactly 1: the dialogue is
// the input delayed by the reported latency and nothing is left over.
TEST(SpectralFrontEnd, UnityNetworkGivesTheInputDelayedByTheReportedLatency) {
    // The latency is H (K - 1) + N, with H, K and N read from bytes 20, 32 and 16 of the header. H
    // = 1024, K = 2 and N = 2048 would give 1024 + 2048 = 3072 frames. The words are taken from
    // the plain file for both names, so unity.bin has to report the same latency.
    const Bytes plain = ReadModelFile("unity.plain.bin");
    const std::int32_t expectedLatency =
        HeaderWord(plain, 20) * (HeaderWord(plain, 32) - 1) + HeaderWord(plain, 16);
    for (const char* name : {"unity.plain.bin", "unity.bin"}) {
        SCOPED_TRACE(name);
        const Bytes model = ReadModelFile(name);
        FrontEnd fe(model);
        ASSERT_EQ(fe.status(), 0);
        std::uint32_t instance = 0, scratch = 0, in = 0, out = 0;
        const auto size = static_cast<std::uint32_t>(model.size());
        ASSERT_EQ(NeuralRuntimeGetMemorySizes(model.data(), size, 0, &instance, &scratch, &in, &out), 0);
        // Stream hands the feature buffer straight to the network, so the two must agree on its
        // size in bytes.
        ASSERT_EQ(in, fe.featureFloats() * 4);
        std::vector<std::uint64_t> block(instance / 8 + 1), work(scratch / 8 + 1);
        NeuralRuntimeHandle* network = nullptr;
        ASSERT_EQ(NeuralRuntimeCreate(&network, block.data(), instance, nullptr, model.data(), size, 0), 0);

        const StreamRun run = Stream(fe, 2, 12, 0.5f, nullptr, network, work.data());
        EXPECT_EQ(run.latency, expectedLatency);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            const auto expected = Delayed(run.input[c], run.latency);
            // Comparing from frame 0 includes the lead-in, where the expected signal is zero:
            // anything the front end puts out before its latency has passed counts as error.
            EXPECT_LT(RelativeErrorDb(run.dialogue[c], expected, 0), -100.0);
            // The residual should be silence, so it has no reference of its own and is measured
            // against the energy of the delayed input. -80 dB is 1e-4 of the amplitude.
            EXPECT_LT(EnergyDb(run.residual[c]) - EnergyDb(expected), -80.0);
        }
        NeuralRuntimeRelease(network, nullptr);
    }
}

// Builds a design whose 24 bands cover the bins 0 to fftSize / 2 without gap or overlap, each bin
// with weight 1. Equal masks in all bands therefore act as one flat gain over the spectrum, which
// is what lets the dialogue come back as the plain input.
ModelGen::ModelDesign FrontEndDesign(std::uint32_t fftSize, std::uint32_t hop, std::uint32_t history, bool three,
                                     std::int8_t streams, std::uint8_t format) {
    ModelGen::ModelDesign d;
    d.fftSize = fftSize;
    d.hopSize = hop;
    d.historyFrames = history;
    d.threeChannels = three ? 1 : 0;
    d.streamCount = streams;
    d.format = format;
    const std::uint32_t bins = fftSize / 2 + 1;
    const std::uint32_t bands = 24;
    std::uint32_t start = 0;
    for (std::uint32_t k = 0; k < bands; ++k) {
        // Band ends grow with the square of the index, and the added k + 1 keeps each band at
        // least one bin wide. With 1025 bins, band 0 ends at 1025 / 576 + 1 = 2 and band 1 at 4100
        // / 576 + 2 = 9, so they hold 2 and 7 bins. The last band is set to end at `bins`, because
        // the formula would give 1025 + 24 = 1049 and run past the spectrum.
        const std::uint32_t end = k + 1 == bands ? bins : (k + 1) * (k + 1) * bins / (bands * bands) + k + 1;
        d.bands.push_back({start, end - start});
        for (std::uint32_t i = start; i < end; ++i) d.bandWeights.push_back(1.0f);
        start = end;
    }
    // Square-root periodic Hann: the overlap-add of its square at N/4 hops is 2, at N/2 hops 1.
    for (std::uint32_t i = 0; i < fftSize; ++i) {
        d.window.push_back(static_cast<float>(std::sin(std::numbers::pi * i / fftSize)));
    }
    // Undoes the sum of the overlapping squared windows: with N = 2048, a hop of 1024 gives gain 1
    // for a sum of 1, and a hop of 512 gives 0.5 for a sum of 2.
    d.windowGain = 2.0f * static_cast<float>(hop) / static_cast<float>(fftSize);
    return d;
}

// Front-end layouts beyond the generated models, all with masks of 1: the
// dialogue is the (pre-filtered) input delayed by H (K - 1) + N, and the
// residual, the input history minus the dialogue, lines up with it.
TEST(SpectralFrontEnd, EveryLayoutLinesUpDialogueAndResidual) {
    struct Case {
        const char* what;
        std::uint32_t fftSize, hop, history;
        bool three;
        std::int8_t streams;
        std::uint8_t format;
        std::int32_t channels, extraHops;
    };
    // The expected latencies follow from the columns: 1024 * 1 + 2048 = 3072 for the first case,
    // 2048 with one history frame, 512 + 2048 = 2560 at the quarter hop. Two extra hops on one
    // history frame give 1024 * 2 + 2048 = 4096.
    const Case cases[] = {
        {"two channels, N = 2H, K = 2", 2048, 1024, 2, false, 4, 0, 2, 0},
        {"one history frame: latency N", 2048, 1024, 1, false, 4, 0, 2, 0},
        {"N = 4H overlap-add", 2048, 512, 2, false, 4, 0, 2, 0},
        {"three channels, five streams", 2048, 1024, 2, true, 5, 0, 3, 0},
        {"three-channel model given two", 2048, 1024, 2, true, 5, 0, 2, 0},
        {"pre-filter on", 2048, 1024, 3, false, 4, 0x10, 2, 0},
        {"extra history hops", 2048, 1024, 1, false, 4, 0, 2, 2},
        {"mid and side unused with three streams", 2048, 1024, 2, false, 3, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto design = FrontEndDesign(c.fftSize, c.hop, c.history, c.three, c.streams, c.format);
        const Bytes model = ModelGen::WriteModel(design, 1, 0);
        FrontEnd fe(model, c.extraHops);
        ASSERT_EQ(fe.status(), 0);
        std::int32_t channels = 0, hop = 0;
        SpectralFrontEndQuery(fe.handle(), nullptr, &hop, &channels, nullptr, nullptr);
        // Query reports the channels of the model, not of the stream: the three-channel model
        // given two still answers 3.
        EXPECT_EQ(channels, c.three ? 3 : 2);
        EXPECT_EQ(hop, static_cast<std::int32_t>(c.hop));
        // A mask value is an exponent of ten, so 0 here stands for a gain of 1.
        const std::vector<float> masks(fe.featureFloats(), 0.0f);
        const StreamRun run = Stream(fe, c.channels, 14, 0.4f, &masks);
        EXPECT_EQ(run.latency, static_cast<std::int32_t>(c.hop * (c.history + c.extraHops - 1) + c.fftSize));
        for (int ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            const auto expected = Delayed(run.input[ch], run.latency);
            // With the pre-filter on, the dialogue is the filtered input and cannot equal the raw
            // one. The residual is still checked, since it is taken from the same filtered history
            // and has to cancel in either case.
            if (c.format == 0) {
                EXPECT_LT(RelativeErrorDb(run.dialogue[ch], expected, 0), -100.0);
            }
            EXPECT_LT(EnergyDb(run.residual[ch]) - EnergyDb(expected), -80.0);
        }
    }
}

using ClearDialogueTest::Join;

// Analyse's features against a plain recomputation from the design's
// window and bands (`design.window`, `design.bands`): the newest fftSize
// input samples windowed and transformed, each channel's magnitudes and
// half those of the first two channels' sum and difference, pooled per band,
// scaled and offset; the same bits every hop, with the history ring wrapping
// (fftSize not a multiple of the hop) and not.
TEST(SpectralFrontEnd, FeaturesEqualAPlainRecomputationBitForBit) {
    struct Case {
        const char* what;
        std::uint32_t fftSize, hop, history;
        bool three;
        std::int8_t streams;
        std::int32_t channels;
    };
    // With a hop of 384 the third hop ends at frame 1152, past a window of 1024, so a frame no
    // longer begins on a hop boundary.
    const Case cases[] = {
        {"three channels, five streams", 2048, 1024, 2, true, 5, 3},
        {"hops that wrap the history", 1024, 384, 2, false, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto design = FrontEndDesign(c.fftSize, c.hop, c.history, c.three, c.streams, 0);
        // Values other than 1 and 0 make a forgotten scale or offset show. The floor feature
        // becomes 1.3 * -3 + 0.2 = -3.7.
        design.featureScale = 1.3f;
        design.featureOffset = 0.2f;
        const Bytes model = ModelGen::WriteModel(design, 1, 0);
        FrontEnd fe(model);
        ASSERT_EQ(fe.status(), 0);
        const std::size_t n = c.fftSize, h = c.hop, bins = n / 2 + 1, bands = design.bands.size();
        // The recomputation uses the RealFft functions and not another transform, because a
        // different order of float operations would round differently and break the comparison of
        // bits.
        std::vector<std::uint64_t> fftBlock(RealFftStateSize(static_cast<std::int32_t>(n)) / 8 + 1);
        auto* fft = reinterpret_cast<RealFft*>(fftBlock.data());
        ASSERT_EQ(RealFftInit(fft, static_cast<std::int32_t>(n)), 0);
        // `past` begins with n zeros, matching the empty history of a new front end, and then
        // grows by one hop per round.
        std::vector<std::vector<float>> input, past(static_cast<std::size_t>(c.channels), std::vector<float>(n, 0.0f));
        for (int ch = 0; ch < c.channels; ++ch) input.push_back(TestSignal(h * 9, ch, 0.6f));
        std::vector<float> features, work(n), fftScratch(2 * n);
        for (std::size_t t = 0; t < 9; ++t) {
            std::vector<const float*> in;
            for (int ch = 0; ch < c.channels; ++ch) in.push_back(input[ch].data() + t * h);
            ASSERT_EQ(fe.Analyse(in, features, static_cast<std::int32_t>(h)), 0);

            std::vector<std::vector<float>> spectra, magnitudes(static_cast<std::size_t>(c.streams));
            for (int ch = 0; ch < c.channels; ++ch) {
                past[ch].insert(past[ch].end(), in[ch], in[ch] + h);
                // The frame is always the newest n samples. In the first round with n = 1024 and a
                // hop of 384 it holds 640 zeros followed by the 384 new samples.
                const float* frame = past[ch].data() + past[ch].size() - n;
                for (std::size_t i = 0; i < n; ++i) work[i] = frame[i] * design.window[i];
                std::vector<float> x(2 * bins + 2);
                ASSERT_EQ(RealFftForward(fft, work.data(), x.data(), fftScratch.data()), 0);
                // Streams 2 and 3 belong to the sum and difference when there are more than three
                // streams, so the third channel goes to stream 4 of five. With only three streams
                // it would take stream 2.
                std::vector<float>& m = magnitudes[static_cast<std::size_t>(ch < 2 ? ch : (c.streams == 5 ? 4 : 2))];
                // The spectrum is interleaved, real part at 2b and imaginary part at 2b + 1. The
                // plain float square root is kept on purpose of equal bits; std::hypot could round
                // differently.
                for (std::size_t b = 0; b < bins; ++b) m.push_back(std::sqrt(x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1]));
                spectra.push_back(x);
            }
            for (std::size_t b = 0; b < bins && c.streams > 3; ++b) {
                const std::vector<float>&x0 = spectra[0], &x1 = spectra[1];
                const float sr = x0[2 * b] + x1[2 * b], si = x0[2 * b + 1] + x1[2 * b + 1];
                const float dr = x0[2 * b] - x1[2 * b], di = x0[2 * b + 1] - x1[2 * b + 1];
                // The half is applied after the root. Halving the parts first is the same on
                // paper, but the order used here is the one being compared.
                magnitudes[2].push_back(std::sqrt(sr * sr + si * si) * 0.5f);
                magnitudes[3].push_back(std::sqrt(dr * dr + di * di) * 0.5f);
            }
            std::vector<float> expected;
            for (const std::vector<float>& m : magnitudes) {
                // Catches a stream that no channel and no sum or difference filled, before the
                // bands index into it.
                ASSERT_EQ(m.size(), bins);
                // The weights of all bands lie one after another, so w moves on by each band's bin
                // count and starts again from the front for the next stream.
                const float* w = design.bandWeights.data();
                for (std::size_t b = 0; b < bands; ++b) {
                    float sum = 0.0f;
                    for (std::uint32_t i = 0; i < design.bands[b].binCount; ++i) sum += m[design.bands[b].startBin + i] * w[i];
                    w += design.bands[b].binCount;
                    // The floor of -3 is log10(0.001), so the feature does not jump where the
                    // floor takes over. A sum of 0.01 gives 1.3 * -2 + 0.2 = -2.4.
                    expected.push_back(design.featureScale * (sum < 0.001f ? -3.0f : std::log10(sum)) + design.featureOffset);
                }
            }
            ASSERT_EQ(features.size(), expected.size());
            EXPECT_EQ(std::memcmp(features.data(), expected.data(), 4 * expected.size()), 0) << "hop " << t;
        }
    }
}


// Analysis and synthesis of a model with random band weights, normalisation
// and masks against numpy: features of every hop, and the dialogue and
// residual of the masks applied K hops later with the mid/side combination.
TEST(SpectralFrontEnd, FeaturesDialogueAndResidualMatchNumpy) {
    const Bytes model = ReadModelFile("random-float-2.plain.bin");
    FrontEnd fe(model);
    ASSERT_EQ(fe.status(), 0);
    // The hop is fixed here while the script reads its own from the model, so the model must have
    // a hop of 1024.
    constexpr std::int32_t kHops = 5, kHop = 1024;
    const std::vector<float> left = TestSignal(kHops * kHop, 0, 0.3f), right = TestSignal(kHops * kHop, 1, 0.2f);
    std::vector<float> masks = Noise(static_cast<std::size_t>(fe.featureFloats()) * kHops, 7);
    for (float& m : masks) m *= 0.5f;
    std::vector<float> features, allFeatures, dialogue, residual;
    for (std::int32_t t = 0; t < kHops; ++t) {
        ASSERT_EQ(fe.Analyse({left.data() + t * kHop, right.data() + t * kHop}, features, kHop), 0);
        allFeatures.insert(allFeatures.end(), features.begin(), features.end());
        // Each hop gets its own slice of the noise, so masks applied to the wrong hop change the
        // result. The script takes the same values as rows of hops, streams and bands.
        const std::vector<float> m(masks.begin() + static_cast<std::ptrdiff_t>(t * fe.featureFloats()),
                                   masks.begin() + static_cast<std::ptrdiff_t>((t + 1) * fe.featureFloats()));
        std::vector<std::vector<float>> d, r;
        ASSERT_EQ(fe.Synthesise(m, d, r, 2, kHop), 0);
        // Stored as left hop, right hop, next left hop and so on, the order in which the script
        // prints its samples.
        dialogue.insert(dialogue.end(), d[0].begin(), d[0].end());
        dialogue.insert(dialogue.end(), d[1].begin(), d[1].end());
        residual.insert(residual.end(), r[0].begin(), r[0].end());
        residual.insert(residual.end(), r[1].begin(), r[1].end());
    }
    // The script reads four lines: model path, left, right and masks. The masks of hop t shape the
    // spectrum of hop t - K, or silence while t < K. That frame starts at sample (t - K + 1) H - N
    // and leaves at t H, which is where the latency H (K - 1) + N comes from. Mid and side are
    // masked first and recombined, then the left and right masks follow. The residual is the
    // delayed input minus the dialogue before clipping; each is clipped to [-1, 1] on its own.
    const auto result = Kiv::Testing::RunPython(
        "import sys, struct\n"
        "import numpy as np\n"
        "lines = sys.stdin.read().split('\\n')\n"
        "m = open(lines[0], 'rb').read()\n"
        "i32 = lambda o: struct.unpack_from('<i', m, o)[0]\n"
        "f32 = lambda o: struct.unpack_from('<f', m, o)[0]\n"
        "N, H, K, B, S = i32(16), i32(20), i32(32), i32(36), m[64]\n"
        "win = np.frombuffer(m, '<f4', N, i32(24)).astype(np.float64)\n"
        "gain, fs, fo, ms, mo = f32(28), f32(48), f32(52), f32(56), f32(60)\n"
        "table = np.frombuffer(m, '<u4', 2 * B, i32(44)).reshape(B, 2)\n"
        "w = np.frombuffer(m, '<f4', int(table[:, 1].sum()), i32(40)).astype(np.float64)\n"
        "x = [np.array(lines[i].split(), dtype=np.float64) for i in (1, 2)]\n"
        "masks = np.array(lines[3].split(), dtype=np.float64).reshape(-1, S, B)\n"
        "hops = len(x[0]) // H\n"
        "def pool(mag):\n"
        "    out, at = np.zeros(B), 0\n"
        "    for k, (s, c) in enumerate(table):\n"
        "        out[k] = np.dot(mag[s:s + c], w[at:at + c]); at += c\n"
        "    return out\n"
        "def expand(bm):\n"
        "    out, at = np.zeros(N // 2 + 1), 0\n"
        "    for k, (s, c) in enumerate(table):\n"
        "        out[s:s + c] += bm[k] * w[at:at + c]; at += c\n"
        "    return out\n"
        "pad = [np.concatenate([np.zeros(N - H), c]) for c in x]\n"
        "spectra, feats, dia = [], [], [[], []]\n"
        "ola = [np.zeros(N - H), np.zeros(N - H)]\n"
        "for t in range(hops):\n"
        "    X = [np.fft.rfft(p[t * H:t * H + N] * win) for p in pad]\n"
        "    spectra.append(X)\n"
        "    mags = [abs(X[0]), abs(X[1]), abs(X[0] + X[1]) / 2, abs(X[0] - X[1]) / 2]\n"
        "    for j in range(S):\n"
        "        v = pool(mags[j]) if j < 4 else np.zeros(B)\n"
        "        v = np.where(v < 0.001, -3.0, np.log10(np.maximum(v, 1e-30)))\n"
        "        feats.extend(fs * v + fo)\n"
        "    old = spectra[t - K] if t >= K else [np.zeros(N // 2 + 1, complex)] * 2\n"
        "    bm = [expand(10.0 ** (ms * masks[t][j] + mo)) for j in range(S)]\n"
        "    M = (old[0] + old[1]) / 2 * bm[2]; D = (old[0] - old[1]) / 2 * bm[3]\n"
        "    Y = [(M + D) * bm[0], (M - D) * bm[1]]\n"
        "    for c in range(2):\n"
        "        y = np.fft.irfft(Y[c], N) * win * gain\n"
        "        out = y[:H] + ola[c][:H]\n"
        "        ola[c] = np.concatenate([ola[c][H:] + y[H:N - H], y[N - H:]])\n"
        "        dia[c].append(out)\n"
        "L = H * (K - 1) + N\n"
        "print(' '.join('%.9g' % v for v in feats))\n"
        "d, r = [], []\n"
        "for t in range(hops):\n"
        "    for c in range(2):\n"
        "        d.extend(np.clip(dia[c][t], -1, 1))\n"
        "        delayed = np.concatenate([np.zeros(L), x[c]])[t * H:t * H + H]\n"
        "        r.extend(np.clip(delayed - dia[c][t], -1, 1))\n"
        "print(' '.join('%.9g' % v for v in d))\n"
        "print(' '.join('%.9g' % v for v in r))\n",
        std::string(KIV_MODEL_DIR) + "/random-float-2.plain.bin\n" + Join(left) + "\n" + Join(right) + "\n" +
            Join(masks) + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream in(result.output);
    std::string line;
    std::vector<std::vector<double>> expected;
    // Each printed line becomes one list: features, dialogue, residual. A stray line in the output
    // would fail the count of three below.
    while (std::getline(in, line)) {
        std::istringstream values(line);
        expected.emplace_back();
        double v;
        while (values >> v) expected.back().push_back(v);
    }
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_EQ(expected[0].size(), allFeatures.size());
    // The reference works in double and the front end in float, so the match is within a tolerance
    // and not bit for bit.
    for (std::size_t i = 0; i < allFeatures.size(); ++i) EXPECT_NEAR(allFeatures[i], expected[0][i], 2e-4) << i;
    ASSERT_EQ(expected[1].size(), dialogue.size());
    ASSERT_EQ(expected[2].size(), residual.size());
    // Only the largest difference is kept, so a mismatch gives one failure and not one for each of
    // the 10240 samples.
    double worstD = 0.0, worstR = 0.0;
    for (std::size_t i = 0; i < dialogue.size(); ++i) {
        worstD = std::max(worstD, std::fabs(dialogue[i] - expected[1][i]));
        worstR = std::max(worstR, std::fabs(residual[i] - expected[2][i]));
    }
    EXPECT_LT(worstD, 1e-5);
    EXPECT_LT(worstR, 1e-5);
}

// These two overwrite four bytes in place, so the tests use them on a copy of a valid model; at +
// 4 must lie within it.
void PutWord(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void PutFloat(Bytes& b, std::size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// Sizes, offsets and band indices that do not fit the container or the front
// end are refused before anything is read.
TEST(SpectralFrontEnd, RefusesModelsThatDoNotFit) {
    const Bytes plain = ReadModelFile("gate.plain.bin");
    const auto size = static_cast<std::uint32_t>(plain.size());
    const std::int32_t table = HeaderWord(plain, ModelHeaderField::BandTableOffset);
    const std::int32_t window = HeaderWord(plain, ModelHeaderField::WindowOffset);
    const std::int32_t bands = HeaderWord(plain, ModelHeaderField::BandCount);
    std::uint32_t headBytes = 0;
    // The window and the band weights have to lie within the first headBytes bytes, which is why
    // several cases below are built from this size.
    ASSERT_EQ(ModelHeadBytes(plain.data(), size, &headBytes), 0);
    struct Case {
        const char* what;
        std::size_t at;
        std::int32_t value;
    };
    // The values sit just past a limit where one exists. With an fft size of 2048 the hop may be
    // 1024 at most, and the bins run from 0 to 1024, so 1025 is the first bad start and 1026 one
    // band too many. A window 64 bytes before the end of the head has room for 16 floats only. A
    // band table entry takes 8 bytes, start then count, so 8 * (bands - 1) reaches the last one.
    const Case words[] = {
        {"hop above half the fft size", ModelHeaderField::HopSize, 1025},
        {"hop zero", ModelHeaderField::HopSize, 0},
        {"window past the head", ModelHeaderField::WindowOffset, static_cast<std::int32_t>(headBytes) - 64},
        {"negative window offset", ModelHeaderField::WindowOffset, -4096},
        {"band weights past the head", ModelHeaderField::BandWeightsOffset, table},
        {"band table past the container", ModelHeaderField::BandTableOffset, static_cast<std::int32_t>(size)},
        {"band start past the bins", static_cast<std::size_t>(table) + 8 * (bands - 1), 1025},
        {"band count past the bins", static_cast<std::size_t>(table) + 8 * (bands - 1) + 4, 1000},
        {"more bands than bins", ModelHeaderField::BandCount, 1026},
        {"fft size beyond the transform", ModelHeaderField::FftSize, 1 << 17},
        {"fft size not a power of two", ModelHeaderField::FftSize, 3000},
    };
    for (const Case& c : words) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case leaves one change to a valid model, so the refusal can only
        // come from that change.
        Bytes bad = plain;
        PutWord(bad, c.at, c.value);
        FrontEnd fe(bad);
        EXPECT_EQ(fe.status(), 4);
    }
    struct ByteCase {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::uint8_t threeChannels;
    };
    const ByteCase bytes[] = {
        {"version 3", ModelHeaderField::Version, 3, 0},
        {"one stream", ModelHeaderField::StreamCount, 1, 0},
        {"six streams", ModelHeaderField::StreamCount, 6, 0},
        {"three channels on two streams", ModelHeaderField::StreamCount, 2, 1},
        {"lead-in not zero", 9, 1, 0},
    };
    for (const ByteCase& c : bytes) {
        SCOPED_TRACE(c.what);
        Bytes bad = plain;
        bad[c.at] = c.value;
        // Written in each case, since the smallest valid stream count depends on it: the case with
        // two streams is refused as a three-channel model.
        bad[ModelHeaderField::ThreeChannels] = c.threeChannels;
        FrontEnd fe(bad);
        EXPECT_EQ(fe.status(), 4);
    }
    for (const char* what : {"nan window value", "infinite band weight", "nan mask scale"}) {
        SCOPED_TRACE(what);
        Bytes bad = plain;
        const std::string w = what;
        // The window offset + 400 bytes is coefficient 100, and the weights offset, read from byte
        // 40, + 12 bytes is weight 3. Both lie inside their tables, so the offsets are valid and
        // the value alone is the reason for refusal.
        const std::size_t at = w == "nan window value" ? static_cast<std::size_t>(window) + 400
                               : w == "nan mask scale" ? ModelHeaderField::MaskScale
                                                       : static_cast<std::size_t>(HeaderWord(plain, 40)) + 12;
        PutFloat(bad, at, w == "infinite band weight" ? std::numeric_limits<float>::infinity()
                                                      : std::numeric_limits<float>::quiet_NaN());
        FrontEnd fe(bad);
        EXPECT_EQ(fe.status(), 4);
    }

    // The head must fit the bytes the caller says are there.
    std::uint32_t bytesNeeded = 0;
    // Sixteen bytes less than the head is refused and exactly the head is enough: the sizes can be
    // worked out without the rest of the container. The calls with 96 and 16 bytes fail because
    // the tables are not covered.
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), headBytes - 16, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr),
              4);
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), headBytes, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), 96, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), 16, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr), 4);
    Bytes kindOne = plain;
    kindOne[0] = 1;
    kindOne[2] = 10;
    EXPECT_EQ(SpectralFrontEndGetSizes(kindOne.data(), size, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr), 4);

    // Arguments: resolution, extra hops, memory.
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), size, 100, 0, &bytesNeeded, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), size, 64, 0, &bytesNeeded, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SpectralFrontEndGetSizes(plain.data(), size, 128, -1, &bytesNeeded, nullptr, nullptr, nullptr), 2);
    ASSERT_EQ(SpectralFrontEndGetSizes(plain.data(), size, 128, 0, &bytesNeeded, nullptr, nullptr, nullptr), 0);
    // One word more than in FrontEnd, because the misaligned attempt below starts 4 bytes in and
    // still claims bytesNeeded bytes.
    std::vector<std::uint64_t> memory(bytesNeeded / 8 + 2);
    SpectralFrontEndHandle* handle = nullptr;
    // One byte short gives 6, null memory 1 and a misaligned address 2. The same block then works,
    // so the failed attempts leave nothing behind that hinders a later Create.
    EXPECT_EQ(SpectralFrontEndCreate(&handle, memory.data(), bytesNeeded - 1, plain.data(), size, 128, 0), 6);
    EXPECT_EQ(SpectralFrontEndCreate(&handle, nullptr, bytesNeeded, plain.data(), size, 128, 0), 1);
    EXPECT_EQ(SpectralFrontEndCreate(&handle, reinterpret_cast<std::uint8_t*>(memory.data()) + 4, bytesNeeded,
                                     plain.data(), size, 128, 0),
              2);
    EXPECT_EQ(SpectralFrontEndCreate(&handle, memory.data(), bytesNeeded, plain.data(), size, 128, 0), 0);
    std::uint8_t lead[16];
    std::int32_t rate = 0;
    EXPECT_EQ(SpectralFrontEndQuery(handle, lead, nullptr, nullptr, nullptr, &rate), 0);
    // The first 16 bytes of the container come back unchanged from Query.
    EXPECT_EQ(std::memcmp(lead, plain.data(), 16), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(SpectralFrontEndSetParameters(handle, -60.0f, 0.0f, 8, 0, 0), 0);
    EXPECT_EQ(SpectralFrontEndSetParameters(handle, -60.0f, 0.0f, 8, 0, 1), 2);
}

// A frame count other than the hop and a channel count that does not fit are
// refused without touching the state; so a stream with refused calls in it
// gives the same output as one without.
TEST(SpectralFrontEnd, RefusedCallsChangeNothingAndResetStartsOver) {
    const Bytes model = ReadModelFile("gate.bin");
    FrontEnd a(model), b(model);
    ASSERT_EQ(a.status(), 0);
    ASSERT_EQ(b.status(), 0);
    const std::vector<float> masks(a.featureFloats(), 0.0f);
    const auto l = TestSignal(4096, 0, 0.5f), r = TestSignal(4096, 1, 0.5f);
    std::vector<float> fa, fb;
    std::vector<std::vector<float>> da, ra, db, rb;
    for (int t = 0; t < 4; ++t) {
        const std::vector<const float*> in{l.data() + 1024 * t, r.data() + 1024 * t};
        // Only b gets the refused calls, and before its valid ones, so any state they moved would
        // make it differ from a in the same round. A wrong frame count gives 2, a wrong channel
        // count 6.
        EXPECT_EQ(b.Analyse(in, fb, 512), 2);
        EXPECT_EQ(b.Analyse({in[0]}, fb, 1024), 6);
        EXPECT_EQ(b.Synthesise(masks, db, rb, 2, 1023), 2);
        EXPECT_EQ(b.Synthesise(masks, db, rb, 3, 1024), 6);
        ASSERT_EQ(a.Analyse(in, fa, 1024), 0);
        ASSERT_EQ(b.Analyse(in, fb, 1024), 0);
        // Compared without tolerance: both run the same code on the same input, so any difference
        // comes from state.
        EXPECT_EQ(fa, fb);
        ASSERT_EQ(a.Synthesise(masks, da, ra, 2, 1024), 0);
        ASSERT_EQ(b.Synthesise(masks, db, rb, 2, 1024), 0);
        EXPECT_EQ(da, db);
        EXPECT_EQ(ra, rb);
    }
    // After a reset the front end answers like a new one.
    ASSERT_EQ(SpectralFrontEndReset(a.handle()), 0);
    FrontEnd c(model);
    std::vector<float> fc;
    std::vector<std::vector<float>> dc, rc;
    // One hop is enough after the reset. The output lags by more than a hop, so it is drawn from
    // earlier input, and history left over from the first run would be heard at once.
    const std::vector<const float*> in{r.data(), l.data()};
    ASSERT_EQ(a.Analyse(in, fa, 1024), 0);
    ASSERT_EQ(c.Analyse(in, fc, 1024), 0);
    EXPECT_EQ(fa, fc);
    ASSERT_EQ(a.Synthesise(masks, da, ra, 2, 1024), 0);
    ASSERT_EQ(c.Synthesise(masks, dc, rc, 2, 1024), 0);
    EXPECT_EQ(da, dc);
    EXPECT_EQ(ra, rc);
    EXPECT_EQ(SpectralFrontEndRelease(a.handle()), 0);
    // A released handle is refused with 2. The call may still look at it, because the block
    // belongs to the wrapper and not to the front end.
    EXPECT_EQ(a.Analyse(in, fa, 1024), 2);
}

// Silence gives the floor feature; loud input and huge masks stay within
// [-1, 1]; a non-finite sample or mask does not stick in the state.
TEST(SpectralFrontEnd, FloorLimitsAndNonFiniteValues) {
    const Bytes model = ReadModelFile("random-float-1.plain.bin");
    FrontEnd fe(model);
    ASSERT_EQ(fe.status(), 0);
    ModelDescriptor d{};
    ASSERT_EQ(ReadModelHeader(&d, nullptr, nullptr, 0, 0, model.data(), 96), 0);
    std::vector<float> features;
    const std::vector<float> silence(1024, 0.0f);
    // The second channel is null, which is accepted. Each feature then sits at the floor of -3,
    // scaled and offset by the values that the header read above supplied.
    ASSERT_EQ(fe.Analyse({silence.data(), nullptr}, features, 1024), 0);
    for (float f : features) EXPECT_FLOAT_EQ(f, -3.0f * d.featureScale + d.featureOffset);

    std::vector<float> loud = TestSignal(1024, 0, 3.0f);
    std::vector<float> masks(fe.featureFloats(), 3.0f);
    std::vector<std::vector<float>> dia, res;
    // Shows that the limiter was really at work; without it, the test would also pass on output
    // that never came near 1.
    bool reachedLimit = false;
    // Several hops are needed, because the dialogue stays silent until the loud input has come
    // through the latency.
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(fe.Analyse({loud.data(), loud.data()}, features, 1024), 0);
        ASSERT_EQ(fe.Synthesise(masks, dia, res, 2, 1024), 0);
        for (const auto& ch : dia) {
            for (float v : ch) {
                // A NaN fails this comparison too, so the check covers more than the range.
                ASSERT_LE(std::fabs(v), 1.0f);
                reachedLimit = reachedLimit || std::fabs(v) == 1.0f;
            }
        }
        for (const auto& ch : res) {
            for (float v : ch) ASSERT_LE(std::fabs(v), 1.0f);
        }
    }
    EXPECT_TRUE(reachedLimit);

    // A NaN sample and an infinite mask, then ordinary hops: every output is
    // finite and, once the bad hop has passed, the front end answers like one
    // that never saw it.
    std::vector<float> bad = TestSignal(1024, 1, 0.3f);
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    bad[200] = std::numeric_limits<float>::infinity();
    masks.assign(fe.featureFloats(), 0.0f);
    // A mask is an exponent of ten, so 1e30 is finite as given but overflows once raised with a
    // positive mask scale.
    std::vector<float> hugeMasks(fe.featureFloats(), 1e30f);
    ASSERT_EQ(fe.Analyse({bad.data(), bad.data()}, features, 1024), 0);
    ASSERT_EQ(fe.Synthesise(hugeMasks, dia, res, 2, 1024), 0);
    // `clean` starts only now, while fe has already taken silence, loud hops and the bad hop. From
    // here on both get the same input, so they can agree only once the older input has left fe.
    FrontEnd clean(model);
    const auto x = TestSignal(8 * 1024, 2, 0.3f);
    std::vector<std::vector<float>> dc, rc;
    std::vector<float> fc;
    for (int t = 0; t < 8; ++t) {
        const std::vector<const float*> in{x.data() + 1024 * t, x.data() + 1024 * t};
        ASSERT_EQ(fe.Analyse(in, features, 1024), 0);
        ASSERT_EQ(fe.Synthesise(masks, dia, res, 2, 1024), 0);
        ASSERT_EQ(clean.Analyse(in, fc, 1024), 0);
        ASSERT_EQ(clean.Synthesise(masks, dc, rc, 2, 1024), 0);
        // Checked from the first hop on, where the analysis window may still reach back into the
        // bad one.
        for (float f : features) ASSERT_TRUE(std::isfinite(f));
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < 1024; ++i) {
                ASSERT_TRUE(std::isfinite(dia[c][i]) && std::isfinite(res[c][i]));
                // The dialogue reaches back over three hops of input before the current one.
                if (t >= 4) {
                    ASSERT_NEAR(dia[c][i], dc[c][i], 1e-6f) << t << ' ' << i;
                }
            }
        }
    }
}

}  // namespace
