// The enhancer object: sizing, creation in caller memory, settings and
// properties, reset and release; the remix stage, delay lines, level curves
// and the presence cascade's coefficient sets. The frame step is in
// EnhancerProcess.cpp. Nothing here allocates after creation.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "EnhancerEngine.h"

namespace {

using namespace KivEnhancerStatus;

// 10 steps x 4 sections (a1, a2, b0, b1 = a1, b2), single precision.
constexpr BiquadCoefficients kPresence[10][4] = {
    {
        {-1.99248397f, 0.992593586f, 0.999957621f, -1.99248397f, 0.992636025f},
        {-1.90280604f, 0.905824423f, 1.00319397f, -1.90280604f, 0.902630627f},
        {-1.43696296f, 0.53919518f, 1.02339494f, -1.43696296f, 0.515799999f},
        {-0.412223488f, 0.282429814f, 0.991026521f, -0.412223488f, 0.291403294f},
    },
    {
        {-1.99239898f, 0.992508173f, 0.999914706f, -1.99239898f, 0.992593527f},
        {-1.90280604f, 0.905824423f, 1.00660396f, -1.90280604f, 0.899220288f},
        {-1.43696296f, 0.53919518f, 1.04916596f, -1.43696296f, 0.490029097f},
        {-0.408464193f, 0.27073431f, 0.981988609f, -0.408464193f, 0.288745701f},
    },
    {
        {-1.99231303f, 0.992421806f, 0.999871373f, -1.99231303f, 0.992550492f},
        {-1.90280604f, 0.905824423f, 1.01024604f, -1.90280604f, 0.895578682f},
        {-1.43696296f, 0.53919518f, 1.07755303f, -1.43696296f, 0.461642414f},
        {-0.40467909f, 0.258958787f, 0.972888827f, -0.40467909f, 0.286069989f},
    },
    {
        {-1.99222505f, 0.992334306f, 0.999827504f, -1.99222505f, 0.992506802f},
        {-1.90280604f, 0.905824423f, 1.01413405f, -1.90280604f, 0.891690016f},
        {-1.43696296f, 0.53919518f, 1.10882294f, -1.43696296f, 0.430372089f},
        {-0.400868893f, 0.2471053f, 0.963728786f, -0.400868893f, 0.283376604f},
    },
    {
        {-1.99213696f, 0.992245972f, 0.999783218f, -1.99213696f, 0.992462873f},
        {-1.90280604f, 0.905824423f, 1.01828694f, -1.90280604f, 0.887537718f},
        {-1.43696296f, 0.53919518f, 1.14326704f, -1.43696296f, 0.395928591f},
        {-0.397035003f, 0.235178098f, 0.954511821f, -0.397035003f, 0.280666411f},
    },
    {
        {-1.992046f, 0.992154717f, 0.999737322f, -1.992046f, 0.992417276f},
        {-1.90280604f, 0.905824423f, 1.02281499f, -1.90280604f, 0.883009315f},
        {-1.43696296f, 0.53919518f, 1.18202901f, -1.43696296f, 0.357165813f},
        {-0.393098414f, 0.2229314f, 0.945047796f, -0.393098414f, 0.277883589f},
    },
    {
        {-1.99195695f, 0.992066085f, 0.999692917f, -1.99195695f, 0.992373228f},
        {-1.90280604f, 0.905824423f, 1.02745497f, -1.90280604f, 0.878368974f},
        {-1.43696296f, 0.53919518f, 1.22300303f, -1.43696296f, 0.316191912f},
        {-0.389299393f, 0.211112395f, 0.935914516f, -0.389299393f, 0.275198013f},
    },
    {
        {-1.99186504f, 0.991974473f, 0.999646902f, -1.99186504f, 0.992327571f},
        {-1.90280604f, 0.905824423f, 1.032511f, -1.90280604f, 0.87331301f},
        {-1.43696296f, 0.53919518f, 1.26904202f, -1.43696296f, 0.270152807f},
        {-0.385399699f, 0.198980704f, 0.926539183f, -0.385399699f, 0.272441298f},
    },
    {
        {-1.99177301f, 0.991882026f, 0.99960053f, -1.99177301f, 0.992281616f},
        {-1.90280604f, 0.905824423f, 1.03790998f, -1.90280604f, 0.867914319f},
        {-1.43696296f, 0.53919518f, 1.31975496f, -1.43696296f, 0.219440207f},
        {-0.381480485f, 0.186787993f, 0.917117178f, -0.381480485f, 0.269670814f},
    },
    {
        {-1.99167895f, 0.991788387f, 0.999553502f, -1.99167895f, 0.992234886f},
        {-1.90280604f, 0.905824423f, 1.04367495f, -1.90280604f, 0.862149298f},
        {-1.43696296f, 0.53919518f, 1.37561798f, -1.43696296f, 0.163577497f},
        {-0.377542585f, 0.174537301f, 0.907650173f, -0.377542585f, 0.266887099f},
    },
};

// One corner of a level curve: point is an index from 0 to 48 and db the gain in decibels there. A
// table must list its points in rising order, since Interpolate divides by the distance between
// neighbours.
struct Breakpoint {
    int point;
    double db;
};

// 49 points linear between breakpoints (the first at 0, the last at 48).
template <std::size_t N>
constexpr std::array<float, kEnhancerCurvePoints> Interpolate(const Breakpoint (&b)[N]) {
    // Value-initialised because a constexpr function needs it and because a point that no segment
    // covers would stay at 0 dB.
    std::array<float, kEnhancerCurvePoints> out{};
    for (std::size_t k = 0; k + 1 < N; ++k) {
        // Both ends are included, so an inner breakpoint is written twice and the later segment,
        // where f is 0, leaves its exact value. The last breakpoint is only reached with f at 1.
        for (int i = b[k].point; i <= b[k + 1].point; ++i) {
            // For {0, 1.5} and {14, 2.9}, point 7 gives f = 7 / 14 = 0.5 and so 1.5 + 0.5 * 1.4 =
            // 2.2 dB. The cast keeps the division from being an integer one.
            const double f = static_cast<double>(i - b[k].point) / (b[k + 1].point - b[k].point);
            out[static_cast<std::size_t>(i)] = static_cast<float>(b[k].db + f * (b[k + 1].db - b[k].db));
        }
    }
    return out;
}

// Joins two interpolated tables into one flat array, the dialogue half first and the background
// half straight after it. LoadCurveForType relies on that order when it adds kEnhancerCurvePoints
// to reach the background.
template <std::size_t N, std::size_t M>
constexpr std::array<float, 2 * kEnhancerCurvePoints> Curve(const Breakpoint (&d)[N], const Breakpoint (&b)[M]) {
    const auto dialogue = Interpolate(d);
    const auto background = Interpolate(b);
    std::array<float, 2 * kEnhancerCurvePoints> out{};
    for (int i = 0; i < kEnhancerCurvePoints; ++i) {
        out[static_cast<std::size_t>(i)] = dialogue[static_cast<std::size_t>(i)];
        out[static_cast<std::size_t>(i + kEnhancerCurvePoints)] = background[static_cast<std::size_t>(i)];
    }
    return out;
}

// Point numbers are the level plus 24, so point 14 is level -10, point 34 is level 10 and point 48
// is level 24. Tables ending in D raise the dialogue.
constexpr Breakpoint kFirstDefaultD[] = {{0, 1.5}, {14, 2.9}, {19, 3.3}, {34, 4.65}, {38, 5.1}, {43, 5.55}, {48, 6.0}};
// Tables ending in B cut the background. Here it stays at 0 dB up to point 14 and falls to -4 dB
// at point 48.
constexpr Breakpoint kFirstDefaultB[] = {{0, 0.0}, {14, 0.0}, {34, -2.0}, {38, -2.5}, {43, -3.0}, {48, -4.0}};
constexpr Breakpoint kFirstMildD[] = {{0, 1.0},    {14, 2.68},  {19, 3.16},  {24, 3.7},
                                      {34, 3.934}, {38, 4.051}, {43, 4.168}, {48, 4.285}};
constexpr Breakpoint kFirstMildB[] = {{0, 0.0},    {14, 0.0},    {19, -0.235}, {24, -0.47},
                                      {34, -0.94}, {38, -1.175}, {43, -1.41},  {48, -1.88}};
constexpr Breakpoint kSecondDefaultD[] = {{0, 1.8}, {5, 2.4}, {10, 2.8}, {14, 3.2},
                                          {19, 3.5}, {34, 4.7}, {43, 5.6}, {48, 6.0}};
// The second stage starts cutting earlier, after point 5, and goes twice as deep as the first
// stage's default, to -8 dB.
constexpr Breakpoint kSecondDefaultB[] = {{0, 0.0}, {5, 0.0}, {10, -1.0}, {14, -1.875},
                                          {34, -5.375}, {38, -6.25}, {48, -8.0}};
constexpr Breakpoint kSecondMildD[] = {{0, 1.0},  {5, 1.72}, {10, 2.2},  {14, 2.68}, {19, 3.04},
                                       {29, 4.0}, {34, 4.28}, {43, 4.91}, {48, 5.19}};
// Follows kSecondDefaultB exactly up to point 14 and then falls more slowly, ending at -4.815 dB
// instead of -8 dB.
constexpr Breakpoint kSecondMildB[] = {{0, 0.0}, {5, 0.0}, {10, -1.0}, {14, -1.875},
                                       {34, -3.555}, {38, -3.975}, {48, -4.815}};

// EnhancerBuiltInCurve finds a curve at stage * 2 + type, so the order must stay stage 0 type 0,
// stage 0 type 1, stage 1 type 0, stage 1 type 1.
constexpr auto kCurves = std::array{Curve(kFirstDefaultD, kFirstDefaultB), Curve(kFirstMildD, kFirstMildB),
                                    Curve(kSecondDefaultD, kSecondDefaultB), Curve(kSecondMildD, kSecondMildB)};

// ApplySettings counts the set bits to get the channel count, so these masks stand for 2, 6, 8, 8,
// 10 and 12 channels. A mask with more bits than kEnhancerMaxChannels would outgrow the
// per-channel buffers.
constexpr std::int32_t kMasks[] = {6, 63, 1959, 41023, 25206847, 25208743};
constexpr std::int32_t kUpmixMaskBase[] = {6, 7, 30, 31, 38, 39, 62, 63, 1926, 1958, 1959, 42919, 25208743};
// Each of these is accepted as it stands or with bits 23 and 24 both added, for example 41023 and
// 25206847.
constexpr std::int32_t kUpmixMaskWide[] = {40966, 40967, 40990, 40998, 40999, 41022, 41023};

constexpr EnhancerSettings kDefaultSettings{0, 1, 0x10000000, 0, 0, 1, 6, 6, 3072, 0x10000000, 0x100000, 0x28491E00};
constexpr EnhancerLoudnessSettings kDefaultLoudness{1, -18, 3, 0, 0, 256, 3, 60, 60, 0};
// The gain word is 2^26, which ApplyUpmix scales by 2^-30 to 0.0625. The three trailing status
// words are overwritten whenever the record is applied.
constexpr EnhancerUpmixSettings kDefaultUpmix{6, 0x04000000, 60, {6, 6, 6}};

// The spectral front end is handed at most this many bytes from the start of the model, while the
// neural runtime gets the whole of it. Sizing and creation must use the same cut.
constexpr std::uint32_t kModelHeadCap = 20480;
// Room for 4096 floats. SetDelay makes a line delay + kEnhancerFrames long and Create refuses a
// latency above 3 * kEnhancerFrames, so four times kEnhancerFrames must fit in here.
constexpr std::uint32_t kDelayBytes = 16384;
// Room for 2048 floats, which must hold the largest upmix delay of 1024 plus kEnhancerFrames.
// Raising the limit in ApplyUpmix means raising this too.
constexpr std::uint32_t kRingBytes = 8192;
constexpr std::uint32_t kFrameBytes = 4096;
// Tags go to the allocator with each request so that it can tell the kinds of block apart. The
// handle and the engine share one tag, as do delay lines and rings.
constexpr std::uint32_t kTagHandle = 0x40000000;
constexpr std::uint32_t kTagFrontEnd = 0x40000001;
constexpr std::uint32_t kTagDelay = 0x40000004;
constexpr std::uint32_t kTagFrame = 0x40000005;

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. The sum is taken in 64 bits so
// that adding 7 cannot wrap, and only the result is narrowed.
constexpr std::uint32_t Align8(std::uint64_t x) { return static_cast<std::uint32_t>((x + 7u) & ~std::uint64_t{7}); }

bool IsMask(std::int32_t m) { return std::find(std::begin(kMasks), std::end(kMasks), m) != std::end(kMasks); }

// Exact membership, not a test of bits: a wide mask with only one of bits 23 and 24 added is
// refused.
bool IsUpmixMask(std::int32_t m) {
    if (std::find(std::begin(kUpmixMaskBase), std::end(kUpmixMaskBase), m) != std::end(kUpmixMaskBase)) return true;
    for (const std::int32_t w : kUpmixMaskWide) {
        if (m == w || m == (w | (1 << 23) | (1 << 24))) return true;
    }
    return false;
}

// Byte counts worked out once by ComputeSizes and used by both the size query and Create, so that
// what the caller is told and what is allocated agree.
struct Sizes {
    std::uint32_t frontEnd = 0, frontEndScratch = 0, feature = 0, mask = 0;
    std::uint32_t rtInstance = 0, rtScratch = 0, rtInput = 0, rtOutput = 0;
    std::uint32_t engine = 0, engineScratch = 0, persistent = 0, scratch = 0;
};

// Asks the front end and the runtime for their needs and adds the engine's own blocks. The sum
// must mirror what Create takes, block for block: a buffer added there but not here makes creation
// run out of memory.
std::int32_t ComputeSizes(const EnhancerCreateConfig& c, Sizes* s) {
    if (c.model == nullptr || c.modelSize <= 0) return BadArgument;
    const auto* model = static_cast<const std::uint8_t*>(c.model);
    const auto full = static_cast<std::uint32_t>(c.modelSize);
    const std::uint32_t head = std::min(full, kModelHeadCap);
    if (const std::int32_t st = SpectralFrontEndGetSizes(model, head, 128, 0, &s->frontEnd, &s->frontEndScratch,
                                                         &s->feature, &s->mask);
        st != 0) {
        // Front-end statuses go through MapModelClassStatus before they reach the caller, whereas
        // runtime statuses are passed on unchanged.
        return MapModelClassStatus(st);
    }
    if (const std::int32_t st = NeuralRuntimeGetMemorySizes(model, full, c.modelVariant, &s->rtInstance,
                                                            &s->rtScratch, &s->rtInput, &s->rtOutput);
        st != 0) {
        return st;
    }
    const std::int32_t twelve = kEnhancerMaxChannels;
    // Twelve delay lines, twelve frame buffers, two extractors and, for extended output, three
    // rings. These counts have to match the arrays that Create walks. The total is kept in 64 bits
    // until the last rounding.
    std::uint64_t e = Align8(sizeof(EnhancerEngine)) + 12u * kDelayBytes + 12u * kFrameBytes +
                      2u * Align8(CentreExtractorGetSize()) + Align8(s->frontEnd) +
                      (c.extendedOutput != 0 ? 3u * kRingBytes : 0u);
    if (c.loudnessControl != 0) e += Align8(EnhancerLoudnessGetPersistentSize(&twelve));
    // The front end and the extractor step share scratch memory, so the larger of the two counts.
    // Three more frames are added on top of whichever wins, and loudness control widens the
    // extractor's share from 3 frames to 12.
    std::uint64_t scratch = std::max<std::uint64_t>(s->frontEndScratch,
                                                    CentreExtractorGetScratchSize(kEnhancerFrames) +
                                                        (c.loudnessControl != 0 ? 12u : 3u) * kFrameBytes) +
                            3u * kFrameBytes;
    if (c.loudnessControl != 0) {
        // The loudness stage's scratch is compared with the whole total and not added to it, so it
        // has to be able to reuse the same memory.
        scratch = std::max<std::uint64_t>(scratch, Align8(EnhancerLoudnessGetScratchSize(&twelve)));
    }
    s->engine = Align8(e);
    s->engineScratch = Align8(scratch);
    // Runtime instance, engine blocks and handle together form the smallest memory size that
    // Create accepts.
    s->persistent = Align8(s->rtInstance) + s->engine + Align8(sizeof(ClearDialogueEnhancer));
    // Three areas laid end to end: work, mask and feature. Create stores the same three rounded
    // sizes in the handle as workBytes, maskBytes and featureBytes, so the two places must change
    // together.
    s->scratch = Align8(std::max(s->engineScratch, s->rtScratch)) + Align8(std::max(s->rtOutput, s->mask)) +
                 Align8(std::max(s->rtInput, s->feature));
    return Ok;
}

// Silences the line and puts the write position delay samples ahead of the read position. That gap
// is what makes the delay: with delay 60, the first input lands at index 60 and is read on the
// 61st step, after 60 zeros.
void ResetDelayLine(EnhancerDelayLine& line) {
    // During creation a line can arrive here with a buffer but no length yet, and then there is
    // nothing to clear.
    if (line.buffer != nullptr && line.length > 0) {
        FillBuffer(line.buffer, 0, static_cast<std::size_t>(line.length) * sizeof(float));
    }
    line.readIndex = 0;
    line.writeIndex = line.delay;
}

// Changes the delay and drops whatever audio the line held. The caller must make sure that delay +
// kEnhancerFrames floats fit in the buffer, as the length is not compared with its size here.
void SetDelay(EnhancerDelayLine& line, std::int32_t delay) {
    line.delay = delay;
    // The length is greater than the delay, so the write index set by the reset starts inside the
    // buffer.
    line.length = delay + kEnhancerFrames;
    ResetDelayLine(line);
}

// Copies the chosen curve into one remix stage. Types 0 and 1 are built in, and type 2 is the
// curve the caller supplied for that stage.
void LoadCurveForType(EnhancerEngine& e, int stage, std::int32_t type) {
    DialogueRemixStage& r = e.remix[stage];
    if (type == 2) {
        // With type 2 chosen before a custom curve has arrived, the stage keeps the curve it
        // already has. SetProperty loads the custom one as soon as it comes in.
        if (e.customLoaded[stage] != 0) {
            DialogueRemixLoadCurve(&r, e.customCurves[stage].dialogueDb, e.customCurves[stage].backgroundDb);
        }
        return;
    }
    const float* curve = EnhancerBuiltInCurve(stage, type);
    DialogueRemixLoadCurve(&r, curve, curve + kEnhancerCurvePoints);
}

// Checks the whole record before changing anything, so a refused one leaves the engine as it was.
std::int32_t ApplyUpmix(EnhancerEngine& e, const EnhancerUpmixSettings& u) {
    if (!IsUpmixMask(u.outputMask)) return EnhancerStatus::BadUpmixMask;
    if (u.gain < 0x02000000 || u.gain > 0x40000000) return EnhancerStatus::BadUpmixGain;
    if (u.delay < 0 || u.delay > 1024) return EnhancerStatus::BadUpmixDelay;
    // SetDelay clears the rings, so they are rebuilt only when the delay really changes. A new
    // gain or mask then takes effect without a gap in the delayed audio.
    if (u.delay != e.upmix.delay) {
        for (EnhancerDelayLine& ring : e.rings) SetDelay(ring, u.delay);
    }
    e.upmix = u;
    // Fixed point with 30 fraction bits: the accepted range 0x02000000 to 0x40000000 becomes
    // 0.03125 to 1.0.
    e.upmixGain = static_cast<float>(u.gain) * 0x1p-30f;
    // The status words are derived, so they are written after the copy and replace whatever the
    // caller put there. They depend on activeMask, which is why ApplySettings applies the upmix
    // record again after a mask change.
    e.upmix.status[0] = e.activeMask;
    e.upmix.status[1] = (u.outputMask & 1) != 0 ? 7 : 6;
    e.upmix.status[2] = e.activeMask;
    return Ok;
}

// The single way in for main settings, used for defaults and for each property write. Every range
// check comes before the first store, so a bad value changes nothing.
std::int32_t ApplySettings(EnhancerEngine& e, const EnhancerSettings& s) {
    // Casting to unsigned turns a negative value into a huge one, so a single comparison refuses
    // both ends. The same trick is used in the checks below.
    if (static_cast<std::uint32_t>(s.bypass) > 1) return EnhancerStatus::BadBypass;
    if (static_cast<std::uint32_t>(s.enable) > 1) return EnhancerStatus::BadEnable;
    if (!IsMask(s.channelMask)) return EnhancerStatus::BadChannelMask;
    if (s.inputGain < 0x08000000 || s.inputGain > 0x40000000) return EnhancerStatus::BadInputGain;
    if (static_cast<std::uint32_t>(s.levelCurve) > 2) return EnhancerStatus::BadLevelCurve;
    if (s.level < -24 || s.level > 24) return EnhancerStatus::BadLevel;
    if (static_cast<std::uint32_t>(s.presenceFilterEnable) > 1) return EnhancerStatus::BadPresenceEnable;
    if (s.presenceFilterGain < 1 || s.presenceFilterGain > 10) return EnhancerStatus::BadPresenceGain;
    if (s.centreOutGain < 0x20000000 || s.centreOutGain > 0x40000000) return EnhancerStatus::BadCentreOutGain;
    if (static_cast<std::uint32_t>(s.centreInLRGain) > 0x400000) return EnhancerStatus::BadCentreInGain;

    // Input gain has 30 fraction bits, giving 0.125 to 1.0. Centre output gain has 29, so its
    // range 0x20000000 to 0x40000000 becomes 1.0 to 2.0.
    e.inputGain = static_cast<float>(s.inputGain) * 0x1p-30f;
    e.centreOutGain = static_cast<float>(s.centreOutGain) * 0x1p-29f;
    e.centreInGain = static_cast<float>(s.centreInLRGain) / 4194303.0f;
    e.activeMask = s.channelMask;
    for (DialogueRemixStage& r : e.remix) {
        DialogueRemixSetLevel(&r, static_cast<float>(s.level));
        DialogueRemixSetCurveType(&r, 8);
    }
    // One bit per channel: mask 6 gives 2 channels, 63 gives 6 and 1959 gives 8.
    e.channels = std::popcount(static_cast<std::uint32_t>(s.channelMask));
    // Has to be read before the record is overwritten on the next line, or the comparison below
    // would never see a change.
    const std::int32_t previousGain = e.settings.presenceFilterGain;
    e.settings = s;
    // New coefficients come with cleared filter state, which interrupts the filtered signal. Doing
    // this only when the step changes lets other settings be altered without touching the filters.
    if (s.presenceFilterGain != previousGain) {
        const BiquadCoefficients* set = EnhancerPresenceCoefficients(s.presenceFilterGain);
        for (int slot = 0; slot < 3; ++slot) {
            for (int k = 0; k < 4; ++k) {
                BiquadSetCoefficients(&e.presence[slot][k], &set[k]);
                BiquadClearState(&e.presence[slot][k]);
            }
        }
    }
    const bool bypassed = s.bypass != 0;
    // Latency and applied input gain are results, not inputs, so they replace the caller's values
    // after the copy. Both read 0 while bypassed.
    e.settings.latency = bypassed ? 0 : e.modelLatency;
    e.settings.appliedInputGain = bypassed ? 0 : static_cast<std::int32_t>(e.inputGain * 0x1p30f);
    for (CentreExtractor* x : e.extractors) {
        CentreExtractorParameters p{};
        // The current parameters are read first so that only centreInLR changes and the
        // extractor's others are written back as they were.
        CentreExtractorGetParameters(x, &p);
        p.centreInLR = s.centreInLRGain;
        CentreExtractorSetParameters(x, &p);
    }
    if (e.loudness != nullptr) EnhancerLoudnessSetChannelMask(e.loudness, s.channelMask);
    LoadCurveForType(e, 0, s.levelCurve);
    if (e.extendedOutput != 0) {
        LoadCurveForType(e, 1, s.levelCurve);
        // The delay is the one already in use, so the rings keep their audio. The call is there to
        // refresh the status words from the new activeMask.
        ApplyUpmix(e, e.upmix);
    }
    return Ok;
}

// Checks every field, passes them to the loudness stage one by one and then keeps the record. It
// needs a stage, which exists only if loudness control was asked for at creation.
std::int32_t ApplyLoudness(EnhancerEngine& e, const EnhancerLoudnessSettings& l) {
    if (e.loudness == nullptr) return EnhancerStatus::NotAvailable;
    if (static_cast<std::uint32_t>(l.enable) > 1) return EnhancerStatus::BadLoudnessEnable;
    if (static_cast<std::uint32_t>(l.discard) > 1) return EnhancerStatus::BadDiscard;
    if (static_cast<std::uint32_t>(l.noiseManagerEnable) > 1) return EnhancerStatus::BadNoiseManagerEnable;
    if (l.targetLoudness < -40 || l.targetLoudness > 0) return EnhancerStatus::BadTargetLoudness;
    if (l.preset < 1 || l.preset > 10) return EnhancerStatus::BadPreset;
    if (static_cast<std::uint32_t>(l.latencyMode) > 1) return EnhancerStatus::BadLatencyMode;
    if (static_cast<std::uint32_t>(l.maxGain) > 40) return EnhancerStatus::BadMaxGain;
    if (static_cast<std::uint32_t>(l.noiseManagerSpectralFlatness) > 100) return EnhancerStatus::BadSpectralFlatness;
    if (static_cast<std::uint32_t>(l.noiseManagerSumThreshold) > 100) return EnhancerStatus::BadSumThreshold;
    EnhancerLoudnessStage* st = e.loudness;
    EnhancerLoudnessSetEnable(st, l.enable);
    EnhancerLoudnessSetTargetLoudness(st, l.targetLoudness);
    EnhancerLoudnessSetPreset(st, l.preset);
    EnhancerLoudnessSetDiscard(st, l.discard);
    EnhancerLoudnessSetLatencyMode(st, l.latencyMode);
    EnhancerLoudnessSetMaxGain(st, l.maxGain);
    EnhancerLoudnessSetNoiseManagerEnable(st, l.noiseManagerEnable);
    EnhancerLoudnessSetSpectralFlatness(st, l.noiseManagerSpectralFlatness);
    EnhancerLoudnessSetSumThreshold(st, l.noiseManagerSumThreshold);
    // The sum threshold setting drives the spread threshold as well, so changing one changes both.
    EnhancerLoudnessSetSpreadThreshold(st, l.noiseManagerSumThreshold);
    e.loudnessSettings = l;
    return Ok;
}

// Forgets that custom curves were loaded and puts back the default upmix and main settings.
// Loudness settings are left alone; Create applies their defaults in a separate step.
std::int32_t SetDefaultsOf(EnhancerEngine& e) {
    e.customLoaded[0] = e.customLoaded[1] = 0;
    // Comes before ApplySettings, which applies e.upmix again and therefore needs a valid record
    // in it. On a new engine that record is still zero apart from the delay until Create fills it.
    if (e.extendedOutput != 0) ApplyUpmix(e, kDefaultUpmix);
    return ApplySettings(e, kDefaultSettings);
}

// Drops audio history and returns the remix gains to 1, but keeps settings, delays and curves. If
// the front end fails to reset, the function returns before the filters, extractors and loudness
// stage are reached.
std::int32_t ResetEngine(EnhancerEngine& e) {
    for (EnhancerDelayLine& line : e.delays) ResetDelayLine(line);
    if (e.extendedOutput != 0) {
        for (EnhancerDelayLine& ring : e.rings) ResetDelayLine(ring);
    }
    for (DialogueRemixStage& r : e.remix) DialogueRemixReset(&r);
    if (const std::int32_t st = SpectralFrontEndReset(e.frontEnd); st != 0) return MapModelClassStatus(st);
    for (auto& slot : e.presence) {
        for (BiquadStage& section : slot) BiquadClearState(&section);
    }
    for (CentreExtractor* x : e.extractors) CentreExtractorReset(x);
    if (e.loudness != nullptr) EnhancerLoudnessReset(e.loudness);
    return Ok;
}

// Share of the old gain kept at each sample. The glide has a time constant of about 1 / 0.0004166,
// or 2400 samples, which is 50 ms at 48 kHz.
constexpr float kRemixKeep = 0.9995834f;
// Equals 1 - kRemixKeep as single precision holds it, so the two weights add up to one and the
// gain heads for the target itself. DialogueRemixProcess also uses it as its snapping tolerance.
constexpr float kRemixStep = 0.000416576862f;

// count steps of g towards target into out; the last one back. A step that
// leaves g's bits as they were leaves them so for good.
float GlideGain(float g, float target, float* out, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        const float next = kRemixKeep * g + kRemixStep * target;
        // Close to the target the step becomes smaller than float rounding and the gain stops
        // moving. Filling the rest with g gives the same result as going on, without the work.
        if (std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(g)) {
            std::fill(out + i, out + count, g);
            return g;
        }
        out[i] = g = next;
    }
    return g;
}

