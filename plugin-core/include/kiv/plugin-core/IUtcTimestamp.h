// A 64-bit time value, stored and compared as given.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IComparable.h"

namespace Kiv::PluginCore {

class IUtcTimestamp : public IComparable<IUtcTimestamp> {
public:
    // Slot 3 (Equals): other's value equals this value.
    // Slot 4. [one thread at a time]
    virtual void SetValue(std::uint64_t value) = 0;
    // Slot 5. [one thread at a time]
    virtual std::uint64_t GetValue() = 0;

protected:
    ~IUtcTimestamp() = default;
};

}  // namespace Kiv::PluginCore
