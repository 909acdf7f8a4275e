// The bass enhancement processor library: its class factory export.
#include "kiv/bass-enhancement/generic-sdk/BassEnhancementEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivBassEnhancementGenericSdkProcessorFactory>(allocate, free);
}