// Which word of which record a property id names.
enum class Group { None, Settings, Curves, Command, Upmix, Loudness };
// The defaults describe an unknown property, so an empty result from Lookup reads as Group::None.
// The word index counts int32 words from the start of the record.
struct PropertyRef {
    Group group = Group::None;
    int word = 0;
    bool readOnly = false;
};

// Maps an id to its record by offset k from 0x10017F00: 0 to 12 settings, with 8 for the curves,
// 13 and 14 commands, 15 to 20 upmix, 21 to 30 loudness. For example 0x10017F1A has k = 26, which
// is loudness word 5 and read-only.
PropertyRef Lookup(std::uint32_t id) {
    if (id < 0x10017F00u || id > 0x10017F1Eu) return {};
    const int k = static_cast<int>(id - 0x10017F00u);
    // Ids do not follow the order of the record: id offset 2 is word 7, and offsets 3 to 7 are
    // words 2 to 6. The -1 marks the curve id, which is handled before the table is read.
    static constexpr int kSettingsWord[] = {0, 1, 7, 2, 3, 4, 5, 6, -1, 8, 9, 10, 11};
    if (k <= 12) {
        if (k == 8) return {Group::Curves, 0, false};
        return {Group::Settings, kSettingsWord[k], k == 9 || k == 10};
    }
    if (k <= 14) return {Group::Command, k, false};
    // Offsets 18 to 20 are words 3 to 5, the derived status words, hence read-only.
    if (k <= 20) return {Group::Upmix, k - 15, k >= 18};
    return {Group::Loudness, k - 21, k == 26};
}

