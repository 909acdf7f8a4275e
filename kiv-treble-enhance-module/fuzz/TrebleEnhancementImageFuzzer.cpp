// libFuzzer entry: the treble enhancement's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/treble-enhance/generic-sdk/TrebleEnhancementEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivTrebleEnhancementEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivTrebleEnhancementCheckCompiledParametersConfiguration(&r->config, r); });
    return 0;
}
