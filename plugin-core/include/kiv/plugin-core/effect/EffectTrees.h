// Building blocks of the effects' parameter trees. [any thread, one tree at a time]
#pragma once

#include <cstdint>
#include <span>

#include "kiv/plugin-core/Parameters.h"

namespace Kiv::GenericSdk {

// The texts of one option of an enumeration.
struct OptionText {
    const char* displayName;
    const char* name;
    const char* description;
};

// A new enumeration whose options take the values 0, 1, ... in order; the
// option of `defaultValue` is its value and default. One reference, or null.
Kiv::PluginCore::EnumParameter* CreateEnumeration(const Kiv::PluginCore::PluginCoreCommon& creator, std::uint32_t id,
                                                  const char* displayName, const char* name, const char* description,
                                                  std::span<const OptionText> options, std::int32_t defaultValue = 0);

}  // namespace Kiv::GenericSdk
