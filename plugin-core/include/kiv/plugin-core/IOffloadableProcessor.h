// Processors whose work runs on the endpoint's audio DSP, and the endpoint
// description the host fills for them.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IString.h"
#include "kiv/plugin-core/ISystemConfiguration.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::InterfaceId;

// All calls: [one thread at a time]. Numbers are stored without checks.
class IEndpointDescriptor : public Kiv::PluginCore::IBase {
public:
    // Slot 3. The endpoint id in UTF-8, with a reference added.
    virtual Kiv::PluginCore::IString* GetEndpointId() = 0;
    // Slot 4. Replaces the text with a copy.
    virtual void SetEndpointId(const char* text) = 0;
    virtual std::uint32_t GetDataFlow() = 0;              // slot 5
    virtual void SetDataFlow(std::uint32_t value) = 0;    // slot 6
    virtual std::uint32_t GetDeviceState() = 0;           // slot 7
    virtual void SetDeviceState(std::uint32_t value) = 0; // slot 8
    virtual std::uint32_t GetEndpointType() = 0;          // slot 9
    virtual void SetEndpointType(std::uint32_t value) = 0;  // slot 10

protected:
    ~IEndpointDescriptor() = default;
};

// [configuration thread]
class IOffloadableProcessor : public Kiv::PluginCore::IBase {
public:
    // Slot 3. The descriptor and id stay the caller's.
    virtual bool ConfigureOffload(IEndpointDescriptor* endpoint, const InterfaceId* moduleId) = 0;
    // Slot 4. With a reference added.
    virtual ISystemConfiguration* GetSystemConfiguration() = 0;
    virtual std::uint32_t GetModuleAvailability() = 0;  // slot 5
    virtual std::uint32_t GetModuleEnabled() = 0;       // slot 6

protected:
    ~IOffloadableProcessor() = default;
};

}  // namespace Kiv::GenericSdk
