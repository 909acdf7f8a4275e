// The loudness control processor library: its class factory export.
#include "kiv/loudness-control/generic-sdk/LoudnessControlEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivLoudnessControlGenericSdkProcessorFactory>(allocate, free);
}
