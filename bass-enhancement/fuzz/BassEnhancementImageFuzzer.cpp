// libFuzzer entry: the bass enhancement's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/bass-enhancement/generic-sdk/BassEnhancementEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivBassEnhancementEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivBassEnhancementCheckCompiledParametersConfiguration(&r->config, r); });
    return 0;
}
