// libFuzzer entry: the virtualiser's UNCO and COMP readers on one image each,
// bounded by the bytes of the input.
#include "kiv/testing/ImageReaderFuzzing.h"
#include "kiv/virtualiser/generic-sdk/VirtualiserEffect.h"

using Effect = Kiv::GenericSdk::KivVirtualiserEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; },
        [](const Effect::CompiledRecord* r) { return kivVirtualiserCheckCompiledParameters(&r->config, r); });
    return 0;
}
