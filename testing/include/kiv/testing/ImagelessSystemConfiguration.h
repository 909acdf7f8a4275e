// A system configuration that cannot be turned into an image: ToDataBlob
// answers null and it offers no IBinaryRepresentable2. For the paths of
// processors and compilers that turn objects into images.
#pragma once

#include "kiv/plugin-core/ISystemConfiguration.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::Testing {

class ImagelessSystemConfiguration final
    : public Kiv::PluginCore::Object<ImagelessSystemConfiguration, Kiv::GenericSdk::ISystemConfiguration> {
public:
    using Object::Object;
    static bool Answers(const Kiv::PluginCore::InterfaceId& iid) {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::GenericSdk::IID_ISystemConfiguration});
    }
    Kiv::PluginCore::IDataBlob* ToDataBlob() override { return nullptr; }
    bool FromDataBlob(Kiv::PluginCore::IDataBlob*) override { return false; }
    Kiv::GenericSdk::IInputOutputConfigurationEnumerable* GetInputConfigurations() override { return nullptr; }
    Kiv::GenericSdk::IInputOutputConfigurationEnumerable* GetOutputConfigurations() override { return nullptr; }
};

}  // namespace Kiv::Testing
