// Objects that travel as byte images (configurations, parameter groups).
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDataBlob.h"

namespace Kiv::PluginCore {

class IBinaryRepresentable : public IBase {
public:
    // Slot 3. [one thread at a time] A new blob with the object's image, owned by
    // the caller; null on failure.
    virtual IDataBlob* ToDataBlob() = 0;
    // Slot 4. [one thread at a time] Sets the object from a valid image; false and
    // no change otherwise. The blob stays the caller's.
    virtual bool FromDataBlob(IDataBlob* image) = 0;

protected:
    ~IBinaryRepresentable() = default;
};

// All slots of T, then WriteTo as the last slot. One id for every T, so the
// caller must know T to find the slot.
template <class T>
class IBinaryRepresentable2 : public T {
public:
    // Last slot. [one thread at a time] Writes the image into a blob the caller
    // owns: 0, -6 null target, -5 target too small and resize false, -8 not written.
    virtual std::int32_t WriteTo(IDataBlob* target, bool resize) = 0;

protected:
    ~IBinaryRepresentable2() = default;
};

}  // namespace Kiv::PluginCore
