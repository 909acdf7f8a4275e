/*
 * Compares two strings by their text, byte for byte and case-sensitively.
 */
#include "kiv/plugin-core/String.h"

#include <cstring>

namespace Kiv::PluginCore {

bool String::Equals(IString* other) {
    return std::strcmp(m_text.c_str(), other->GetText()) == 0;
}

}  // namespace Kiv::PluginCore
