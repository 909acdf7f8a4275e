// The translator interfaces that cross the plug-in boundary: hosts ask a
// translator whether it serves a component and have it turn requirements into
// a parameter group of that component.
#pragma once

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/platform/Guid.h"

namespace Kiv::GenericSdk {
class IFeatureConfiguration;
class IParameterGroup;
}  // namespace Kiv::GenericSdk

namespace Kiv::RequirementsTranslation {

class IRequirementEnumerable;

inline constexpr Kiv::PluginCore::InterfaceId IID_ITranslator =
    Kiv::Platform::MakeGuid("F86EFF23-1B07-41DA-8000-E3D3902C2B44");
inline constexpr Kiv::PluginCore::InterfaceId IID_ITranslator2 =
    Kiv::Platform::MakeGuid("0087B00E-75B4-4BBF-ADC2-0044495466EE");

// The earlier interface: accepted by hosts, implemented by no library here.
class ITranslator : public Kiv::PluginCore::IBase {
public:
    // Slot 3. [one thread at a time] A new group owned by the caller, or null.
    virtual Kiv::GenericSdk::IParameterGroup* Translate(IRequirementEnumerable* requirements,
                                                        Kiv::GenericSdk::IFeatureConfiguration* feature) = 0;
    // Slot 4. Never called by hosts.
    virtual void* Reserved() = 0;
    // Slot 5. The definition of the one component served, with a reference added.
    virtual Kiv::GenericSdk::IDefinition* GetDefinition() = 0;

protected:
    ~ITranslator() = default;
};

class ITranslator2 : public Kiv::PluginCore::IBase {
public:
    // Slot 3. [one thread at a time] A new group owned by the caller, or null.
    virtual Kiv::GenericSdk::IParameterGroup* Translate(IRequirementEnumerable* requirements,
                                                        Kiv::GenericSdk::IFeatureConfiguration* feature) = 0;
    // Slot 4. A new list owned by the caller, or null when the group's component is not served.
    virtual IRequirementEnumerable* DescribeRequirements(Kiv::GenericSdk::IParameterGroup* parameters) = 0;
    // Slot 5. Whether this translator serves the component the definition describes.
    virtual bool CanTranslate(Kiv::GenericSdk::IDefinition* definition) = 0;

protected:
    ~ITranslator2() = default;
};

}  // namespace Kiv::RequirementsTranslation
