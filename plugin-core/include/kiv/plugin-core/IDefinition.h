// An effect's definition: identity, versions and the factories of its
// configurations and parameters. Every "new" object is returned with one
// reference owned by the caller; every getter adds a reference.
// All calls: [any thread, one at a time]; a definition is immutable.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/ISdkIdentity.h"
#include "kiv/plugin-core/IString.h"
#include "kiv/plugin-core/ISystemConfiguration.h"

namespace Kiv::GenericSdk {

class IFeatureConfiguration;
class IParameterGroup;

class IDefinition : public Kiv::PluginCore::IBase {
public:
    virtual Kiv::PluginCore::IString* GetDisplayName() = 0;  // slot 3
    virtual Kiv::PluginCore::IString* GetIdentifier() = 0;   // slot 4, the component key
    virtual Kiv::PluginCore::IString* GetDescription() = 0;  // slot 5
    virtual ISdkVersion* GetVersion() = 0;                    // slot 6
    virtual ISdkUuid* GetUuid() = 0;                          // slot 7, also the uuid of every image
    // Slot 8. False for null; true when all four parts are equal.
    virtual bool MatchesVersion(ISdkVersion* version) = 0;
    // Slot 9. False for null; true when the 16 bytes are equal.
    virtual bool MatchesUuid(ISdkUuid* uuid) = 0;
    virtual std::uint32_t GetParametersMinorVersion() = 0;      // slot 10
    virtual std::uint32_t GetParametersVersion() = 0;           // slot 11, "UNCO" image version
    virtual std::uint32_t GetCompiledParametersVersion() = 0;   // slot 12, "COMP" image version
    // Slot 13. New: 48000 Hz, 256 frames, 2 channels.
    virtual IInputOutputConfiguration* CreateInputOutputConfiguration() = 0;
    // Slot 14. New: one input and one output configuration of slot 13.
    virtual ISystemConfiguration* CreateSystemConfiguration() = 0;
    // Slot 15. New, with default values.
    virtual IFeatureConfiguration* CreateFeatureConfiguration() = 0;
    // Slot 16. New group with default values shaped by feature; null for null.
    virtual IParameterGroup* CreateParameters(IFeatureConfiguration* feature) = 0;
    // Slot 17. New group shaped by the feature image (defaults when it is rejected); null for null.
    virtual IParameterGroup* CreateParameters(Kiv::PluginCore::IDataBlob* featureImage) = 0;
    // Slot 18. New "UNCO" image of the default group of slot 17; null for null.
    virtual Kiv::PluginCore::IDataBlob* CreateDefaultParametersImage(Kiv::PluginCore::IDataBlob* featureImage) = 0;
    // Slot 19. Exactly one input and one output configuration.
    virtual bool IsSupportedSystemConfiguration(ISystemConfiguration* configuration) = 0;
    // Slot 20. The 24-byte image read into a configuration of slot 14, then slot 19.
    virtual bool IsSupportedSystemConfigurationImage(Kiv::PluginCore::IDataBlob* image) = 0;

protected:
    ~IDefinition() = default;
};

// The slots of IDefinition under its own id.
class IDefinition2 : public IDefinition {
protected:
    ~IDefinition2() = default;
};

}  // namespace Kiv::GenericSdk
