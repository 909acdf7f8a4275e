// The record checks of a module with feature values, said once: the
// configuration and feature checks in their order, and the size entry points
// built on them. [any thread]; they touch only their arguments.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"

// `CheckConfiguration(config)`, then `CheckFeature(feature)`: the first
// failure, else Success. Each check answers a null record (-1003000).
template <auto CheckConfiguration, auto CheckFeature>
struct KivModuleConfigurationAndFeature {
    template <class Feature>
    KivModuleResult operator()(const KivModuleConfig* config, const Feature* feature) const noexcept {
        const KivModuleResult r = CheckConfiguration(config);
        return r != KivResult::Success ? r : CheckFeature(feature);
    }
};

// A size entry point over `records`: null `out` -1003000, then
// `check(records...)`, then `size(*records...)` into `out`.
template <class Check, class Size, class... Records>
KivModuleResult KivModuleCheckedSize(std::uint64_t* out, Check check, Size size, const Records*... records) noexcept {
    if (out == nullptr) return KivResult::NullArgument;
    if (const KivModuleResult r = check(records...); r != KivResult::Success) return r;
    *out = size(*records...);
    return KivResult::Success;
}

// The opening of a verb that reads `record` by the feature: null -1003000
// where either is, then `check(feature)`.
template <class Check, class Feature, class Record>
KivModuleResult KivModuleCheckFeatureFor(Check check, const Feature* feature, const Record* record) noexcept {
    if (feature == nullptr || record == nullptr) return KivResult::NullArgument;
    return check(feature);
}
