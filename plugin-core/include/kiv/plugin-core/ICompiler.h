// An effect compiler: system configuration + feature configuration + parameter
// group -> the compiled "COMP" image.
#pragma once

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/ISystemConfiguration.h"

namespace Kiv::GenericSdk {

// One compiler is used by one thread at a time; compilers may compile
// concurrently. The returned image is new and owned by the caller; arguments
// stay the caller's.
class ICompiler : public Kiv::PluginCore::IBase {
public:
    // Slot 3. [any thread] The compiler's definition, reference added.
    virtual IDefinition* GetDefinition() = 0;
    // Slot 4. [any thread] From objects; null on any failure.
    virtual Kiv::PluginCore::IDataBlob* Compile(ISystemConfiguration* system, IFeatureConfiguration* feature,
                                                IParameterGroup* parameters) = 0;
    // Slot 5. [any thread] From the 24-byte system image, a "FEAT" and an "UNCO"
    // image; null on any failure.
    virtual Kiv::PluginCore::IDataBlob* Compile(Kiv::PluginCore::IDataBlob* systemImage,
                                                Kiv::PluginCore::IDataBlob* featureImage,
                                                Kiv::PluginCore::IDataBlob* parametersImage) = 0;

protected:
    ~ICompiler() = default;
};

}  // namespace Kiv::GenericSdk
