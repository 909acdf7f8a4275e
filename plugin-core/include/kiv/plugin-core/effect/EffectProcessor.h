// The processor of every effect: IProcessor / IProcessor2 over the effect
// module's runtime verbs.
//
// Real-time path: Process, SetEnabled, GetEnabled, Reset, GetLatency and
// InstanceUpdateCompiledParameters touch only memory sized at
// initialisation; they allocate nothing, take no lock and make no system
// call. Initialise and Deinitialise run on the host's configuration thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/effect/EffectDefinition.h"

namespace Kiv::GenericSdk {

// Puts a host-facing processor over an effect module that works on plain records and a
// caller-supplied block of memory. Both InstanceInitialise2 overloads end in the blob one, which
// turns the system, feature and compiled images into records, asks the module how much memory it
// needs, allocates that from the host and runs Init. From then until Deinitialise, m_instance is
// non-null and calls are forwarded to the module; without it they return a default or a failure.
// Later parameter updates go through m_update, whose size is fixed by the compiled image given at
// initialisation.
template <EffectTraits Traits>
class EffectProcessor final : public Kiv::PluginCore::Object<EffectProcessor<Traits>, IProcessor2> {
    using Base = Kiv::PluginCore::Object<EffectProcessor<Traits>, IProcessor2>;
    using FeatureRecord = typename Traits::FeatureRecord;
    using CompiledRecord = typename Traits::CompiledRecord;
    using Blob = Kiv::PluginCore::IDataBlob;

public:
    // The constructor cannot report a failed allocation, so the image caches may be null here even
    // for an effect that caches; InstanceInitialise2 tests them before use. m_update keeps a
    // reference to this object as its host and holds no memory until an initialisation succeeds.
    EffectProcessor(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Base(allocate, free),
          m_definition(this->template CreateObject<EffectDefinition<Traits>>()),
          m_systemImage(ProcessorImageCaches<Traits>() ? this->template CreateObject<Kiv::PluginCore::DataBlob>() : nullptr),
          m_featureImage(ProcessorImageCaches<Traits>() ? this->template CreateObject<Kiv::PluginCore::DataBlob>() : nullptr),
          m_update(*this, Kiv::PluginCore::ModuleAlignment) {}
    ~EffectProcessor() {
        FreeInstance();
        if (m_definition != nullptr) m_definition->Release();
    }

    // Both ids are answered for every effect; ProcessorOnIProcessor2 only decides which ids the
    // library factory lists.
    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {IID_IProcessor, IID_IProcessor2});
    }

    IDefinition* GetDefinition() override { return Kiv::PluginCore::AddReference<IDefinition>(m_definition); }

    std::int32_t SetEnabled(bool enabled) override {
        if (m_instance == nullptr) return ModuleNullArgument;
        return Traits::Verbs.SetEnabled(m_instance, enabled);
    }

    // Reports true while there is no instance, and also if the verb leaves the value untouched.
    bool GetEnabled() override {
        bool enabled = true;
        if (m_instance != nullptr) Traits::Verbs.GetEnabled(m_instance, &enabled);
        return enabled;
    }

    bool IsInitialised() override { return m_instance != nullptr; }

    // These two overloads refuse every call; an instance is created only through
    // InstanceInitialise2.
    bool InstanceInitialise(ISystemConfiguration*, IFeatureConfiguration*, Blob*, bool) override { return false; }
    bool InstanceInitialise(Blob*, Blob*, Blob*, bool) override { return false; }

    void Process(float** channels) override {
        if (channels == nullptr || m_instance == nullptr) return;
        Traits::Verbs.Process(m_instance, channels);
    }

    // The module's Release verb needs the instance memory, so it runs before that memory is freed.
    // A second call finds m_instance null and does nothing.
    void Deinitialise() override {
        if (m_instance == nullptr) return;
        Traits::Verbs.Release(m_instance);
        FreeInstance();
    }

