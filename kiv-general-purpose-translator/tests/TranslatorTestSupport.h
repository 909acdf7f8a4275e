// Helpers of the translator tests: requirement lists built the way a host
// builds them (through the translator library's factory), lists rendered as
// text, parameter values read by path, and a definition that reports only an
// identity.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/requirements-translation/IRequirement.h"

namespace TranslatorTest {

using namespace Kiv::PluginCore;
using namespace Kiv::RequirementsTranslation;
using Kiv::GenericSdk::IDefinition;
using Kiv::GenericSdk::IParameterGroup;

// Takes over the caller's reference and releases it on return, so the result of a getter can be
// passed straight in. The text is copied into the string before that. A null pointer gives
// "<null>", which shows up in a comparison instead of crashing.
inline std::string Text(IString* text) {
    Ref<IString> owned(text);
    return owned ? owned->GetText() : "<null>";
}

// A requirement as a tuning states it.
struct Req {
    // The kind decides which one of the value fields below is read; the others are ignored.
    enum Kind { Boolean, Integer, Float, Composite } kind;
    std::string name;
    bool optional = false;
    bool boolean = false;
    std::int32_t integer = 0;
    float real = 0.0f;
    std::vector<Req> children;
};

// These helpers fill Req by position, so the order here must follow the order of its fields: kind,
// name, optional, boolean, integer, real, children.
inline Req B(std::string name, bool v) { return {Req::Boolean, std::move(name), false, v, 0, 0.0f, {}}; }
inline Req I(std::string name, std::int32_t v) { return {Req::Integer, std::move(name), false, false, v, 0.0f, {}}; }
inline Req F(std::string name, float v) { return {Req::Float, std::move(name), false, false, 0, v, {}}; }
inline Req C(std::string name, std::vector<Req> children) {
    return {Req::Composite, std::move(name), false, false, 0, 0.0f, std::move(children)};
}
// Works on a copy and marks only the outermost requirement; children keep their own flags.
inline Req Optional(Req r) {
    r.optional = true;
    return r;
}

inline const InterfaceId& KindId(Req::Kind kind) {
    switch (kind) {
        case Req::Boolean: return IID_IBooleanRequirement;
        case Req::Integer: return IID_IIntegerRequirement;
        case Req::Float: return IID_IFloatRequirement;
        case Req::Composite: break;
    }
    // Reached for composites, which leave the switch by break.
    return IID_ICompositeRequirement;
}

// The result comes back as an untyped pointer, so T must be the interface that id names; the cast
// cannot check it. The returned Ref owns the new object and is empty when the factory reports
// anything but success.
template <class T>
Ref<T> CreateFrom(IFactory* factory, const InterfaceId& id) {
    void* out = nullptr;
    if (factory->CreateInstance(nullptr, id, &out) != PluginCoreSuccess) return Ref<T>();
    return Ref<T>(static_cast<T*>(out));
}

// Releases the string it is given, as Text does. A null string fails the test, but ASSERT_TRUE
// returns only from this function, so the caller carries on.
inline void SetText(IString* text, const std::string& value) {
    Ref<IString> owned(text);
    ASSERT_TRUE(owned);
    owned->SetText(value.c_str());
}

// The host's calling order: an empty list; per requirement a new object of its
// kind, its three texts set, its value, its flag, added to the list, released.
inline Ref<IRequirementEnumerable> BuildList(IFactory* factory, const std::vector<Req>& requirements) {
    auto list = CreateFrom<IRequirementEnumerable>(factory, IID_IRequirementEnumerable);
    if (!list) {
        ADD_FAILURE() << "no list";
        return list;
    }
    // The first object that cannot be made ends the build with an empty Ref, so callers never get
    // a list cut short at this level.
    for (const Req& r : requirements) {
        auto requirement = CreateFrom<IRequirement>(factory, KindId(r.kind));
        if (!requirement) {
            ADD_FAILURE() << "no requirement of kind " << r.kind;
            return Ref<IRequirementEnumerable>();
        }
        // The texts are written through the string objects that the getters hand out. For a name
        // "gain" the three become "gain (friendly)", "gain" and "the gain", so a mix-up of the
        // texts can be noticed.
        SetText(requirement->GetFriendlyName(), r.name + " (friendly)");
        SetText(requirement->GetName(), r.name);
        SetText(requirement->GetDescription(), "the " + r.name);
        // The casts hold because the object was created with the id that KindId gives for the same
        // kind.
        switch (r.kind) {
            case Req::Boolean: static_cast<IBooleanRequirement*>(requirement.Get())->SetValue(r.boolean); break;
            case Req::Integer: static_cast<IIntegerRequirement*>(requirement.Get())->SetValue(r.integer); break;
            case Req::Float: static_cast<IFloatRequirement*>(requirement.Get())->SetValue(r.real); break;
            case Req::Composite: {
                // Nested lists are built by the same steps, to any depth, before the composite
                // receives them.
                auto children = BuildList(factory, r.children);
                static_cast<ICompositeRequirement*>(requirement.Get())->SetValue(children.Get());
                break;
            }
        }
        requirement->SetOptional(r.optional);
        // The local reference ends with this pass of the loop; the list has to keep the
        // requirement alive from here.
        list->Add(requirement.Get());
    }
    return list;
}

// One line per requirement, children indented: "F crossFadeSmoothing=50", an
// optional one marked "?", a composite "C name {n}".
inline void Render(IRequirementEnumerable* list, std::ostringstream& out, int depth) {
    // Rewinds first, so a list that was already walked is still rendered from its start.
    // Afterwards it stands at its end.
    list->Reset();
    while (IRequirement* raw = list->Next()) {
        // Next hands over a reference along with the pointer; Ref releases it on each pass.
        Ref<IRequirement> r(raw);
        out << std::string(2 * depth, ' ');
        const InterfaceId& kind = *r->GetClassId();
        const std::string name = Text(r->GetName());
        const char* flag = r->IsOptional() ? "?" : "";
        // Booleans print as 1 or 0, since the stream is not set to boolalpha.
        if (IsSameId(kind, IID_IBooleanRequirement)) {
            out << "B " << name << flag << "=" << static_cast<IBooleanRequirement*>(r.Get())->GetValue() << "\n";
        } else if (IsSameId(kind, IID_IIntegerRequirement)) {
            out << "I " << name << flag << "=" << static_cast<IIntegerRequirement*>(r.Get())->GetValue() << "\n";
        } else if (IsSameId(kind, IID_IFloatRequirement)) {
            // The stream's default of six significant digits applies: 0.25 prints as 0.25, but
            // 12.3456789 as 12.3457. Expected texts have to allow for that.
            out << "F " << name << flag << "=" << static_cast<IFloatRequirement*>(r.Get())->GetValue() << "\n";
        } else {
            // Every kind not named above ends up here and is cast to a composite, so a new kind
            // needs its own branch before this one.
            Ref<IRequirementEnumerable> children(static_cast<ICompositeRequirement*>(r.Get())->GetValue());
            out << "C " << name << flag << " {" << children->GetCount() << "}\n";
            Render(children.Get(), out, depth + 1);
        }
    }
}

// A null list gives the same empty text as a list without entries.
inline std::string Render(IRequirementEnumerable* list) {
    std::ostringstream out;
    if (list != nullptr) Render(list, out, 0);
    return out.str();
}

// The parameter at a '/'-separated path of names below the group.
inline Ref<IParameter> At(IParameterGroup* group, const std::string& path) {
    Ref<IParameterEnumerable> top(group->GetParameters());
    // Holds the references to the parameters among which the next name is looked up: first the top
    // of the group, then the members of each match.
    std::vector<Ref<IParameter>> level;
    top->Reset();
    while (IParameter* p = top->Next()) level.emplace_back(p);
    std::istringstream names(path);
    Ref<IParameter> found;
    // For "band/mode" the first pass finds band and loads its members, the second finds mode among
    // them. An empty path runs no pass and returns an empty Ref without a recorded failure.
    for (std::string name; std::getline(names, name, '/');) {
        found.Reset();
        for (auto& p : level) {
            // The search does not stop at a hit, so of several parameters with one name the last
            // is returned. AddReference is needed because Reset takes over a reference while level
            // still owns its own.
            if (Text(p->GetName()) == name) found.Reset(AddReference(p.Get()));
        }
        if (!found) {
            ADD_FAILURE() << "no parameter " << name << " in " << path;
            return found;
        }
        // Clearing is fine now that found holds its own reference. A leaf leaves level empty, so
        // any further name in the path is reported as not found.
        level.clear();
        if (auto members = QueryAs<IEnumerableParameter>(found.Get(), IID_IEnumerableParameter)) {
            members->Reset();
            while (IParameter* p = members->Next()) level.emplace_back(p);
        }
    }
    return found;
}

// A leaf's current value as a number (an enumeration: its option's value).
inline double ValueAt(IParameterGroup* group, const std::string& path) {
    Ref<IParameter> p = At(group, path);
    // At has already recorded the failure for an unknown name; the number only has to differ from
    // real values.
    if (!p) return -1e30;
    // The kinds are asked one after another and the first interface the parameter answers decides
    // how the value is read.
    if (auto f = QueryAs<IFloatParameter>(p.Get(), IID_IFloatParameter)) return f->GetValue();
    if (auto i = QueryAs<IIntegerParameter>(p.Get(), IID_IIntegerParameter)) return i->GetValue();
    if (auto b = QueryAs<IBooleanParameter>(p.Get(), IID_IBooleanParameter)) return b->GetValue() ? 1 : 0;
    if (auto e = QueryAs<IEnumParameter>(p.Get(), IID_IEnumParameter)) {
        Ref<IEnumOption> option(e->GetValue());
        // An enumeration without a current option gives -1e30 and records no failure itself; the
        // caller's comparison has to catch it.
        return option ? option->GetValue() : -1e30;
    }
    ADD_FAILURE() << path << " is not a value parameter";
    return -1e30;
}

// A component's definition that knows nothing but its uuid.
class IdentityDefinition final : public Object<IdentityDefinition, IDefinition> {
public:
    // The uuid is copied into the object, so the argument need not outlive the call.
    IdentityDefinition(PluginCoreAllocate allocate, PluginCoreFree free, const InterfaceId& uuid) noexcept
        : Object(allocate, free), m_uuid(uuid) {}
    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, Kiv::GenericSdk::IID_IDefinition); }

    IString* GetDisplayName() override { return nullptr; }
    IString* GetIdentifier() override { return nullptr; }
    IString* GetDescription() override { return nullptr; }
    Kiv::GenericSdk::ISdkVersion* GetVersion() override { return nullptr; }
    // Makes a new uuid object on each call, so two calls give different pointers with equal
    // contents.
    Kiv::GenericSdk::ISdkUuid* GetUuid() override {
        return CreateObject<Kiv::GenericSdk::SdkUuid>(m_uuid);
    }
    bool MatchesVersion(Kiv::GenericSdk::ISdkVersion*) override { return false; }
    // False even for its own uuid, so the definition can be recognised only by comparing what
    // GetUuid returns.
    bool MatchesUuid(Kiv::GenericSdk::ISdkUuid*) override { return false; }
    std::uint32_t GetParametersMinorVersion() override { return 0; }
    std::uint32_t GetParametersVersion() override { return 2; }
    std::uint32_t GetCompiledParametersVersion() override { return 3; }
    Kiv::GenericSdk::IInputOutputConfiguration* CreateInputOutputConfiguration() override { return nullptr; }
    Kiv::GenericSdk::ISystemConfiguration* CreateSystemConfiguration() override { return nullptr; }
    Kiv::GenericSdk::IFeatureConfiguration* CreateFeatureConfiguration() override { return nullptr; }
    // Neither overload gives parameters, so a test that needs some has to get them elsewhere.
    IParameterGroup* CreateParameters(Kiv::GenericSdk::IFeatureConfiguration*) override { return nullptr; }
    IParameterGroup* CreateParameters(IDataBlob*) override { return nullptr; }
    IDataBlob* CreateDefaultParametersImage(IDataBlob*) override { return nullptr; }
    bool IsSupportedSystemConfiguration(Kiv::GenericSdk::ISystemConfiguration*) override { return false; }
    bool IsSupportedSystemConfigurationImage(IDataBlob*) override { return false; }

private:
    InterfaceId m_uuid;
};

}  // namespace TranslatorTest
