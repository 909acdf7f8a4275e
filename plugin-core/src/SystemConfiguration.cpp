/*
 * Turns a system configuration into a flat image of six 32-bit words and back. Writing goes
 * through FillImage, which takes the first configuration of the input list and then of the output
 * list; reading goes through FromDataBlob, which sets the single configuration on each side. The
 * two classes share both steps through their base and differ in how the blob is made: one goes
 * through an allocated record, the other through WriteTo.
 */
#include "kiv/plugin-core/SystemConfiguration.h"

#include <cstring>

#include "kiv/plugin-core/DataBlob.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::DataBlob;
using Kiv::PluginCore::IDataBlob;

InputOutputConfiguration* CreateDefaultInputOutputConfiguration(const Kiv::PluginCore::PluginCoreCommon& creator) noexcept {
    return creator.CreateObject<InputOutputConfiguration>(DefaultSampleRate, DefaultFrameCount, DefaultChannelCount);
}

namespace {

// The first configuration of a list, taken by Reset and Next, so the list's
// cursor ends past it.
bool FillDirection(InputOutputConfigurationEnumerable* list, std::uint32_t& rate, std::uint32_t& frames,
                   std::uint32_t& channels) noexcept {
    // A missing or empty list means no image: false travels up through FillImage to the caller.
    if (list == nullptr) return false;
    list->Reset();
    Kiv::PluginCore::Ref<IInputOutputConfiguration> first(list->Next());
    if (!first) return false;
    rate = first->GetSampleRate();
    frames = first->GetFrameCount();
    channels = first->GetChannelCount();
    return true;
}

void SetDirection(IInputOutputConfiguration* configuration, const std::uint32_t* words) noexcept {
    configuration->SetSampleRate(words[0]);
    configuration->SetFrameCount(words[1]);
    configuration->SetChannelCount(words[2]);
}

}  // namespace

template <class Derived, class Interface>
bool SystemConfigurationBase<Derived, Interface>::FillImage(SystemConfigurationImage& image) const noexcept {
    // The second side is skipped if the first fails, so after false the image may be half filled
    // and must be dropped.
    return FillDirection(m_inputs, image.inputSampleRate, image.inputFrameCount, image.inputChannelCount) &&
           FillDirection(m_outputs, image.outputSampleRate, image.outputFrameCount, image.outputChannelCount);
}

template <class Derived, class Interface>
bool SystemConfigurationBase<Derived, Interface>::FromDataBlob(IDataBlob* image) {
    if (image == nullptr || image->GetData() == nullptr || image->GetSize() != SystemConfigurationImageSize) {
        return false;
    }
    // Stricter than FillImage: an image holds one configuration per side, so both lists must have
    // exactly one. Nothing is changed before this check passes.
    if (m_inputs == nullptr || m_outputs == nullptr || m_inputs->GetCount() != 1 || m_outputs->GetCount() != 1) {
        return false;
    }
    std::uint32_t words[6];
    // Copied out first, because the blob's bytes need not be aligned for 32-bit reads.
    std::memcpy(words, image->GetData(), sizeof(words));
    SetDirection(m_inputs->At(0), words);
    SetDirection(m_outputs->At(0), words + 3);
    return true;
}

// The member templates are defined in this source file, so both classes need their instantiation
// here to link.
template class SystemConfigurationBase<SystemConfiguration, ISystemConfiguration>;
template class SystemConfigurationBase<SystemConfiguration2, ISystemConfiguration2>;

IDataBlob* SystemConfiguration::ToDataBlob() {
    // The record goes through the host allocator (alignment 1), as every record does.
    auto* record = static_cast<SystemConfigurationImage*>(
        Allocate(sizeof(SystemConfigurationImage), Kiv::PluginCore::RecordAlignment));
    if (record == nullptr) return nullptr;
    IDataBlob* blob = nullptr;
    SystemConfigurationImage image{};
    if (FillImage(image)) {
        std::memcpy(record, &image, sizeof(image));
        blob = CreateObject<DataBlob>(record, sizeof(SystemConfigurationImage));
        // A blob of another size did not take the whole record; it is released and null is
        // returned instead.
        if (blob != nullptr && blob->GetSize() != sizeof(SystemConfigurationImage)) {
            blob->Release();
            blob = nullptr;
        }
    }
    Free(record);
    return blob;
}

std::int32_t SystemConfiguration2::WriteTo(IDataBlob* target, bool resize) {
    if (target == nullptr) return Kiv::PluginCore::PluginCoreInvalidArgument;
    // Without resize, a target that is too small is refused before anything is written.
    if (!resize && target->GetSize() < SystemConfigurationImageSize) return Kiv::PluginCore::PluginCoreBlobTooSmall;
    SystemConfigurationImage image{};
    if (!FillImage(image)) return Kiv::PluginCore::PluginCoreImageNotWritten;
    target->Assign(&image, sizeof(image), Kiv::PluginCore::RecordAlignment);
    // The size afterwards is what tells whether Assign took the image.
    if (target->GetSize() != sizeof(image)) return Kiv::PluginCore::PluginCoreImageNotWritten;
    return Kiv::PluginCore::PluginCoreSuccess;
}

IDataBlob* SystemConfiguration2::ToDataBlob() {
    IDataBlob* blob = CreateObject<DataBlob>();
    if (blob == nullptr) return nullptr;
    if (WriteTo(blob, true) != Kiv::PluginCore::PluginCoreSuccess) {
        blob->Release();
        return nullptr;
    }
    return blob;
}

}  // namespace Kiv::GenericSdk
