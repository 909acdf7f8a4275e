// Input/output configurations and the system configuration that pairs them.
// All calls: [one thread at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBinaryRepresentable.h"
#include "kiv/plugin-core/IEnumerable.h"

namespace Kiv::GenericSdk {

class IInputOutputConfiguration : public Kiv::PluginCore::IBase {
public:
    // Setters store without checks.
    virtual std::uint32_t GetSampleRate() = 0;            // slot 3, Hz
    virtual void SetSampleRate(std::uint32_t value) = 0;  // slot 4
    virtual std::uint32_t GetFrameCount() = 0;            // slot 5, frames per block
    virtual void SetFrameCount(std::uint32_t value) = 0;  // slot 6
    virtual std::uint32_t GetChannelCount() = 0;          // slot 7
    virtual void SetChannelCount(std::uint32_t value) = 0;  // slot 8

protected:
    ~IInputOutputConfiguration() = default;
};

class IInputOutputConfigurationEnumerable : public Kiv::PluginCore::IEnumerable<IInputOutputConfiguration> {
public:
    // Slot 6. Appends item with a reference of its own, unless already listed.
    virtual void Add(IInputOutputConfiguration* item) = 0;
    // Slot 7. Removes and releases the first entry equal to the pointer.
    virtual void Remove(IInputOutputConfiguration* item) = 0;
    // Slot 8. Removes and releases the item at index; other indexes are ignored.
    virtual void RemoveAt(std::uint32_t index) = 0;

protected:
    ~IInputOutputConfigurationEnumerable() = default;
};

class ISystemConfiguration : public Kiv::PluginCore::IBinaryRepresentable {
public:
    // Slots 3 and 4: the 24-byte image (SystemConfigurationImage.h).
    // Slot 5. The input list with a reference added, its cursor reset.
    virtual IInputOutputConfigurationEnumerable* GetInputConfigurations() = 0;
    // Slot 6. The output list with a reference added, its cursor reset.
    virtual IInputOutputConfigurationEnumerable* GetOutputConfigurations() = 0;

protected:
    ~ISystemConfiguration() = default;
};

// Slot 7: WriteTo.
class ISystemConfiguration2 : public Kiv::PluginCore::IBinaryRepresentable2<ISystemConfiguration> {
protected:
    ~ISystemConfiguration2() = default;
};

}  // namespace Kiv::GenericSdk
