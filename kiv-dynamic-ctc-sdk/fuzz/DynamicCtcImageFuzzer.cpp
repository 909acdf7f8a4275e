// libFuzzer entry: the dynamic crosstalk canceller's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/dynamic-ctc/generic-sdk/DynamicCtcEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivDynamicCtcEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivDynamicCtcCheckCompiledParametersConfiguration(&r->config, r); });
    return 0;
}
