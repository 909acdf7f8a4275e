// An ordered list with a cursor (each instantiation has its own id).
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"

namespace Kiv::PluginCore {

template <class T>
class IEnumerable : public IBase {
public:
    // Slot 3. [one thread at a time] Number of items.
    virtual std::uint32_t GetCount() = 0;
    // Slot 4. [one thread at a time] The item at the cursor with a reference the
    // caller releases, and the cursor advances; null past the last item.
    virtual T* Next() = 0;
    // Slot 5. [one thread at a time] Cursor back to the first item.
    virtual void Reset() = 0;

protected:
    ~IEnumerable() = default;
};

}  // namespace Kiv::PluginCore
