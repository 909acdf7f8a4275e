// An 8-bit text (UTF-8 where the caller gives UTF-8; bytes are not interpreted).
#pragma once

#include "kiv/plugin-core/IComparable.h"

namespace Kiv::PluginCore {

class IString : public IComparable<IString> {
public:
    // Slot 3 (Equals): texts byte-for-byte equal up to their terminators.
    // Slot 4. [one thread at a time] The text, never null, owned by the string.
    virtual const char* GetText() = 0;
    // Slot 5. [one thread at a time] Replaces the text with a copy of text (never null).
    virtual void SetText(const char* text) = 0;

protected:
    ~IString() = default;
};

}  // namespace Kiv::PluginCore
