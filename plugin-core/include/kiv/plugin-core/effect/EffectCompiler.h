// The compiler of every effect: system configuration + feature configuration
// + parameter group (as objects or as images) -> the "COMP" image, through the
// effect module's compile verbs. [any thread, one compiler at a time]
#pragma once

#include <cstdint>

#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/effect/EffectDefinition.h"

namespace Kiv::GenericSdk {

// Turns a system, a feature and a parameter input into one compiled image by calling the effect
// module's verbs in a fixed order. The object overload of Compile first serialises its inputs into
// three cached blobs, the image overload uses the caller's blobs directly, and both meet in
// CompileImages. That decodes the parameter record, then CompileCore sizes, compiles and
// serialises the result. The cached blobs are overwritten by each object compile, so two threads
// must not share an instance. A failed step gives null.
template <EffectTraits Traits>
class EffectCompiler final : public Kiv::PluginCore::Object<EffectCompiler<Traits>, ICompiler> {
    using Base = Kiv::PluginCore::Object<EffectCompiler<Traits>, ICompiler>;
    using FeatureRecord = typename Traits::FeatureRecord;
    using ParameterRecord = typename Traits::ParameterRecord;
    using CompiledRecord = typename Traits::CompiledRecord;
    using Blob = Kiv::PluginCore::IDataBlob;

public:
    EffectCompiler(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Base(allocate, free),
          m_definition(this->template CreateObject<EffectDefinition<Traits>>()),
          m_systemImage(this->template CreateObject<Kiv::PluginCore::DataBlob>()),
          m_featureImage(this->template CreateObject<Kiv::PluginCore::DataBlob>()),
          m_parametersImage(this->template CreateObject<Kiv::PluginCore::DataBlob>()) {}
    // The definition is held by a plain pointer, unlike the images, so its reference must be
    // dropped by hand; the null test covers a creation that failed in the constructor.
    ~EffectCompiler() {
        m_systemImage.Reset();
        m_featureImage.Reset();
        m_parametersImage.Reset();
        if (m_definition != nullptr) m_definition->Release();
    }

    static bool Answers(const InterfaceId& iid) noexcept { return Kiv::PluginCore::IsSameId(iid, IID_ICompiler); }

    IDefinition* GetDefinition() override { return Kiv::PluginCore::AddReference<IDefinition>(m_definition); }

    Blob* Compile(ISystemConfiguration* system, IFeatureConfiguration* feature, IParameterGroup* parameters) override {
        if (system == nullptr || feature == nullptr || parameters == nullptr) return nullptr;
        // The constructor cannot report a failed allocation, so missing cache blobs are caught
        // here.
        if (!m_systemImage || !m_featureImage || !m_parametersImage) return nullptr;
        if (!WriteImageToCache<ISystemConfiguration>(system, m_systemImage)) return nullptr;
        // Six u32 values make 24 bytes; an image of another size is refused before any decoding.
        if (m_systemImage->GetSize() != SystemConfigurationImageSize) return nullptr;
        // For an effect without a feature this stays value-initialised, and the verbs still get a
        // valid pointer to it. The feature argument must be non-null even then, although it is not
        // read.
        FeatureRecord featureRecord{};
        if constexpr (Traits::HasFeature) {
            if (!WriteImageToCache<IFeatureConfiguration>(feature, m_featureImage)) return nullptr;
            if (!ReadFeatureRecord<Traits>(*this, m_featureImage.Get(), featureRecord)) return nullptr;
        }
        if (!WriteImageToCache<IParameterGroup>(parameters, m_parametersImage)) return nullptr;
        if (m_parametersImage->GetData() == nullptr) return nullptr;
        return CompileImages(m_systemImage.Get(), featureRecord, m_parametersImage.Get());
    }

    // Leaves the cached blobs alone, because the caller's images are decoded where they lie.
    Blob* Compile(Blob* systemImage, Blob* featureImage, Blob* parametersImage) override {
        if (systemImage == nullptr || featureImage == nullptr || parametersImage == nullptr) return nullptr;
        FeatureRecord featureRecord{};
        if constexpr (Traits::HasFeature) {
            if (!ReadFeatureRecord<Traits>(*this, featureImage, featureRecord)) return nullptr;
        }
        return CompileImages(systemImage, featureRecord, parametersImage);
    }

private:
    Blob* CompileImages(Blob* systemImage, const FeatureRecord& feature, Blob* parametersImage) noexcept {
        ModuleConfigCopy config;
        ImageBytes bytes;
        if (!CopySystemImage(systemImage, config) || !GetImageBytes(parametersImage, bytes)) return nullptr;
        std::uint64_t size = 0;
        // The module derives the record size from the image, so the allocation follows the data
        // and not sizeof(ParameterRecord). The read below runs only once that allocation has
        // succeeded.
        if (Traits::Verbs.GetParametersSizeFromImage(bytes.data, bytes.length, &size) != 0) return nullptr;
        HostRecord<ParameterRecord> parameters(*this);
        if (!parameters.Allocate(size) || Traits::Verbs.ReadParametersImage(bytes.data, bytes.length, parameters.Get(), size) != 0) {
            return nullptr;
        }
        return CompileCore(config.Get(), &feature, parameters.Get());
    }

    Blob* CompileCore(const KivModuleConfig* config, const FeatureRecord* feature,
                      const ParameterRecord* parameters) noexcept {
        std::uint64_t size = 0;
        if (Traits::Verbs.GetCompiledParametersSize(config, feature, &size) != 0) return nullptr;
        HostRecord<CompiledRecord> compiled(*this, Kiv::PluginCore::ModuleAlignment);
        if (!compiled.Allocate(size)) return nullptr;
        // Declared outside the compile-time branch because the compile call passes scratch.Get()
        // for every effect, including those that allocate none.
        HostRecord<std::uint8_t> scratch(*this, Kiv::PluginCore::ModuleAlignment);
        if constexpr (Traits::HasCompileScratch) {
            std::uint64_t scratchSize = 0;
            if (Traits::Verbs.GetCompileScratchSize(config, feature, &scratchSize) != 0) return nullptr;
            // A size of 0 means no scratch is needed for this configuration and is not a failure.
            if (scratchSize != 0 && !scratch.Allocate(scratchSize)) return nullptr;
        }
        const std::int32_t r = Traits::Verbs.CompileParameters(config, feature, parameters, compiled.Get(), scratch.Get());
        // Scratch is needed only during the compile call, so it is given back before the image is
        // allocated, which keeps peak memory lower. The verb's result waits in r until the next
        // test.
        scratch.Reset();
        std::uint64_t imageSize = 0;
        // r is tested first, so the image size is not asked of a record whose compile failed.
        if (r != 0 || Traits::Verbs.GetCompiledParametersImageSize(compiled.Get(), &imageSize) != 0) return nullptr;
        Kiv::PluginCore::Ref<Blob> image(this->template CreateObject<Kiv::PluginCore::DataBlob>(nullptr, imageSize));
        // The blob object can exist without having obtained its bytes, so the size is compared
        // before the module writes through GetData.
        if (!image || image->GetSize() != imageSize ||
            Traits::Verbs.WriteCompiledParametersImage(static_cast<std::uint8_t*>(image->GetData()), compiled.Get()) != 0) {
            return nullptr;
        }
        // Hands the one reference to the caller; the earlier returns leave it to image, which
        // drops it.
        return image.Detach();
    }

    EffectDefinition<Traits>* m_definition;
    Kiv::PluginCore::Ref<Blob> m_systemImage;
    Kiv::PluginCore::Ref<Blob> m_featureImage;
    Kiv::PluginCore::Ref<Blob> m_parametersImage;
};

}  // namespace Kiv::GenericSdk
