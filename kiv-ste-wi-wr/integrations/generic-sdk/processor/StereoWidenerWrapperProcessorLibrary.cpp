// The stereo widener wrapper processor library: its class factory export.
#include "kiv/stereo-widener/generic-sdk/StereoWidenerWrapperEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivStereoWidenerWrapperGenericSdkProcessorFactory>(allocate, free);
}
