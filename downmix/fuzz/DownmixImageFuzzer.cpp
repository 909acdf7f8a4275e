// libFuzzer entry: the downmix's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/downmix/generic-sdk/DownmixEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivDownmixEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivDownmixCheckCompiledParametersConfiguration(&r->config, r); });
    return 0;
}