// Word k of a record of int32 words.
template <class Record>
std::int32_t WordOf(const Record& r, int k) {
    // Addressing by word works only while the record is made of int32 fields without gaps.
    // Inserting or moving a field shifts the meaning of the property ids.
    std::int32_t v;
    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&r) + 4 * k, 4);
    return v;
}

// Takes the record by value and returns the changed copy, so the live record stays as it is until
// an Apply function has accepted the new one.
template <class Record>
Record WithWord(Record r, int k, std::int32_t v) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + 4 * k, &v, 4);
    return r;
}

}  // namespace

// Returns the dialogue points followed directly by the background points, or null when out of
// range. Type 2 is out of range here, since custom curves are kept in the engine.
const float* EnhancerBuiltInCurve(std::int32_t stage, std::int32_t type) noexcept {
    if (stage < 0 || stage > 1 || type < 0 || type > 1) return nullptr;
    return kCurves[static_cast<std::size_t>(stage * 2 + type)].data();
}

// Steps count from 1, so step 1 is row 0 and step 10 is row 9. The result points to four sections
// that run in cascade.
const BiquadCoefficients* EnhancerPresenceCoefficients(std::int32_t step) noexcept {
    if (step < 1 || step > 10) return nullptr;
    return kPresence[step - 1];
}

