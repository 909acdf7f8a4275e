// The virtualiser definition library: its class factory export.
#include "kiv/virtualiser/generic-sdk/VirtualiserEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivVirtualiserGenericSdkDefinitionFactory>(allocate, free);
}
