// The clear dialogue processor library: its class factory export (the
// sample-rate converter's functions come with the converter's objects).
#include "kiv/clear-dialogue/generic-sdk/ClearDialogueEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivClearDialogueGenericSdkProcessorFactory>(allocate, free);
}