// Runs samples through the ring, and the positions carry over to the next call. A delay of 0 is
// refused and the output left untouched, so a caller with no delay must copy the samples itself.
std::int32_t DelayLineProcess(EnhancerDelayLine* line, const float* input, float* output,
                              std::int32_t frames) noexcept {
    if (line == nullptr || line->buffer == nullptr || line->delay == 0 || input == nullptr || output == nullptr) {
        return BadArgument;
    }
    float* b = line->buffer;
    std::int32_t r = line->readIndex, w = line->writeIndex;
    const std::int32_t n = line->length;
    for (std::int32_t i = 0; i < frames; ++i) {
        // The input sample is stored before the output is written, so input and output may be the
        // same buffer.
        b[w] = input[i];
        output[i] = b[r];
        // Both positions wrap at the same length and move by one each time, so the distance
        // between them stays equal to the delay.
        if (++w == n) w = 0;
        if (++r == n) r = 0;
    }
    line->readIndex = r;
    line->writeIndex = w;
    return Ok;
}

// Sets both gains to unity and enables the stage, leaving level and curves alone. The next process
// call glides from 1.0 to the targets instead of jumping.
std::int32_t DialogueRemixReset(DialogueRemixStage* stage) noexcept {
    if (stage == nullptr) return BadArgument;
    stage->dialogueGain = 1.0f;
    stage->backgroundGain = 1.0f;
    stage->enable = 1;
    return Ok;
}

