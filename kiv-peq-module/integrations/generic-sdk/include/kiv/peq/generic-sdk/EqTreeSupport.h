// Building and reading the filter-array parameter trees of the equalizer
// plug-ins (parametric and content): enumerations, array elements and their
// members by position. [any thread, one tree at a time]
#pragma once

#include <cstdint>
#include <span>

#include "kiv/plugin-core/Parameters.h"

namespace Kiv::GenericSdk::EqTree {

struct OptionText {
    const char* displayName;
    const char* name;
    const char* description;
};

// A new enumeration whose options take the values 0, 1, ... in order; the
// option of `defaultValue` is its value and default. One reference, or null.
Kiv::PluginCore::IParameter* CreateEnumeration(const Kiv::PluginCore::PluginCoreCommon& creator, std::uint32_t id,
                                               const char* displayName, const char* name, const char* description,
                                               std::span<const OptionText> options, std::int32_t defaultValue);

// The array at `index` of a list (no reference added), or null.
Kiv::PluginCore::ArrayParameter* ArrayAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index);
// Element `index` of an array, member `index` of a structure (no reference added), or null.
Kiv::PluginCore::IParameter* ElementAt(Kiv::PluginCore::ArrayParameter* array, std::uint32_t index);
Kiv::PluginCore::IParameter* MemberAt(Kiv::PluginCore::IParameter* structure, std::uint32_t index);

// Values of a member; false when it is missing or of another kind.
bool ReadInteger(Kiv::PluginCore::IParameter* parameter, std::uint32_t* value);
bool ReadFloat(Kiv::PluginCore::IParameter* parameter, float* value);
bool ReadEnumeration(Kiv::PluginCore::IParameter* parameter, std::uint32_t* value);

// A text followed by a decimal number, as element names are written.
class NumberedName {
public:
    NumberedName(const char* text, std::uint32_t number);
    const char* Get() const { return m_text; }

private:
    char m_text[64];
};

}  // namespace Kiv::GenericSdk::EqTree
