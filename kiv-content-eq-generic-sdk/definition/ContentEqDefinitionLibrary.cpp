// The content equalizer definition library: its class factory export (the four
// content equalizer C functions come with the module's objects).
#include "kiv/content-eq/generic-sdk/ContentEqEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivContentEqGenericSdkDefinitionFactory>(allocate, free);
}
