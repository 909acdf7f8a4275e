/*
 * Supports effect code in two areas: getting configuration bytes out of data blobs, and building,
 * searching and setting typed parameters. The setters and the list accessors go through one
 * checked conversion, which yields null for a missing parameter or one of another kind. Parameter
 * and option pointers found here are borrowed: the tree or options list that holds the object must
 * outlive their use.
 */
#include "kiv/plugin-core/effect/EffectSupport.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

#include <cmath>

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;

// Checks only the sizes, not the tag, version or CRCs. The result points into the blob's own
// buffer, so it must not be used after the blob is reassigned or released. On failure image is
// left unchanged.
bool GetImageBytes(const IDataBlob* blob, ImageBytes& image) noexcept {
    if (blob == nullptr || blob->GetData() == nullptr) return false;
    const std::size_t size = blob->GetSize();
    const auto* data = static_cast<const std::uint8_t*>(blob->GetData());
    // The minimum is tested first, because reading the total size needs the first eight bytes.
    if (size < KivImageMinimumSize || kivImageGetTotalSize(data) > size) return false;
    image.data = data;
    image.length = size;
    return true;
}

// Copies the leading words as they are, without interpreting them; a longer blob is accepted and
// its remaining bytes are ignored.
bool CopySystemImage(const IDataBlob* blob, ModuleConfigCopy& config) noexcept {
    if (blob == nullptr || blob->GetData() == nullptr || blob->GetSize() < SystemConfigurationImageSize) return false;
    std::memcpy(config.words, blob->GetData(), sizeof(config.words));
    return true;
}

namespace {
// The parameter as its kind's interface (one chain: the same pointer).
template <class T>
T* Typed(IParameter* parameter, const InterfaceId& type) noexcept {
    if (parameter == nullptr || !IsSameId(*parameter->GetTypeId(), type)) return nullptr;
    void* out = nullptr;
    if (parameter->QueryInterface(type, &out) != PluginCoreSuccess) return nullptr;
    auto* typed = static_cast<T*>(out);
    typed->Release();  // the tree keeps it alive
    return typed;
}
}  // namespace

// Options get the values 0, 1, 2 and so on in the order of the span. A defaultValue outside that
// range, such as 3 with three options, matches none and passes a null initial option on.
EnumParameter* CreateEnumeration(const PluginCoreCommon& creator, std::uint32_t id, const char* displayName,
                                 const char* name, const char* description, std::span<const OptionText> options,
                                 std::int32_t defaultValue) {
    Ref<EnumOptionEnumerable> list(creator.CreateObject<EnumOptionEnumerable>());
    if (!list) return nullptr;
    Ref<EnumOption> initial;
    std::int32_t value = 0;
    for (const OptionText& text : options) {
        Ref<EnumOption> option(creator.CreateEnumOption(text.displayName, text.name, text.description, value));
        if (!option) return nullptr;
        list->Add(option.Get());
        if (value == defaultValue) initial.Reset(AddReference(option.Get()));
        ++value;
    }
    return creator.CreateEnumParameter(id, displayName, name, description, list.Get(), initial.Get());
}

// The walk moves the list's own cursor, hence the Reset first; do not call this from inside
// another walk over the same list.
IEnumOption* FindOption(IEnumParameter* parameter, std::int32_t value) noexcept {
    Ref<IEnumOptionEnumerable> options(parameter->GetOptions());
    if (!options) return nullptr;
    options->Reset();
    while (IEnumOption* option = options->Next()) {
        option->Release();  // the options list keeps it alive
        if (option->GetValue() == value) return option;
    }
    return nullptr;
}

bool ParameterSetter::Integer(IParameter* parameter, std::int32_t value) noexcept {
    auto* p = Typed<IIntegerParameter>(parameter, IID_IIntegerParameter);
    if (p == nullptr) return false;
    // Outside the Apply pass only the kind is checked, so a caller can test a whole set of values
    // before changing the first one.
    if (m_pass == Pass::Apply) p->SetValue(value);
    return true;
}

bool ParameterSetter::Float(IParameter* parameter, float value) noexcept {
    auto* p = Typed<IFloatParameter>(parameter, IID_IFloatParameter);
    // Non-finite values fail in either pass. The range is not tested here:
    // FloatParameter::SetValue ignores a value outside its limits, and the result is still true.
    if (p == nullptr || !std::isfinite(value)) return false;
    if (m_pass == Pass::Apply) p->SetValue(value);
    return true;
}

bool ParameterSetter::Boolean(IParameter* parameter, bool value) noexcept {
    auto* p = Typed<IBooleanParameter>(parameter, IID_IBooleanParameter);
    if (p == nullptr) return false;
    if (m_pass == Pass::Apply) p->SetValue(value);
    return true;
}

bool ParameterSetter::Enumeration(IParameter* parameter, std::int32_t value) noexcept {
    auto* p = Typed<IEnumParameter>(parameter, IID_IEnumParameter);
    if (p == nullptr) return false;
    if (m_pass == Pass::Apply) {
        // A value without an option leaves the selection as it was, and the result is still true.
        if (IEnumOption* option = FindOption(p, value)) p->SetValue(option);
    }
    return true;
}

// This and the three accessors below return null when the parameter at index is of another kind.
IIntegerParameter* IntegerAt(const ParameterEnumerable& list, std::uint32_t index) noexcept {
    return Typed<IIntegerParameter>(list.At(index), IID_IIntegerParameter);
}
IFloatParameter* FloatAt(const ParameterEnumerable& list, std::uint32_t index) noexcept {
    return Typed<IFloatParameter>(list.At(index), IID_IFloatParameter);
}
IBooleanParameter* BooleanAt(const ParameterEnumerable& list, std::uint32_t index) noexcept {
    return Typed<IBooleanParameter>(list.At(index), IID_IBooleanParameter);
}
IEnumParameter* EnumerationAt(const ParameterEnumerable& list, std::uint32_t index) noexcept {
    return Typed<IEnumParameter>(list.At(index), IID_IEnumParameter);
}

}  // namespace Kiv::GenericSdk