    void Reset() override {
        if (m_instance != nullptr) Traits::Verbs.Reset(m_instance);
    }

    // Reads the image into the compiled record sized at initialisation; an
    // image that needs another size is refused.
    bool InstanceUpdateCompiledParameters(Blob* compiled) override {
        ImageBytes bytes;
        if (compiled == nullptr || m_instance == nullptr || !GetImageBytes(compiled, bytes)) return false;
        std::uint64_t size = 0;
        // The size must match exactly because the buffer cannot grow here: if initialisation used
        // a 64-byte record, an image that needs 80 or 48 bytes is refused before anything is
        // written.
        if (Traits::Verbs.GetCompiledParametersSizeFromImage(bytes.data, bytes.length, &size) != 0 || size != m_update.Size()) {
            return false;
        }
        // Clears what the previous update left, so bytes the reader does not write are zero. The
        // module is handed the record only after the whole image was read successfully.
        std::memset(m_update.Get(), 0, static_cast<std::size_t>(size));
        if (Traits::Verbs.ReadCompiledParametersImage(bytes.data, bytes.length, m_update.Get(), size) != 0) return false;
        return Traits::Verbs.SetCompiledParameters(m_instance, m_update.Get()) == 0;
    }

    std::int32_t InstanceInitialise2(ISystemConfiguration* system, IFeatureConfiguration* feature, Blob* compiled,
                                     bool enabled) override {
        using Kiv::PluginCore::PluginCoreImageNotWritten;
        using Kiv::PluginCore::PluginCoreInvalidArgument;
        // Failures in this overload return before the blob overload is reached, so an instance
        // that already exists stays in place.
        if (system == nullptr || feature == nullptr || compiled == nullptr) return PluginCoreInvalidArgument;
        // Without caching, each call makes fresh blobs and drops them on return; with caching, the
        // blobs held as members are rewritten and reused.
        if constexpr (!ProcessorImageCaches<Traits>()) {
            Kiv::PluginCore::Ref<Blob> systemImage(system->ToDataBlob());
            Kiv::PluginCore::Ref<Blob> featureImage(feature->ToDataBlob());
            if (!systemImage || !featureImage) return PluginCoreInvalidArgument;
            // Stricter than CopySystemImage, which accepts any blob of at least 24 bytes.
            if (systemImage->GetSize() != SystemConfigurationImageSize) return PluginCoreInvalidArgument;
            return InstanceInitialise2(systemImage.Get(), featureImage.Get(), compiled, enabled);
        } else {
            if (!m_systemImage) return PluginCoreImageNotWritten;
            if (!WriteImageToCache<ISystemConfiguration>(system, m_systemImage)) return PluginCoreImageNotWritten;
            if (m_systemImage->GetSize() != SystemConfigurationImageSize) return PluginCoreInvalidArgument;
            if (!m_featureImage) return PluginCoreImageNotWritten;
            if (!WriteImageToCache<IFeatureConfiguration>(feature, m_featureImage)) return PluginCoreImageNotWritten;
            return InstanceInitialise2(m_systemImage.Get(), m_featureImage.Get(), compiled, enabled);
        }
    }

