// The hard limiter processor library: its class factory export.
#include "kiv/hard-limiter/generic-sdk/HardLimiterEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivHardLimiterGenericSdkProcessorFactory>(allocate, free);
}
