// The downmix processor library: its class factory export.
#include "kiv/downmix/generic-sdk/DownmixEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivDownmixGenericSdkProcessorFactory>(allocate, free);
}
