// An effect processor: runs the effect's module on blocks of 32-bit float audio
// with a compiled image.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/ISystemConfiguration.h"

namespace Kiv::GenericSdk {

class IProcessor : public Kiv::PluginCore::IBase {
public:
    // Slot 3. [configuration thread] The processor's definition, reference added.
    virtual IDefinition* GetDefinition() = 0;
    // Slot 4. [audio-thread] 0, or the module's code (-1003000 no instance,
    // -1002000 instance not initialised). The module cross-fades.
    virtual std::int32_t SetEnabled(bool enabled) = 0;
    // Slot 5. [audio-thread] True while no initialised instance is held.
    virtual bool GetEnabled() = 0;
    // Slot 6. [any thread, one at a time]
    virtual bool IsInitialised() = 0;
    // Slots 7 and 8. Not supported by effect processors (false, no effect);
    // initialise through IProcessor2.
    virtual bool InstanceInitialise(ISystemConfiguration* system, IFeatureConfiguration* feature,
                                    Kiv::PluginCore::IDataBlob* compiled, bool enabled) = 0;
    virtual bool InstanceInitialise(Kiv::PluginCore::IDataBlob* systemImage, Kiv::PluginCore::IDataBlob* featureImage,
                                    Kiv::PluginCore::IDataBlob* compiled, bool enabled) = 0;
    // Slot 9. [audio-thread] One block in place, one 32-byte aligned buffer per
    // input channel of the configured frame count. Allocates nothing.
    virtual void Process(float** channels) = 0;
    // Slot 10. [configuration thread] Releases the module instance.
    virtual void Deinitialise() = 0;
    // Slot 11. [audio-thread] Clears the module's filter state.
    virtual void Reset() = 0;
    // Slot 12. [audio-thread] Applies a "COMP" image to the running instance;
    // false (and the old parameters stay) when it is rejected. The blob stays the caller's.
    virtual bool InstanceUpdateCompiledParameters(Kiv::PluginCore::IDataBlob* compiled) = 0;

protected:
    ~IProcessor() = default;
};

// The initialise calls that report a code. (Named apart from slots 7 and 8
// because C++ cannot overload on the result type alone.)
class IProcessor2 : public IProcessor {
public:
    // Slot 13. [configuration thread] The objects turned into images, then slot 14.
    virtual std::int32_t InstanceInitialise2(ISystemConfiguration* system, IFeatureConfiguration* feature,
                                             Kiv::PluginCore::IDataBlob* compiled, bool enabled) = 0;
    // Slot 14. [configuration thread] 0; -6 null argument or unusable image; -8
    // object not turned into an image; otherwise the module's code. Blobs stay
    // the caller's.
    virtual std::int32_t InstanceInitialise2(Kiv::PluginCore::IDataBlob* systemImage,
                                             Kiv::PluginCore::IDataBlob* featureImage,
                                             Kiv::PluginCore::IDataBlob* compiled, bool enabled) = 0;
    // Slot 15. [audio-thread] Latency in samples; 0 while not initialised.
    virtual std::uint32_t GetLatency() = 0;

protected:
    ~IProcessor2() = default;
};

}  // namespace Kiv::GenericSdk
