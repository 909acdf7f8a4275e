// libFuzzer entry: the graphic equalizer's FEAT, UNCO and COMP readers on one
// image each, bounded by the bytes of the input.
#include "kiv/geq/generic-sdk/GraphicEqualizerEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivGraphicEqualizerEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord* r) { return r->feature; },
        [](const Effect::CompiledRecord* r) {
            return kivGraphicEqualizerCheckCompiledParametersConfiguration(&r->config, &r->feature, r);
        });
    return 0;
}
