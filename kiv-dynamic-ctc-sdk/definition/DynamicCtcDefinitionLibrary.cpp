// The dynamic crosstalk cancellation definition library: its class factory export.
#include "kiv/dynamic-ctc/generic-sdk/DynamicCtcEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivDynamicCtcGenericSdkDefinitionFactory>(allocate, free);
}
