// The few values that shape an effect; travels as a "FEAT" image.
// All calls: [any thread, one at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBinaryRepresentable.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IParameter.h"

namespace Kiv::GenericSdk {

class IFeatureConfiguration : public Kiv::PluginCore::IBinaryRepresentable {
public:
    // Slots 3 and 4: the "FEAT" image.
    virtual IDefinition* GetDefinition() = 0;  // slot 5, reference added
    virtual std::uint32_t GetImageVersion() = 0;  // slot 6
    virtual Kiv::PluginCore::IParameterEnumerable* GetParameters() = 0;  // slot 7, reference added

protected:
    ~IFeatureConfiguration() = default;
};

// Slot 8: WriteTo.
class IFeatureConfiguration2 : public Kiv::PluginCore::IBinaryRepresentable2<IFeatureConfiguration> {
protected:
    ~IFeatureConfiguration2() = default;
};

}  // namespace Kiv::GenericSdk
