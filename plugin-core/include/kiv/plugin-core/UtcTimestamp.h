// The 64-bit timestamp object. Answers IID_IUtcTimestamp (not IID_IComparable).
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IUtcTimestamp.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore {

// Holds one 64-bit number behind a reference-counted interface, 0 unless the creator passes a
// value. The number is stored and compared as it is, with no unit or range applied. Equals needs a
// non-null other, which it reads through GetValue.
class UtcTimestamp final : public Object<UtcTimestamp, IUtcTimestamp> {
public:
    UtcTimestamp(PluginCoreAllocate allocate, PluginCoreFree free, std::uint64_t value = 0) noexcept
        : Object(allocate, free), m_value(value) {}

    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IUtcTimestamp); }

    bool Equals(IUtcTimestamp* other) override { return other->GetValue() == m_value; }
    void SetValue(std::uint64_t value) override { m_value = value; }
    std::uint64_t GetValue() override { return m_value; }

private:
    std::uint64_t m_value;
};

}  // namespace Kiv::PluginCore
