// Dynamics building blocks: sub-frame rate factor, level detector with an
// adaptive peak window, two-coefficient gain smoother and the look-ahead
// compressor band (linked and mid/side). Plain functions over caller-owned
// records; no allocation, no locks, no system calls.
#pragma once

#include <cstdint>

using KivModuleResult = std::int32_t;

inline constexpr KivModuleResult KivCompressorBandError = -10006;
inline constexpr std::int32_t KivLevelDetectorMaxWindow = 300;
inline constexpr std::int32_t KivCompressorBandSlots = 8;
inline constexpr std::int32_t KivCompressorBandSlotSize = 64;
inline constexpr std::int32_t KivCompressorBandChannelFloats = KivCompressorBandSlots * KivCompressorBandSlotSize;

struct KivLevelDetector {
    std::int32_t writeIndex;    // next history slot, 0..windowLength-1
    std::int32_t windowLength;  // sub-frames in the full window, 1..300
    std::int32_t shortWindow;   // 0 while the full window is in use
    float history[KivLevelDetectorMaxWindow];
};

struct KivGainSmoother {
    float hysteresis;  // linear, at most 1
    float attackCoefficient;
    float releaseCoefficient;
};

// Compiled description of one band, sixteen 32-bit words.
struct KivCompressorBandCoefficients {
    std::uint32_t enabled;
    float threshold;  // dB
    float slope;      // 1 - 1/ratio
    float preGain;    // dB
    KivGainSmoother fastSmoother;
    KivGainSmoother slowSmoother;
    float postGain;  // dB
    float reserved;
    float headroom;        // dB
    float maxAttenuation;  // dB, at most 0
    std::uint32_t centerProtectionEnable;
    float centerProtectionLevel;  // dB
};
static_assert(sizeof(KivCompressorBandCoefficients) == 64);

struct KivCompressorBand {
    KivLevelDetector detector;
    float fastState;
    float slowState;
    float lastGain;
    KivLevelDetector sideDetector;
    float sideFastState;
    float sideSlowState;
    float sideLastGain;
    float rampStep;               // 1/L
    std::int32_t subFrameLength;  // L
    std::int32_t ringPosition;    // 0..7
    float* delayLines;            // channels x 512 floats, owned by the caller
    // The last level and gain worked out, kept for the same input again:
    // bit 0 of `remembered` for peak to level, bit 1 for gain to target
    // (none in a zeroed band).
    std::uint32_t remembered;
    float rememberedPeak, rememberedLevel;
    float rememberedGain, rememberedTarget;
};

// base*2 at 88.2/96 kHz, base*4 at 176.4/192 kHz, base otherwise.
std::int32_t GetRateFactor(std::int32_t rate, std::int32_t base) noexcept;

// 1 - exp(-1 / (controlRate * ms / 1000)) in single precision; 1 for ms <= 0.
float BallisticsCoefficient(float controlRate, float ms) noexcept;

KivModuleResult LevelDetectorInit(KivLevelDetector* detector, std::int32_t rate, std::int32_t L,
                                  std::int32_t frequency) noexcept;
// windowLength = rate / L / 2 / frequency, clamped to 1..300; the history is kept.
KivModuleResult LevelDetectorSetWindow(KivLevelDetector* detector, std::int32_t rate, std::int32_t L,
                                       std::int32_t frequency) noexcept;
float SubFramePeak(const float* const* channels, std::int32_t start, std::int32_t count,
                   std::int32_t channelCount) noexcept;
// One sub-frame. [audio-thread]
float LevelDetectorUpdate(KivLevelDetector* detector, const float* const* channels, std::int32_t start,
                          std::int32_t count, std::int32_t channelCount) noexcept;

// outputs[n-1] holds the state on entry; each result is the next state. [audio-thread]
KivModuleResult GainSmootherStep(const KivGainSmoother* smoother, const float* inputs, float* outputs,
                                 std::int32_t n) noexcept;
KivModuleResult DesignGainSmoother(KivGainSmoother* smoother, float controlRate, float hysteresisDb,
                                   float attackMs, float releaseMs) noexcept;

// Leaves delayLines as the caller set it.
KivModuleResult CompressorBandInit(KivCompressorBand* band, std::int32_t rate) noexcept;
// Gains to 1, histories and delay lines zeroed; windows and ring position kept. [audio-thread]
KivModuleResult CompressorBandReset(KivCompressorBand* band, std::int32_t channelCount) noexcept;
// The block through the look-ahead delay without gain. [audio-thread]
KivModuleResult CompressorBandDelay(KivCompressorBand* band, const float* const* inputs, float* const* outputs,
                                    std::int32_t frames, std::int32_t channelCount) noexcept;
// frames > 0 and a multiple of L; inputs may equal outputs. [audio-thread]
KivModuleResult CompressorBandProcess(KivCompressorBand* band, const KivCompressorBandCoefficients* coefficients,
                                      const float* const* inputs, float* const* outputs, std::int32_t frames,
                                      std::int32_t channelCount, float* const* scratch) noexcept;
// Mid/side variant; channelCount must be 2. [audio-thread]
KivModuleResult CompressorBandProcessCentreProtected(KivCompressorBand* band,
                                                     const KivCompressorBandCoefficients* coefficients,
                                                     const float* const* inputs, float* const* outputs,
                                                     std::int32_t frames, std::int32_t channelCount,
                                                     float* const* scratch) noexcept;
