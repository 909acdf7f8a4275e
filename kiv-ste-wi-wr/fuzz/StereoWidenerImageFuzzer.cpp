// libFuzzer entry: the stereo widener's image readers on one image each,
// bounded by the bytes of the input.
#include "kiv/stereo-widener/generic-sdk/StereoWidenerWrapperEffect.h"
#include "kiv/testing/ImageReaderFuzzing.h"

using Effect = Kiv::GenericSdk::KivStereoWidenerWrapperEffect;

namespace {

// The outer record's check and, when it carries one, the core record's.
int CheckCompiled(const Effect::CompiledRecord* r)
{
    std::uint64_t size = 0;
    if (const KivModuleResult c = kivStereoWidenerWrapperGetCompiledImageSize(r, &size); c != 0) return c;
    if (r->inner == nullptr) return 0;
    return kivStereoWidenerCheckCompiledParameters(&r->config, &r->inner->requirements, r->inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Testing::FuzzEffectImages<Effect>(
        data, size, [](const Effect::ParameterRecord*) { return Effect::FeatureRecord{}; }, CheckCompiled);
    return 0;
}
