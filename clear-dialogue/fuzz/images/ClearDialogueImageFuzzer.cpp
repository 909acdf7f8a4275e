// libFuzzer entry: the clear dialogue's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/clear-dialogue/generic-sdk/ClearDialogueEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivClearDialogueEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivClearDialogueCheckCompiledParameters(&r->config, r); });
    return 0;
}