std::int32_t DialogueRemixSetLevel(DialogueRemixStage* stage, float level) noexcept {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (stage == nullptr || !(level >= -24.0f && level <= 24.0f)) return BadArgument;
    stage->level = level;
    return Ok;
}

// Records the number only; the curve points themselves change through DialogueRemixLoadCurve.
std::int32_t DialogueRemixSetCurveType(DialogueRemixStage* stage, std::int32_t type) noexcept {
    if (stage == nullptr || type < 0 || type > 8) return BadArgument;
    stage->curveType = type;
    return Ok;
}

std::int32_t DialogueRemixLoadCurve(DialogueRemixStage* stage, const float* dialogueDb,
                                    const float* backgroundDb) noexcept {
    if (stage == nullptr || dialogueDb == nullptr || backgroundDb == nullptr) return BadArgument;
    // The sizes come from the stage's own arrays, so each source must hold that many floats.
    CopyBuffer(stage->dialogueDb, dialogueDb, sizeof(stage->dialogueDb));
    CopyBuffer(stage->backgroundDb, backgroundDb, sizeof(stage->backgroundDb));
    stage->pointCount = kEnhancerCurvePoints;
    return Ok;
}

// Turns the level into two linear gains by interpolating the curves. On the first stage's default
// curve, level 6 falls at point 30, where the dialogue has 4.29 dB and the background -1.6 dB,
// giving gains of about 1.64 and 0.83.
void DialogueRemixTargets(const DialogueRemixStage* stage, float* dialogueTarget, float* backgroundTarget) noexcept {
    const float x = std::clamp(stage->level, -24.0f, 24.0f);
    // The constant is 1/48 cut short, so the position is level + 24 less a tiny amount. Level 24
    // gives about 47.9999, which lands on point 47 with f close to 1 and so practically reaches
    // the last point.
    const float position = 48.0f * 0.0208333f * (x + 24.0f);
    const int j = std::clamp(static_cast<int>(position), 0, kEnhancerCurvePoints - 1);
    float d = stage->dialogueDb[j], b = stage->backgroundDb[j];
    // The last point has no right-hand neighbour, so it is used as it is.
    if (j < kEnhancerCurvePoints - 1) {
        const float f = position - static_cast<float>(j);
        d = (1.0f - f) * d + f * stage->dialogueDb[j + 1];
        b = (1.0f - f) * b + f * stage->backgroundDb[j + 1];
    }
    *dialogueTarget = std::pow(10.0f, 0.05f * d);
    *backgroundTarget = std::pow(10.0f, 0.05f * b);
}

