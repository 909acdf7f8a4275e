// libFuzzer entry: the content multi-band compressor's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/content-mbc/ContentMbcEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivContentMbcEffect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord* r) { return Effect::FeatureRecord{r->bandCount}; },
        [](const Effect::CompiledRecord* r) {
            const Effect::FeatureRecord feature{r->bandCount};
            return kivMultiBandCompressorCheckCompiledParametersConfiguration(&r->config, &feature, r);
        });
    return 0;
}
