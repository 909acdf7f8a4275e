/*
 * Creates requirement objects and lists through a creator's allocation callbacks. The typed
 * functions replace null texts with empty ones and go through CreateComplete, so a caller gets
 * either a fully built object or null. CreateInstance reaches the same functions by interface id,
 * with blank texts and zero values, and Hand turns the resulting pointer into a result code and an
 * out pointer. The caller owns the reference a new object starts with.
 */
#include "kiv/requirements-translation/Requirements.h"

#include <utility>

namespace Kiv::RequirementsTranslation {

using Kiv::PluginCore::PluginCoreInvalidArgument;
using Kiv::PluginCore::PluginCoreNoInterface;
using Kiv::PluginCore::PluginCoreSuccess;

namespace {

const char* TextOrEmpty(const char* text) noexcept { return text != nullptr ? text : ""; }

// A new T of creator's callbacks, or null when it or one of its parts could not be allocated.
template <class T, class... Args>
T* CreateComplete(const PluginCoreCommon& creator, Args&&... args) noexcept {
    T* object = creator.CreateObject<T>(std::forward<Args>(args)...);
    // The object itself can be allocated while one of its parts was not. Releasing the creation
    // reference here disposes of it, so callers only have to test for null.
    if (object != nullptr && !object->IsComplete()) {
        object->Release();
        return nullptr;
    }
    return object;
}

// Passes the creation reference on through out, without another AddRef. For a null object out
// stays as it was, and the result is the same as for an unknown id.
template <class T>
std::int32_t Hand(T* object, void** out) noexcept {
    if (object == nullptr) return PluginCoreNoInterface;
    *out = static_cast<Kiv::PluginCore::IBase*>(object);
    return PluginCoreSuccess;
}

}  // namespace

void CompositeRequirement::SetValue(IRequirementEnumerable* children) {
    if (children == nullptr || children == m_children) return;
    // The new list is referenced and stored before the old one is released, so m_children never
    // points at a list that this release may destroy.
    children->AddRef();
    IRequirementEnumerable* old = m_children;
    m_children = children;
    if (old != nullptr) old->Release();
}

BooleanRequirement* CreateBooleanRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                             const char* name, const char* description, bool value,
                                             bool optional) noexcept {
    return CreateComplete<BooleanRequirement>(creator, TextOrEmpty(friendlyName), TextOrEmpty(name),
                                              TextOrEmpty(description), value, optional);
}

FloatRequirement* CreateFloatRequirement(const PluginCoreCommon& creator, const char* friendlyName, const char* name,
                                         const char* description, float value, bool optional) noexcept {
    return CreateComplete<FloatRequirement>(creator, TextOrEmpty(friendlyName), TextOrEmpty(name),
                                            TextOrEmpty(description), value, optional);
}

IntegerRequirement* CreateIntegerRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                             const char* name, const char* description, std::int32_t value,
                                             bool optional) noexcept {
    return CreateComplete<IntegerRequirement>(creator, TextOrEmpty(friendlyName), TextOrEmpty(name),
                                              TextOrEmpty(description), value, optional);
}

CompositeRequirement* CreateCompositeRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                                 const char* name, const char* description,
                                                 IRequirementEnumerable* children, bool optional) noexcept {
    Kiv::PluginCore::Ref<IRequirementEnumerable> own;
    // Null children give a composite with an empty list, which callers can fill through GetValue.
    // own holds that list until the return, so it is also released when the composite cannot be
    // built.
    if (children == nullptr) {
        own.Reset(CreateRequirementList(creator));
        if (!own) return nullptr;
        children = own.Get();
    }
    return CreateComplete<CompositeRequirement>(creator, TextOrEmpty(friendlyName), TextOrEmpty(name),
                                                TextOrEmpty(description), children, optional);
}

RequirementEnumerable* CreateRequirementList(const PluginCoreCommon& creator) noexcept {
    return creator.CreateObject<RequirementEnumerable>();
}

std::int32_t RequirementObjectFactory::CreateInstance(const InterfaceId& id, void** out) const noexcept {
    using Kiv::PluginCore::IsSameId;
    if (out == nullptr) return PluginCoreInvalidArgument;
    if (IsSameId(id, IID_IRequirementEnumerable)) return Hand(CreateRequirementList(*this), out);
    if (IsSameId(id, IID_IBooleanRequirement)) return Hand(CreateBooleanRequirement(*this, "", "", "", false, false), out);
    if (IsSameId(id, IID_ICompositeRequirement))
        return Hand(CreateCompositeRequirement(*this, "", "", "", nullptr, false), out);
    if (IsSameId(id, IID_IFloatRequirement)) return Hand(CreateFloatRequirement(*this, "", "", "", 0.0f, false), out);
    if (IsSameId(id, IID_IIntegerRequirement)) return Hand(CreateIntegerRequirement(*this, "", "", "", 0, false), out);
    return PluginCoreNoInterface;
}

}  // namespace Kiv::RequirementsTranslation
