// Loads a plug-in library the way a host does and hands out its factory,
// created with the counting allocator.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/testing/CountingAllocator.h"

namespace Kiv::PluginCore::Testing {

class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path)
        : m_module(LoadLibraryW(Kiv::Platform::Utf8ToUtf16(path).c_str())) {
        if (m_module == nullptr) {
            ADD_FAILURE() << path << ": " << Kiv::Platform::LastLoadErrorText();
            return;
        }
        m_export = reinterpret_cast<PluginCoreGetClassFactoryFunction>(
            GetProcAddress(m_module, PluginCoreGetClassFactoryName));
        if (m_export == nullptr) ADD_FAILURE() << path << ": no " << PluginCoreGetClassFactoryName;
    }
    ~PluginLibrary() {
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    PluginCoreGetClassFactoryFunction Export() const noexcept { return m_export; }

    // The factory as a host obtains it: the export, then IID_IFactory.
    Ref<IFactory> Factory() const {
        if (m_export == nullptr) return Ref<IFactory>();
        Ref<IFactory> created(m_export(&Kiv::Testing::CountingAllocator::Allocate, &Kiv::Testing::CountingAllocator::Free));
        if (!created) return Ref<IFactory>();
        return QueryAs<IFactory>(created.Get(), IID_IFactory);
    }

    // A new object of the library for id, asked for its interface I.
    template <class I>
    Ref<I> Create(const InterfaceId& id) const {
        Ref<IFactory> factory = Factory();
        void* out = nullptr;
        if (!factory || factory->CreateInstance(nullptr, id, &out) != PluginCoreSuccess) return Ref<I>();
        return Ref<I>(static_cast<I*>(out));
    }

private:
    HMODULE m_module = nullptr;
    PluginCoreGetClassFactoryFunction m_export = nullptr;
};

}  // namespace Kiv::PluginCore::Testing
