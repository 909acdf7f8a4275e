// An effect's full parameter tree; travels as an "UNCO" image.
// All calls: [any thread, one at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBinaryRepresentable.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameter.h"

namespace Kiv::GenericSdk {

class IParameterGroup : public Kiv::PluginCore::IBinaryRepresentable {
public:
    // Slots 3 and 4: the "UNCO" image.
    virtual IDefinition* GetDefinition() = 0;  // slot 5, reference added
    virtual std::uint32_t GetImageVersion() = 0;  // slot 6, the definition's parameters version
    virtual Kiv::PluginCore::IParameterEnumerable* GetParameters() = 0;  // slot 7, reference added
    virtual IFeatureConfiguration* GetFeatureConfiguration() = 0;  // slot 8, reference added

protected:
    ~IParameterGroup() = default;
};

// Slot 9: WriteTo.
class IParameterGroup2 : public Kiv::PluginCore::IBinaryRepresentable2<IParameterGroup> {
protected:
    ~IParameterGroup2() = default;
};

}  // namespace Kiv::GenericSdk
