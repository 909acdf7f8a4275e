// The export of the user settings request-handler plug-in.
#include "kiv/user-settings/UserSettingsRequestHandler.h"

// The factory is created with these callbacks and later hands them to the objects it makes, so a
// null one yields no factory.
extern "C" KIV_PLUGIN_EXPORT Kiv::PluginCore::IFactory* PluginCoreGetClassFactory(
    Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free)
{
    if (allocate == nullptr || free == nullptr) return nullptr;
    return Kiv::PluginCore::NewObject<Kiv::RequestHandler::KivVelmoUserSettingsRequestHandlerFactory>(allocate, free);
}
