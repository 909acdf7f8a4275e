/*
 * Builds parameter and enum option objects through the CreateObject template, so each method fixes
 * the concrete type and hands its arguments on in the order it got them. Nothing is checked or
 * clamped on this side: ranges, defaults and texts go through as given. The methods are const and
 * noexcept, so a failure can show only in the returned pointer; as with other uses of
 * CreateObject, compare it with nullptr before use.
 */
#include "kiv/plugin-core/PluginCoreCommon.h"

#include "kiv/plugin-core/Parameters.h"

namespace Kiv::PluginCore {

IntegerParameter* PluginCoreCommon::CreateIntegerParameter(std::uint32_t id, const char* displayName,
                                                           const char* name, const char* description,
                                                           std::int32_t minimum, std::int32_t maximum,
                                                           std::int32_t value, std::int32_t defaultValue) const noexcept {
    // The last four arguments share one type, so a swapped pair would still compile: value goes
    // before defaultValue.
    return CreateObject<IntegerParameter>(id, displayName, name, description, minimum, maximum, value, defaultValue);
}

FloatParameter* PluginCoreCommon::CreateFloatParameter(std::uint32_t id, const char* displayName, const char* name,
                                                       const char* description, float minimum, float maximum,
                                                       float value, float defaultValue) const noexcept {
    return CreateObject<FloatParameter>(id, displayName, name, description, minimum, maximum, value, defaultValue);
}

BooleanParameter* PluginCoreCommon::CreateBooleanParameter(std::uint32_t id, const char* displayName,
                                                           const char* name, const char* description, bool value,
                                                           bool defaultValue) const noexcept {
    return CreateObject<BooleanParameter>(id, displayName, name, description, value, defaultValue);
}

EnumParameter* PluginCoreCommon::CreateEnumParameter(std::uint32_t id, const char* displayName, const char* name,
                                                     const char* description, IEnumOptionEnumerable* options,
                                                     IEnumOption* defaultOption) const noexcept {
    // Unlike the other parameters, this one takes no separate value, just the options and the
    // default among them.
    return CreateObject<EnumParameter>(id, displayName, name, description, options, defaultOption);
}

EnumOption* PluginCoreCommon::CreateEnumOption(const char* displayName, const char* name, const char* description,
                                               std::int32_t value) const noexcept {
    return CreateObject<EnumOption>(displayName, name, description, value);
}

}  // namespace Kiv::PluginCore
