// The four-part version and the 16-byte uuid that identify a component.
// All calls: [one thread at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IComparable.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::InterfaceId;

class ISdkVersion : public Kiv::PluginCore::IComparable<ISdkVersion> {
public:
    // Slot 3 (Equals): all four parts equal. Written major.minor.patch.build.
    virtual std::uint32_t GetMajor() = 0;  // slot 4
    virtual std::uint32_t GetMinor() = 0;  // slot 5
    virtual std::uint32_t GetPatch() = 0;  // slot 6
    virtual std::uint32_t GetBuild() = 0;  // slot 7

protected:
    ~ISdkVersion() = default;
};

class ISdkUuid : public Kiv::PluginCore::IComparable<ISdkUuid> {
public:
    // Slot 3 (Equals): the 16 bytes equal.
    // Slot 4. The object's own 16 bytes, valid while the object lives.
    virtual const InterfaceId* GetUuid() = 0;

protected:
    ~ISdkUuid() = default;
};

}  // namespace Kiv::GenericSdk
