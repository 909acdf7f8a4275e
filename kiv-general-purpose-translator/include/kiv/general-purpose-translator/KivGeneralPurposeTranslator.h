// The translator of every effect component except those it declines: it
// matches requirements to parameters by name and kind only.
#pragma once

#include "kiv/requirements-translation/Translator.h"

namespace Kiv::RequirementsTranslation {

class KivGeneralPurposeTranslator final : public TranslatorCore {
public:
    KivGeneralPurposeTranslator(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : TranslatorCore(allocate, free) {}

    std::uint32_t Release() override { return Kiv::PluginCore::ReleaseObject(this); }
    // False for a null definition and for a component of TranslatorDeclineList.
    bool CanTranslate(Kiv::GenericSdk::IDefinition* definition) override;
};

using KivGeneralPurposeTranslatorFactory = TranslatorFactory<KivGeneralPurposeTranslator>;

}  // namespace Kiv::RequirementsTranslation
