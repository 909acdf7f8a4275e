// The bass enhancement compile step. Any thread; touches only its arguments.
#include <cmath>
#include <cstring>

#include "kiv/bass-enhancement/BassEnhancementModule.h"
#include "kiv/dsp/KivModuleCompile.h"

namespace {

// Has to hold the coefficient set plus the up to 7 bytes that the compile step skips to reach an
// 8-byte boundary.
constexpr std::uint64_t kScratchSize = 224;

// Turns decibels into a linear gain, 10^(db/20), in fixed point and cut toward zero. At scale
// 32768, -20 dB gives 3276.8 and so 3276.
std::int32_t Fixed(float db, double scale, double low, double high)
{
    const double v = std::trunc(std::pow(10.0, static_cast<double>(db) / 20.0) * scale);
    // The clamp must come before the cast, as a double outside the int32 range has no defined
    // conversion. 0 dB in Q31 is 2147483648, one too many, and becomes 2147483647.
    return static_cast<std::int32_t>(v >= high ? high : (v <= low ? low : v));
}
std::int32_t Q31(float db) { return Fixed(db, 2147483648.0, -2147483648.0, 2147483647.0); }

}  // namespace

KivModuleResult kivBassEnhancementGetCompileScratchSize(std::uint64_t* size) noexcept
{
    if (size == nullptr) return KivResult::NullArgument;
    *size = kScratchSize;
    return KivResult::Success;
}

KivModuleResult kivBassEnhancementCompileParameters(const KivModuleConfig* config,
                                                    const KivBassEnhancementParameters* params,
                                                    KivBassEnhancementCompiledParameters* compiled,
                                                    void* scratch) noexcept
{
    if (config == nullptr || params == nullptr || compiled == nullptr || scratch == nullptr) {
        return KivResult::NullArgument;
    }
    if (const KivModuleResult r = KivModuleBeginCompile(config, params, compiled, kivBassEnhancementCheckConfiguration,
                                                        kivBassEnhancementCheckParameters);
        r != KivResult::Success) {
        return r;
    }
    // Points into this same record, so a byte copy of the record still points at the source;
    // TakeCompiled sets the pointer again after its copy.
    compiled->customBlock = compiled->block;
    compiled->customBlockSize = BassCustomBlockBytes;
    compiled->mode = params->mode;
    compiled->speakerSize = params->speakerSize;
    compiled->harmonicShape = params->harmonicShape;
    compiled->customSpeakerSize = params->customSpeakerSize;
    compiled->highPassRatio = params->highPassRatio;
    compiled->preLowPassCutoff = params->preLowPassCutoff;
    compiled->harmonicHighPassCutoff = params->harmonicHighPassCutoff;
    compiled->harmonicClipLevel = params->harmonicClipLevel;
    compiled->bassLevelQ31 = Q31(params->bassLevel);
    compiled->dynamicsQ31 = Q31(params->dynamics);
    compiled->harmonicAmountQ31 = Q31(params->harmonicAmount);
    compiled->extendedBassLevelQ31 = Q31(params->extendedBassLevel);
    compiled->inputGainQ15 = Fixed(params->inputGain, 32768.0, -32768.0, 32767.0);

    // The custom set in the scratch area, at its first 8-byte boundary.
    auto address = reinterpret_cast<std::uintptr_t>(scratch);
    // Rounds up to a multiple of 8: an address ending in 3 becomes 10, and clearing the low three
    // bits leaves 8.
    float* set = reinterpret_cast<float*>((address + 7) & ~std::uintptr_t{7});
    const auto S = static_cast<float>(params->customSpeakerSize);
    // The two levels are read back from their Q31 form, so the design works with the same rounded
    // values that the engine later gets from the record.
    const BassDesignInputs inputs{S,
                                  config->inputSampleRate,
                                  static_cast<float>(std::ldexp(compiled->bassLevelQ31, -31)),
                                  params->highPassRatio,
                                  static_cast<float>(std::ldexp(compiled->extendedBassLevelQ31, -31)),
                                  1000.0f / S,
                                  params->preLowPassCutoff,
                                  params->harmonicHighPassCutoff,
                                  params->harmonicClipLevel};
    // A failure here leaves the other fields filled but the block not packed, so the record must
    // not be used.
    if (BassDesignCoefficientSet(&inputs, set) != KivResult::Success) return KivResult::InnerFailure;
    BassPackCustomBlock(set, compiled->block);
    return KivResult::Success;
}