// Scales the dialogue in place on frontCount channels and writes the scaled background to output
// on channelCount channels. It does not add the two together. Both gains glide towards their
// targets and are remembered between calls.
std::int32_t DialogueRemixProcess(DialogueRemixStage* stage, float* const* dialogue, const float* const* background,
                                  float* const* output, std::int32_t frontCount, std::int32_t channelCount,
                                  std::int32_t frames) noexcept {
    if (stage == nullptr || dialogue == nullptr || background == nullptr || output == nullptr) return BadArgument;
    float td = 0.0f, tb = 0.0f;
    DialogueRemixTargets(stage, &td, &tb);
    // Each gain's run is worked out once a stretch and applied to every channel.
    constexpr std::int32_t kStretch = 256;
    // A stretch fits on the stack whatever the frame count: 1024 frames take four rounds. All
    // channels use the same run, so they stay matched and the gain moves once per sample, not once
    // per channel.
    float gains[kStretch];
    float g = stage->dialogueGain;
    for (std::int32_t at = 0; at < frames; at += kStretch) {
        const std::int32_t count = std::min(kStretch, frames - at);
        g = GlideGain(g, td, gains, count);
        for (std::int32_t c = 0; c < frontCount; ++c) {
            float* d = dialogue[c] + at;
            for (std::int32_t i = 0; i < count; ++i) d[i] *= gains[i];
        }
    }
    // Rounding can stall the glide a little short of the target. Once within about 0.04 percent of
    // it, the stored gain is set to the target itself, so the next call starts there. For a target
    // of 1.6 the tolerance is about 0.00067.
    stage->dialogueGain = std::fabs(td - g) <= kRemixStep * td ? td : g;
    g = stage->backgroundGain;
    for (std::int32_t at = 0; at < frames; at += kStretch) {
        const std::int32_t count = std::min(kStretch, frames - at);
        g = GlideGain(g, tb, gains, count);
        for (std::int32_t c = 0; c < channelCount; ++c) {
            const float* b = background[c] + at;
            float* o = output[c] + at;
            // Overwrites the output instead of adding to it, and reads each background sample
            // first, so a channel's output may be its own background buffer.
            for (std::int32_t i = 0; i < count; ++i) o[i] = gains[i] * b[i];
        }
    }
    stage->backgroundGain = std::fabs(tb - g) <= kRemixStep * tb ? tb : g;
    return Ok;
}

// Tells the caller how much persistent and scratch memory this configuration needs. Both results
// are zeroed before the flags are checked, so a failure after that point reports 0 bytes and not
// stale numbers.
std::int32_t ClearDialogueEnhancerGetMemorySizes(const EnhancerCreateConfig* config, std::uint32_t* persistentBytes,
                                                 std::uint32_t* scratchBytes) noexcept {
    if (config == nullptr || persistentBytes == nullptr || scratchBytes == nullptr) return BadArgument;
    *persistentBytes = *scratchBytes = 0;
    if (static_cast<std::uint32_t>(config->extendedOutput) > 1 ||
        static_cast<std::uint32_t>(config->loudnessControl) > 1) {
        return BadArgument;
    }
    Sizes s;
    if (const std::int32_t st = ComputeSizes(*config, &s); st != 0) return st;
    *persistentBytes = s.persistent;
    *scratchBytes = s.scratch;
    return Ok;
}

