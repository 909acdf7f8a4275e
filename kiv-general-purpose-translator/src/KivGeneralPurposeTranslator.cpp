/*
 * Accepts each effect component whose identifier can be read and is not on the decline list, and
 * exports the entry point that gives a host the factory for this translator, built with the host's
 * own callbacks.
 */
#include "kiv/general-purpose-translator/KivGeneralPurposeTranslator.h"

#include <algorithm>
#include <iterator>

namespace Kiv::RequirementsTranslation {

namespace {
// The components another translator serves: the dynamic crosstalk cancellation.
constexpr InterfaceId TranslatorDeclineList[] = {MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA")};
}  // namespace

bool KivGeneralPurposeTranslator::CanTranslate(Kiv::GenericSdk::IDefinition* definition) {
    InterfaceId uuid{};
    // An unreadable identifier, as with a null definition, means refusal; without this return the
    // zeroed identifier would pass as not declined.
    if (!ReadComponentUuid(definition, &uuid)) return false;
    return std::none_of(std::begin(TranslatorDeclineList), std::end(TranslatorDeclineList),
                        [&](const InterfaceId& declined) { return Kiv::PluginCore::IsSameId(declined, uuid); });
}

}  // namespace Kiv::RequirementsTranslation

extern "C" KIV_PLUGIN_EXPORT Kiv::PluginCore::IFactory* PluginCoreGetClassFactory(
    Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free) {
    using namespace Kiv::RequirementsTranslation;
    return Kiv::PluginCore::NewObject<KivGeneralPurposeTranslatorFactory>(allocate, free);
}
