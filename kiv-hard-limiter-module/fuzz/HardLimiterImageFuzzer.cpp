// libFuzzer entry: the hard limiter's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/hard-limiter/generic-sdk/HardLimiterEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivHardLimiterEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivHardLimiterCheckCompiledParametersConfiguration(&r->config, r); });
    return 0;
}