// Builds the handle, then the engine with its parts, then the neural runtime, either inside the
// caller's memory or through the given allocator. The handle pointer is written only on success,
// so after a failure it still has its earlier value.
std::int32_t ClearDialogueEnhancerCreate(ClearDialogueEnhancer** handle, void* memory, std::uint32_t memorySize,
                                         const RuntimeAllocator* allocator,
                                         const EnhancerCreateConfig* config) noexcept {
    if (handle == nullptr || config == nullptr || (memory == nullptr && allocator == nullptr)) return BadArgument;
    if (config->model == nullptr || static_cast<std::uint32_t>(config->extendedOutput) > 1 ||
        static_cast<std::uint32_t>(config->loudnessControl) > 1) {
        return BadArgument;
    }
    Sizes s;
    if (const std::int32_t st = ComputeSizes(*config, &s); st != 0) return st;
    // Applies with an allocator as well: memorySize is then the budget for all blocks and must
    // still cover the persistent size.
    if (memorySize < s.persistent) return BadArgument;
    MemoryArena arena{};
    RuntimeAllocator own{};
    // Without an allocator, an arena over the caller's memory serves every request. The arena and
    // its allocator live on this stack frame, so they must not be used after Create returns.
    if (allocator == nullptr) {
        if ((reinterpret_cast<std::uintptr_t>(memory) & 7u) != 0) return Misaligned;
        // The arena's capacity is a signed 32-bit number, hence the cap at 0x7FFFFFFF.
        arena = {static_cast<std::uint8_t*>(memory), static_cast<std::int32_t>(std::min(s.persistent, 0x7FFFFFFFu))};
        own = ArenaAllocator(&arena);
        allocator = &own;
    }
    if (allocator->alloc == nullptr) return BadArgument;
    const RuntimeAllocator& a = *allocator;

    auto* h = static_cast<ClearDialogueEnhancer*>(a.alloc(Align8(sizeof(ClearDialogueEnhancer)), 8, kTagHandle,
                                                          a.context));
    if (h == nullptr) return MissingObject;
    if ((reinterpret_cast<std::uintptr_t>(h) & 7u) != 0) return Misaligned;
    *h = ClearDialogueEnhancer{};
    // These repeat the three scratch areas summed in ComputeSizes, with the same rounding.
    h->featureBytes = static_cast<std::int32_t>(Align8(std::max(s.rtInput, s.feature)));
    h->maskBytes = static_cast<std::int32_t>(Align8(std::max(s.rtOutput, s.mask)));
    h->workBytes = static_cast<std::int32_t>(Align8(std::max(s.engineScratch, s.rtScratch)));

    // Engine: every block counted against the memory size.
    if (memorySize < s.engine) return BadArgument;
    std::uint64_t total = 0;
    std::int32_t status = Ok;
    // Allocates one block within the budget. The first failure sticks in status and later calls
    // return null, so a caller only has to test the pointer and return status. Sizes are counted
    // rounded up to 8, as ComputeSizes does.
    const auto take = [&](std::uint32_t bytes, std::uint32_t tag) noexcept -> void* {
        if (status != Ok) return nullptr;
        total += Align8(bytes);
        if (total > memorySize) {
            status = EnhancerStatus::MemoryTooSmall;
            return nullptr;
        }
        void* p = a.alloc(bytes, 8, tag, a.context);
        if (p == nullptr) {
            status = MissingObject;
        } else if ((reinterpret_cast<std::uintptr_t>(p) & 7u) != 0) {
            status = Misaligned;
            // Turned into null so that callers treat a misaligned block like any other failed
            // request.
            p = nullptr;
        }
        return p;
    };
    auto* e = static_cast<EnhancerEngine*>(take(sizeof(EnhancerEngine), kTagHandle));
    if (e == nullptr) return status;
    // Zeroing makes each pointer null and each delay length 0. Later steps and Release count on
    // that to tell which parts exist, the loudness stage above all.
    FillBuffer(e, 0, sizeof(EnhancerEngine));
    h->engine = e;

    const auto* model = static_cast<const std::uint8_t*>(config->model);
    const std::uint32_t head = std::min(static_cast<std::uint32_t>(config->modelSize), kModelHeadCap);
    e->frontEndBlock = take(s.frontEnd, kTagFrontEnd);
    if (e->frontEndBlock == nullptr) return status;
    if (const std::int32_t st = SpectralFrontEndCreate(&e->frontEnd, e->frontEndBlock, s.frontEnd, model, head, 128, 0);
        st != 0) {
        return MapModelClassStatus(st);
    }
    SpectralFrontEndQuery(e->frontEnd, nullptr, nullptr, &e->modelChannels, &e->modelLatency, nullptr);
    // A latency of 0 would give delay lines that DelayLineProcess refuses, and more than 3 *
    // kEnhancerFrames would not fit in kDelayBytes.
    if (e->modelLatency > 3 * kEnhancerFrames || e->modelLatency <= 0) return EnhancerStatus::MemoryTooSmall;

    for (CentreExtractor*& x : e->extractors) {
        // The extractors allocate through the allocator themselves and bypass take, so their size
        // is added to the budget by hand first. The loudness stage below is treated the same way.
        total += Align8(CentreExtractorGetSize());
        if (total > memorySize) return EnhancerStatus::MemoryTooSmall;
        if (const std::int32_t st = CentreExtractorCreate(&x, nullptr, &a); st != 0) return st;
    }
    if (config->loudnessControl != 0) {
        const std::int32_t twelve = kEnhancerMaxChannels;
        total += Align8(EnhancerLoudnessGetPersistentSize(&twelve));
        if (total > memorySize) return EnhancerStatus::MemoryTooSmall;
        if (const std::int32_t st = EnhancerLoudnessCreate(&e->loudness, nullptr, &a, &twelve, 0); st != 0) return st;
        if (const std::int32_t st = EnhancerLoudnessSetSampleRate(e->loudness, 48000); st != 0) return st;
    }
    for (EnhancerDelayLine& line : e->delays) {
        line.buffer = static_cast<float*>(take(kDelayBytes, kTagDelay));
        if (line.buffer == nullptr) return status;
        FillBuffer(line.buffer, 0, kDelayBytes);
    }
    if (config->extendedOutput != 0) {
        for (EnhancerDelayLine& ring : e->rings) {
            ring.buffer = static_cast<float*>(take(kRingBytes, kTagDelay));
            if (ring.buffer == nullptr) return status;
            FillBuffer(ring.buffer, 0, kRingBytes);
        }
    }
    for (float*& frame : e->frames) {
        frame = static_cast<float*>(take(kFrameBytes, kTagFrame));
        if (frame == nullptr) return status;
        FillBuffer(frame, 0, kFrameBytes);
    }

    e->extendedOutput = config->extendedOutput;
    e->loudnessControl = config->loudnessControl;
    const BiquadCoefficients* initial = EnhancerPresenceCoefficients(kDefaultSettings.presenceFilterGain);
    for (auto& slot : e->presence) {
        // The filters start with the default step's coefficients, and the line after this loop
        // records that step in the settings. SetDefaultsOf then finds no change and does not load
        // them a second time.
        for (int k = 0; k < 4; ++k) BiquadInit(&slot[k], &initial[k]);
    }
    e->settings.presenceFilterGain = kDefaultSettings.presenceFilterGain;
    ResetEngine(*e);
    // The lines had no length during the reset above; here they get the model's latency, so that
    // audio sent through them can stay in step with the model's output.
    for (EnhancerDelayLine& line : e->delays) SetDelay(line, e->modelLatency);
    if (e->extendedOutput != 0) {
        for (EnhancerDelayLine& ring : e->rings) SetDelay(ring, kDefaultUpmix.delay);
        // Recorded beforehand so that ApplyUpmix sees the same delay and does not set up the rings
        // again.
        e->upmix.delay = kDefaultUpmix.delay;
        ApplyUpmix(*e, kDefaultUpmix);
    }
    if (const std::int32_t st = SetDefaultsOf(*e); st != 0) return st;
    if (e->loudness != nullptr) {
        if (const std::int32_t st = ApplyLoudness(*e, kDefaultLoudness); st != 0) return st;
    }
    for (DialogueRemixStage& r : e->remix) DialogueRemixReset(&r);
    if (const std::int32_t st = SpectralFrontEndSetParameters(e->frontEnd, -100.0f, 0.0f, 8, 0, 0); st != 0) {
        return MapModelClassStatus(st);
    }

    // The runtime's budget is what remains after the engine's share. The subtraction cannot wrap,
    // because memorySize was compared with s.engine earlier.
    if (const std::int32_t st = NeuralRuntimeCreate(&h->runtime, nullptr,
                                                    static_cast<std::uint32_t>(memorySize - s.engine), &a, model,
                                                    static_cast<std::uint32_t>(config->modelSize),
                                                    config->modelVariant);
        st != 0) {
        return st;
    }
    h->extendedOutput = config->extendedOutput;
    *handle = h;
    return Ok;
}

// Takes everything apart in an order that keeps parents alive until their children are gone. With
// an allocator that has a free function, each block is returned to it; without one, the parts are
// only detached and the memory stays with the caller.
std::int32_t ClearDialogueEnhancerRelease(ClearDialogueEnhancer* handle, const RuntimeAllocator* allocator) noexcept {
    if (handle == nullptr) return BadArgument;
    const bool give = allocator != nullptr && allocator->free != nullptr;
    const auto release = [&](void* p) {
        if (give && p != nullptr) allocator->free(p, allocator->context);
    };
    if (EnhancerEngine* e = handle->engine; e != nullptr) {
        // Each pointer is set to null as its block is given back, so no later step can release it
        // twice.
        for (float*& frame : e->frames) release(std::exchange(frame, nullptr));
        for (EnhancerDelayLine& line : e->delays) release(std::exchange(line.buffer, nullptr));
        for (EnhancerDelayLine& ring : e->rings) release(std::exchange(ring.buffer, nullptr));
        for (CentreExtractor*& x : e->extractors) {
            if (x != nullptr) CentreExtractorRelease(std::exchange(x, nullptr), give ? allocator : nullptr);
        }
        for (auto& slot : e->presence) {
            for (BiquadStage& section : slot) BiquadDetach(&section);
        }
        if (e->loudness != nullptr) EnhancerLoudnessRelease(std::exchange(e->loudness, nullptr), give ? allocator : nullptr);
        // The front end was created inside frontEndBlock, so it must be released before that block
        // is freed on the next line.
        if (e->frontEnd != nullptr) SpectralFrontEndRelease(std::exchange(e->frontEnd, nullptr));
        release(std::exchange(e->frontEndBlock, nullptr));
        // The engine goes after its parts, because their pointers are stored in it.
        release(e);
        handle->engine = nullptr;
    }
    if (handle->runtime != nullptr) {
        // If the runtime cannot be released, the handle survives with its runtime pointer. The
        // engine pointer is already null, so another call skips the engine and tries only the
        // runtime.
        if (const std::int32_t st = NeuralRuntimeRelease(handle->runtime, give ? allocator : nullptr); st != 0) {
            return st;
        }
        handle->runtime = nullptr;
    }
    release(handle);
    return Ok;
}

