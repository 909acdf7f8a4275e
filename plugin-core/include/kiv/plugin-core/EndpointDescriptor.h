// The endpoint description the host fills for DSP offload.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/String.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreFree;

// Holds three plain numbers and one String object that carries the endpoint id. The string has its
// own reference count, so it can outlive the descriptor.
class EndpointDescriptor final : public Kiv::PluginCore::Object<EndpointDescriptor, IEndpointDescriptor> {
public:
    EndpointDescriptor(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Object(allocate, free), m_endpointId(Kiv::PluginCore::NewObject<Kiv::PluginCore::String>(allocate, free, "")) {}
    ~EndpointDescriptor() {
        // Gives up only the descriptor's own reference; a caller still holding one from
        // GetEndpointId keeps the string alive.
        if (m_endpointId != nullptr) m_endpointId->Release();
    }

    static bool Answers(const InterfaceId& iid) noexcept { return Kiv::PluginCore::IsSameId(iid, IID_IEndpointDescriptor); }

    // Hands out the member string itself, not a copy, so a later SetEndpointId acts on the object
    // the caller already holds. The caller releases the added reference.
    Kiv::PluginCore::IString* GetEndpointId() override { return Kiv::PluginCore::AddReference<Kiv::PluginCore::IString>(m_endpointId); }
    void SetEndpointId(const char* text) override {
        // Without a string object the text is dropped and the caller gets no sign of it.
        if (m_endpointId != nullptr) m_endpointId->SetText(text);
    }
    std::uint32_t GetDataFlow() override { return m_dataFlow; }
    void SetDataFlow(std::uint32_t value) override { m_dataFlow = value; }
    std::uint32_t GetDeviceState() override { return m_deviceState; }
    void SetDeviceState(std::uint32_t value) override { m_deviceState = value; }
    std::uint32_t GetEndpointType() override { return m_endpointType; }
    void SetEndpointType(std::uint32_t value) override { m_endpointType = value; }

private:
    // The three numbers are stored as given, with no range check, and read 0 until set.
    std::uint32_t m_dataFlow = 0;
    std::uint32_t m_deviceState = 0;
    std::uint32_t m_endpointType = 0;
    Kiv::PluginCore::String* m_endpointId;
};

}  // namespace Kiv::GenericSdk
