// The treble enhancement compiler library: its class factory export.
#include "kiv/treble-enhance/generic-sdk/TrebleEnhancementEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivTrebleEnhancementGenericSdkCompilerFactory>(allocate, free);
}