// Starts a new stream with the same settings: engine history first, then the runtime's. If the
// engine fails to reset, the runtime is left as it was.
std::int32_t ClearDialogueEnhancerReset(ClearDialogueEnhancer* handle) noexcept {
    if (handle == nullptr || handle->engine == nullptr) return BadArgument;
    if (const std::int32_t st = ResetEngine(*handle->engine); st != 0) return st;
    return NeuralRuntimeReset(handle->runtime);
}

std::int32_t ClearDialogueEnhancerSetDefaults(ClearDialogueEnhancer* handle) noexcept {
    if (handle == nullptr || handle->engine == nullptr) return BadArgument;
    return SetDefaultsOf(*handle->engine);
}

// Replaces the whole loudness record at once, whereas SetProperty changes one word of it. Both end
// in ApplyLoudness and obey the same ranges.
std::int32_t ClearDialogueEnhancerSetLoudnessParameters(ClearDialogueEnhancer* handle,
                                                        const EnhancerLoudnessSettings* settings) noexcept {
    if (handle == nullptr || handle->engine == nullptr || settings == nullptr) return BadArgument;
    return ApplyLoudness(*handle->engine, *settings);
}

// Reads one word or the custom curves. On entry *size is the caller's capacity, on return the
// number of bytes needed. A null value asks for the size alone.
std::int32_t ClearDialogueEnhancerGetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, void* value,
                                              std::uint32_t* size) noexcept {
    if (id == EnhancerProperty::RestoreDefaults || id == EnhancerProperty::Reset) return EnhancerStatus::CommandRead;
    if (size == nullptr || handle == nullptr || handle->engine == nullptr) return BadArgument;
    EnhancerEngine& e = *handle->engine;
    const PropertyRef p = Lookup(id);
    if (p.group == Group::None) return EnhancerStatus::UnknownProperty;
    if ((p.group == Group::Upmix && e.extendedOutput == 0) || (p.group == Group::Loudness && e.loudness == nullptr)) {
        return EnhancerStatus::NotAvailable;
    }
    // Saved before *size is overwritten. When the buffer is too small the caller still gets the
    // needed size and can try again.
    const std::uint32_t capacity = *size;
    const std::uint32_t needed =
        p.group == Group::Curves ? static_cast<std::uint32_t>(sizeof(EnhancerLevelCurve)) * (e.extendedOutput ? 2u : 1u)
                                 : 4u;
    *size = needed;
    if (value == nullptr) return Ok;
    if (capacity < needed) return BadArgument;
    std::int32_t word = 0;
    switch (p.group) {
        case Group::Settings: word = WordOf(e.settings, p.word); break;
        case Group::Upmix: word = WordOf(e.upmix, p.word); break;
        case Group::Loudness:
            // The latency is fetched from the stage into the record first, so that a read shows
            // the current figure and not the one last stored.
            EnhancerLoudnessGetLatency(e.loudness, &e.loudnessSettings.latency);
            word = WordOf(e.loudnessSettings, p.word);
            break;
        case Group::Curves: {
            auto* out = static_cast<std::uint8_t*>(value);
            for (std::uint32_t k = 0; k * sizeof(EnhancerLevelCurve) < needed; ++k) {
                EnhancerLevelCurve curve = e.customCurves[k];
                // The index is written into the copy because a curve that was never set is all
                // zeros and would claim stage 0 in the second place as well.
                curve.stage = static_cast<std::int32_t>(k);
                CopyBuffer(out + k * sizeof(EnhancerLevelCurve), &curve, sizeof(curve));
            }
            return Ok;
        }
        default: return EnhancerStatus::UnknownProperty;
    }
    CopyBuffer(value, &word, 4);
    return Ok;
}

// Writes one word, loads custom curves or runs a command. Unknown, unavailable and read-only ids
// are refused before value is looked at, and the two commands need no value at all.
std::int32_t ClearDialogueEnhancerSetProperty(ClearDialogueEnhancer* handle, std::uint32_t id, const void* value,
                                              std::uint32_t size) noexcept {
    if (handle == nullptr || handle->engine == nullptr) return BadArgument;
    EnhancerEngine& e = *handle->engine;
    const PropertyRef p = Lookup(id);
    if (p.group == Group::None) return EnhancerStatus::UnknownProperty;
    if ((p.group == Group::Upmix && e.extendedOutput == 0) || (p.group == Group::Loudness && e.loudness == nullptr)) {
        return EnhancerStatus::NotAvailable;
    }
    if (p.readOnly) return EnhancerStatus::ReadOnly;
    if (id == EnhancerProperty::RestoreDefaults) return SetDefaultsOf(e);
    if (id == EnhancerProperty::Reset) return ResetEngine(e);
    if (p.group == Group::Curves) {
        if (value == nullptr || size < sizeof(EnhancerLevelCurve)) return BadArgument;
        const auto* in = static_cast<const std::uint8_t*>(value);
        // Takes as many whole records as the buffer holds, in order, and ignores a shorter
        // remainder. Records before one with a bad stage number stay in force.
        while (size >= sizeof(EnhancerLevelCurve)) {
            EnhancerLevelCurve curve;
            // Copied to a local first, so the caller's buffer needs no particular alignment.
            CopyBuffer(&curve, in, sizeof(curve));
            if (static_cast<std::uint32_t>(curve.stage) > 1) return BadArgument;
            const int k = curve.stage;
            e.customCurves[k] = curve;
            // The curve reaches the remix stage at once only if custom curves are selected.
            // Otherwise it is stored, and LoadCurveForType picks it up when levelCurve becomes 2.
            if (e.settings.levelCurve == 2) {
                DialogueRemixLoadCurve(&e.remix[k], curve.dialogueDb, curve.backgroundDb);
            }
            e.customLoaded[k] = 1;
            in += sizeof(EnhancerLevelCurve);
            size -= static_cast<std::uint32_t>(sizeof(EnhancerLevelCurve));
        }
        return Ok;
    }
    if (value == nullptr || size < 4) return BadArgument;
    std::int32_t word;
    CopyBuffer(&word, value, 4);
    switch (p.group) {
        // One changed word sends the whole record through the same checks as a full update. A
        // refused value leaves the old record in place, and an accepted one also refreshes
        // everything derived from the settings.
        case Group::Settings: return ApplySettings(e, WithWord(e.settings, p.word, word));
        case Group::Upmix: return ApplyUpmix(e, WithWord(e.upmix, p.word, word));
        case Group::Loudness: return ApplyLoudness(e, WithWord(e.loudnessSettings, p.word, word));
        default: return EnhancerStatus::UnknownProperty;
    }
}
