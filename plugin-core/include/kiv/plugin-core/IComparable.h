// Value equality between objects of one interface (one id for every T).
#pragma once

#include "kiv/plugin-core/IBase.h"

namespace Kiv::PluginCore {

template <class T>
class IComparable : public IBase {
public:
    // Slot 3. [one thread at a time] Value equality; other is never null.
    virtual bool Equals(T* other) = 0;

protected:
    ~IComparable() = default;
};

}  // namespace Kiv::PluginCore
