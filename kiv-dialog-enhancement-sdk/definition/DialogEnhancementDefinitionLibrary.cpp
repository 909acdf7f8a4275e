// The dialog enhancement definition library: its class factory export.
#include "kiv/dialog-enhancement/generic-sdk/DialogEnhancementEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivDialogEnhancementGenericSdkDefinitionFactory>(allocate, free);
}
