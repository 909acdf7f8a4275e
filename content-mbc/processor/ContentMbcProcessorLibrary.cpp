// The content multi-band compressor processor library: its class factory export.
#include "kiv/content-mbc/ContentMbcEffect.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<KivContentMbcGenericSdkProcessorFactory>(allocate, free);
}
