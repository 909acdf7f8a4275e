// Root of every plug-in interface.
//
// Interfaces are pure virtual with a fixed slot order (part of the contract
// between separately built libraries and hosts) and a protected non-virtual
// destructor: objects are released through Release, never deleted.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/InterfaceId.h"

namespace Kiv::PluginCore {

class IBase {
public:
    // Slot 0. [any thread, one at a time] On success stores the object in *out,
    // adds a reference the caller releases and returns 0; -1 (out untouched)
    // when the object does not answer iid. Factories and effect adapters return
    // -6 for a null out.
    virtual std::int32_t QueryInterface(const InterfaceId& iid, void** out) = 0;
    // Slot 1. [thread-safe] Atomic increment; returns the new count.
    virtual std::uint32_t AddRef() = 0;
    // Slot 2. [thread-safe] Atomic decrement; returns the new count. The call
    // that takes the count to 0 releases what the object owns and frees the
    // object through its free callback.
    virtual std::uint32_t Release() = 0;

protected:
    ~IBase() = default;
};

}  // namespace Kiv::PluginCore
