// The SDK's version and uuid objects.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/ISdkIdentity.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreFree;

// Two small value objects, a four-part version and a uuid, each handed out behind a
// reference-counted interface. Both take their value in the constructor and offer no setter, so
// one instance can serve several holders at once. Equality reads the other object through its
// interface getters, not its fields, so it does not depend on which class implements the other
// side.
class SdkVersion final : public Kiv::PluginCore::Object<SdkVersion, ISdkVersion> {
public:
    SdkVersion(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t major, std::uint32_t minor,
               std::uint32_t patch, std::uint32_t build) noexcept
        : Object(allocate, free), m_major(major), m_minor(minor), m_patch(patch), m_build(build) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::PluginCore::IID_IComparable, IID_ISdkVersion});
    }

    bool Equals(ISdkVersion* other) override {
        return other->GetMajor() == m_major && other->GetMinor() == m_minor && other->GetPatch() == m_patch &&
               other->GetBuild() == m_build;
    }
    std::uint32_t GetMajor() override { return m_major; }
    std::uint32_t GetMinor() override { return m_minor; }
    std::uint32_t GetPatch() override { return m_patch; }
    std::uint32_t GetBuild() override { return m_build; }

private:
    std::uint32_t m_major, m_minor, m_patch, m_build;
};

class SdkUuid final : public Kiv::PluginCore::Object<SdkUuid, ISdkUuid> {
public:
    SdkUuid(PluginCoreAllocate allocate, PluginCoreFree free, const InterfaceId& uuid) noexcept
        : Object(allocate, free), m_uuid(uuid) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::PluginCore::IID_IComparable, IID_ISdkUuid});
    }

    bool Equals(ISdkUuid* other) override { return Kiv::PluginCore::IsSameId(*other->GetUuid(), m_uuid); }
    // Points into this object, so it is valid only while the caller holds a reference.
    const InterfaceId* GetUuid() override { return &m_uuid; }

private:
    InterfaceId m_uuid;
};

}  // namespace Kiv::GenericSdk
