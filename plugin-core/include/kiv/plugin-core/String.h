// The 8-bit text object. The text lives in the library's own heap.
#pragma once

#include <string>

#include "kiv/plugin-core/IString.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore {

class String final : public Object<String, IString> {
public:
    String(PluginCoreAllocate allocate, PluginCoreFree free, const char* text = "") noexcept
        : Object(allocate, free), m_text(text) {}

    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IComparable, IID_IString}); }

    bool Equals(IString* other) override;
    const char* GetText() override { return m_text.c_str(); }
    void SetText(const char* text) override { m_text = text; }

private:
    std::string m_text;
};

}  // namespace Kiv::PluginCore
