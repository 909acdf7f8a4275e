// The parametric equalizer processor library: its class factory export.
#include "kiv/peq/generic-sdk/ParametricEqualizerEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivParametricEqualizerGenericSdkProcessorFactory>(allocate, free);
}
