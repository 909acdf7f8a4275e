// The graphic equalizer definition library: its class factory export.
#include "kiv/geq/generic-sdk/GraphicEqualizerEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivGraphicEqualizerGenericSdkDefinitionFactory>(allocate, free);
}
