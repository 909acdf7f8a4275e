// Input/output configurations, their list, and the system configuration with
// its 24-byte image.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/ISystemConfiguration.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/ObjectList.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreFree;

// The image of a system configuration: six little-endian u32, no header, from
// the first input and the first output configuration. Equal in layout to the
// effect modules' KivModuleConfig.
struct SystemConfigurationImage {
    std::uint32_t inputSampleRate;
    std::uint32_t inputFrameCount;
    std::uint32_t inputChannelCount;
    std::uint32_t outputSampleRate;
    std::uint32_t outputFrameCount;
    std::uint32_t outputChannelCount;
};
static_assert(sizeof(SystemConfigurationImage) == 24);
inline constexpr std::uint32_t SystemConfigurationImageSize = 24;

// What every definition creates.
inline constexpr std::uint32_t DefaultSampleRate = 48000;
inline constexpr std::uint32_t DefaultFrameCount = 256;
inline constexpr std::uint32_t DefaultChannelCount = 2;

class InputOutputConfiguration final : public Kiv::PluginCore::Object<InputOutputConfiguration, IInputOutputConfiguration> {
public:
    InputOutputConfiguration(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t sampleRate,
                             std::uint32_t frameCount, std::uint32_t channelCount) noexcept
        : Object(allocate, free), m_sampleRate(sampleRate), m_frameCount(frameCount), m_channelCount(channelCount) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsSameId(iid, IID_IInputOutputConfiguration);
    }

    std::uint32_t GetSampleRate() override { return m_sampleRate; }
    void SetSampleRate(std::uint32_t value) override { m_sampleRate = value; }
    std::uint32_t GetFrameCount() override { return m_frameCount; }
    void SetFrameCount(std::uint32_t value) override { m_frameCount = value; }
    std::uint32_t GetChannelCount() override { return m_channelCount; }
    void SetChannelCount(std::uint32_t value) override { m_channelCount = value; }

private:
    std::uint32_t m_sampleRate, m_frameCount, m_channelCount;
};

// Creates DefaultSampleRate / DefaultFrameCount / DefaultChannelCount.
InputOutputConfiguration* CreateDefaultInputOutputConfiguration(const Kiv::PluginCore::PluginCoreCommon& creator) noexcept;

class InputOutputConfigurationEnumerable final
    : public Kiv::PluginCore::ListEnumerable<InputOutputConfigurationEnumerable, IInputOutputConfigurationEnumerable,
                                             IInputOutputConfiguration> {
public:
    using ListEnumerable::ListEnumerable;

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsSameId(iid, IID_IInputOutputConfigurationEnumerable);
    }

    void Remove(IInputOutputConfiguration* item) override { m_list.Remove(item); }
    void RemoveAt(std::uint32_t index) override { m_list.RemoveAt(index); }
};

// The parts both system configuration classes share.
template <class Derived, class Interface>
class SystemConfigurationBase : public Kiv::PluginCore::Object<Derived, Interface> {
public:
    // Both lists created empty.
    SystemConfigurationBase(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Kiv::PluginCore::Object<Derived, Interface>(allocate, free),
          m_inputs(Kiv::PluginCore::NewObject<InputOutputConfigurationEnumerable>(allocate, free)),
          m_outputs(Kiv::PluginCore::NewObject<InputOutputConfigurationEnumerable>(allocate, free)) {}

    IInputOutputConfigurationEnumerable* GetInputConfigurations() override { return Share(m_inputs); }
    IInputOutputConfigurationEnumerable* GetOutputConfigurations() override { return Share(m_outputs); }
    // False unless the image is exactly 24 bytes and each list holds exactly one configuration.
    bool FromDataBlob(Kiv::PluginCore::IDataBlob* image) override;

    // The image of the first input and first output configuration; false when a list is empty.
    bool FillImage(SystemConfigurationImage& image) const noexcept;
    // Borrowed lists (no reference added); null when their creation failed.
    InputOutputConfigurationEnumerable* Inputs() const noexcept { return m_inputs; }
    InputOutputConfigurationEnumerable* Outputs() const noexcept { return m_outputs; }

protected:
    ~SystemConfigurationBase() {
        if (m_inputs != nullptr) m_inputs->Release();
        if (m_outputs != nullptr) m_outputs->Release();
    }

private:
    static IInputOutputConfigurationEnumerable* Share(InputOutputConfigurationEnumerable* list) noexcept {
        if (list == nullptr) return nullptr;
        list->AddRef();
        list->Reset();
        return list;
    }

    InputOutputConfigurationEnumerable* m_inputs;
    InputOutputConfigurationEnumerable* m_outputs;
};

// Without WriteTo; answers neither IID_ISystemConfiguration2 nor IID_IBinaryRepresentable2.
class SystemConfiguration final : public SystemConfigurationBase<SystemConfiguration, ISystemConfiguration> {
public:
    using SystemConfigurationBase::SystemConfigurationBase;

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::PluginCore::IID_IBinaryRepresentable, IID_ISystemConfiguration});
    }

    Kiv::PluginCore::IDataBlob* ToDataBlob() override;
};

class SystemConfiguration2 final : public SystemConfigurationBase<SystemConfiguration2, ISystemConfiguration2> {
public:
    using SystemConfigurationBase::SystemConfigurationBase;

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::PluginCore::IID_IBinaryRepresentable, IID_ISystemConfiguration,
                                              Kiv::PluginCore::IID_IBinaryRepresentable2, IID_ISystemConfiguration2});
    }

    Kiv::PluginCore::IDataBlob* ToDataBlob() override;
    // 0; -6 null target; -5 resize false and the target holds fewer than 24
    // bytes (unchanged); -8 when a list is empty. The target ends at 24 bytes.
    std::int32_t WriteTo(Kiv::PluginCore::IDataBlob* target, bool resize) override;
};

}  // namespace Kiv::GenericSdk