    // A processor that already holds an instance releases it first.
    std::int32_t InstanceInitialise2(Blob* systemImage, Blob* featureImage, Blob* compiled, bool enabled) override {
        // Runs ahead of the argument checks, so every failure below, even a null blob, leaves the
        // processor uninitialised.
        Deinitialise();
        if (systemImage == nullptr || featureImage == nullptr || compiled == nullptr) {
            return Kiv::PluginCore::PluginCoreInvalidArgument;
        }
        // Gives effects that do not cache a different code for a blob without data; for the others
        // CopySystemImage fails and the result is PluginCoreInvalidArgument.
        if (!ProcessorImageCaches<Traits>() && systemImage->GetData() == nullptr) return ModuleNullArgument;
        ModuleConfigCopy config;
        if (!CopySystemImage(systemImage, config)) return Kiv::PluginCore::PluginCoreInvalidArgument;

        // Stays zeroed for an effect without feature values, and is still passed to the verbs.
        FeatureRecord feature{};
        if constexpr (Traits::HasFeature) {
            // Values the module refuses come back as its own code from GetInstanceSize or Init.
            if (!ReadFeatureRecord<Traits>(*this, featureImage, feature, false)) {
                return Kiv::PluginCore::PluginCoreInvalidArgument;
            }
        }
        HostRecord<CompiledRecord> record(*this, Kiv::PluginCore::ModuleAlignment);
        if (!UnpackCompiledImage(compiled, record)) return Kiv::PluginCore::PluginCoreInvalidArgument;

        std::uint64_t size = 0;
        // The module's own code is returned unchanged, so callers may see module codes as well as
        // the PluginCore ones.
        if (const std::int32_t r = Traits::Verbs.GetInstanceSize(config.Get(), &feature, &size); r != 0) return r;
        void* instance = size != 0 ? this->Allocate(static_cast<std::size_t>(size), Kiv::PluginCore::ModuleAlignment)
                                   : nullptr;
        // A reported size of zero ends here too, with the same code as a refused allocation.
        if (instance == nullptr) return ModuleMemoryTooSmall;
        std::memset(instance, 0, static_cast<std::size_t>(size));
        // Set before Init so that FreeInstance can find the block if Init fails.
        m_instance = static_cast<KivModuleInst*>(instance);
        if (const std::int32_t r = Traits::Verbs.Init(m_instance, config.Get(), &feature, record.Get(), enabled); r != 0) {
            FreeInstance();
            return r;
        }
        // Room for the compiled records of later updates, so that an update
        // allocates nothing on the real-time thread.
        if (!m_update.Allocate(record.Size())) {
            // Init has succeeded by now, so the module must release its state first; after a
            // failed Init only the memory is freed.
            Traits::Verbs.Release(m_instance);
            FreeInstance();
            return ModuleMemoryTooSmall;
        }
        return Kiv::PluginCore::PluginCoreSuccess;
    }

    std::uint32_t GetLatency() override {
        std::uint32_t latency = 0;
        if (m_instance != nullptr) Traits::Verbs.GetCurrentLatency(m_instance, &latency);
        return latency;
    }

private:
    // Asks for the size, allocates, then reads. HostRecord refuses a size below
    // sizeof(CompiledRecord), so an image that reports too small a record fails before the read.
    bool UnpackCompiledImage(Blob* compiled, HostRecord<CompiledRecord>& record) noexcept {
        ImageBytes bytes;
        if (!GetImageBytes(compiled, bytes)) return false;
        std::uint64_t size = 0;
        if (Traits::Verbs.GetCompiledParametersSizeFromImage(bytes.data, bytes.length, &size) != 0 || !record.Allocate(size)) {
            return false;
        }
        return Traits::Verbs.ReadCompiledParametersImage(bytes.data, bytes.length, record.Get(), size) == 0;
    }

    // Frees memory only and does not call the module's Release verb. Resetting m_update returns
    // its size to zero along with the instance.
    void FreeInstance() noexcept {
        if (m_instance != nullptr) this->Free(m_instance);
        m_instance = nullptr;
        m_update.Reset();
    }

    // An owned reference held as a raw pointer; the destructor releases it, and GetDefinition adds
    // one for its caller.
    EffectDefinition<Traits>* m_definition;
    KivModuleInst* m_instance = nullptr;
    // Both caches are null for effects that do not cache images.
    Kiv::PluginCore::Ref<Blob> m_systemImage;
    Kiv::PluginCore::Ref<Blob> m_featureImage;
    HostRecord<CompiledRecord> m_update;  // sized at initialisation
};

}  // namespace Kiv::GenericSdk
