// The test gain effect's processor library.
#include "GainEffect.h"

using namespace Kiv::GenericSdk;
using namespace Kiv::PluginCore;

// Exports the library's entry point, which builds the gain processor's factory from the host's
// allocate and free callbacks.
extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) {
    return CreateClassFactory<KivTestGainGenericSdkProcessorFactory>(allocate, free);
}
