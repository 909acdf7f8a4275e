// The three classes that describe an effect, one implementation for every
// effect: the definition (identity, versions, factories of configurations and
// parameters), the feature configuration ("FEAT" image) and the parameter
// group ("UNCO" image). All calls: [any thread, one object at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/plugin-core/String.h"
#include "kiv/plugin-core/SystemConfiguration.h"
#include "kiv/plugin-core/effect/EffectTraits.h"

namespace Kiv::GenericSdk {

// Describes an effect and converts its settings between live parameter objects and byte images,
// with Traits supplying what differs per effect. A definition creates feature configurations and
// parameter groups; both keep a reference to it, and a group also keeps its feature configuration
// and a private copy of the feature record. Writing goes from tree to record to image. Reading
// goes from image to record, then passes over the tree twice, once to check and once to apply. The
// definition creates both other classes before their bodies appear, hence these forward
// declarations.
template <EffectTraits Traits>
class EffectFeatureConfiguration;
template <EffectTraits Traits>
class EffectParameterGroup;

// Reads the feature record from a FEAT image blob; false when the image is
// unusable or, with checkValues, when the module refuses the record's values.
// Processors leave the value check to the module's own calls, which report it.
template <EffectTraits Traits>
bool ReadFeatureRecord(const Kiv::PluginCore::PluginCoreCommon& host, const Kiv::PluginCore::IDataBlob* image,
                       typename Traits::FeatureRecord& feature, bool checkValues = true) noexcept {
    ImageBytes bytes;
    if (!GetImageBytes(image, bytes)) return false;
    std::uint64_t size = 0;
    // The record is copied out below as one whole FeatureRecord, so a size that differs in either
    // direction is refused.
    if (Traits::Verbs.GetFeatureConfigurationSizeFromImage(bytes.data, bytes.length, &size) != 0 || size != sizeof(feature)) {
        return false;
    }
    // Decoding goes into a separate record and `feature` is assigned only as the last step, so a
    // caller's value survives every failure.
    HostRecord<typename Traits::FeatureRecord> record(host);
    if (!record.Allocate(size)) return false;
    if (Traits::Verbs.ReadFeatureConfigurationImage(bytes.data, bytes.length, record.Get()) != 0) return false;
    // Has to follow the read, because the module checks the decoded record and not the image
    // bytes.
    if (checkValues && Traits::Verbs.CheckFeatureConfiguration(record.Get()) != 0) return false;
    feature = *record.Get();
    return true;
}

// An input/output configuration with the effect's defaults.
template <EffectTraits Traits>
InputOutputConfiguration* CreateEffectInputOutputConfiguration(const Kiv::PluginCore::PluginCoreCommon& creator) noexcept {
    // DefaultInputOutput is optional in Traits and its presence is tested at compile time. Its
    // three entries are sample rate, frame count and channel count, in that order; without it the
    // result is 48000, 256 and 2.
    if constexpr (requires { Traits::DefaultInputOutput; }) {
        return creator.CreateObject<InputOutputConfiguration>(Traits::DefaultInputOutput[0], Traits::DefaultInputOutput[1],
                                                              Traits::DefaultInputOutput[2]);
    } else {
        return CreateDefaultInputOutputConfiguration(creator);
    }
}

// The feature record of a default feature configuration.
template <EffectTraits Traits>
typename Traits::FeatureRecord DefaultFeatureRecord(const Kiv::PluginCore::PluginCoreCommon& host) noexcept {
    // Returned value-initialised when the effect has no feature or the list below cannot be
    // created.
    typename Traits::FeatureRecord feature{};
    if constexpr (Traits::HasFeature) {
        // A temporary list goes through the same builder as a real feature configuration, so both
        // take their defaults from one place.
        Kiv::PluginCore::Ref<Kiv::PluginCore::ParameterEnumerable> list(
            host.CreateObject<Kiv::PluginCore::ParameterEnumerable>());
        if (list) {
            Traits::BuildFeatureParameters(host, *list.Get());
            Traits::FillFeatureRecord(*list.Get(), feature);
        }
    }
    return feature;
}

// Creates its identity objects once, in the constructor, and shares those same objects with every
// caller. Each may be null after a failed host allocation, which is why the Matches methods and
// the destructor test them. The factory methods pass `this` as creator, so new objects take over
// this object's callbacks.
template <EffectTraits Traits>
class EffectDefinition final : public Kiv::PluginCore::Object<EffectDefinition<Traits>, IDefinition2> {
    using Base = Kiv::PluginCore::Object<EffectDefinition<Traits>, IDefinition2>;

public:
    EffectDefinition(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Base(allocate, free),
          m_displayName(this->template CreateObject<Kiv::PluginCore::String>(Traits::DisplayName)),
          m_identifier(this->template CreateObject<Kiv::PluginCore::String>(Traits::Identifier)),
          m_description(this->template CreateObject<Kiv::PluginCore::String>(Traits::Description)),
          m_version(this->template CreateObject<SdkVersion>(Traits::Version[0], Traits::Version[1], Traits::Version[2],
                                                            Traits::Version[3])),
          m_uuid(this->template CreateObject<SdkUuid>(Traits::Uuid)) {}
    ~EffectDefinition() {
        // The common base lets one loop release objects of three different classes.
        Kiv::PluginCore::IBase* owned[] = {m_displayName, m_identifier, m_description, m_version, m_uuid};
        for (Kiv::PluginCore::IBase* object : owned) {
            if (object != nullptr) object->Release();
        }
    }

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {IID_IDefinition, IID_IDefinition2});
    }

    Kiv::PluginCore::IString* GetDisplayName() override { return Share<Kiv::PluginCore::IString>(m_displayName); }
    Kiv::PluginCore::IString* GetIdentifier() override { return Share<Kiv::PluginCore::IString>(m_identifier); }
    Kiv::PluginCore::IString* GetDescription() override { return Share<Kiv::PluginCore::IString>(m_description); }
    ISdkVersion* GetVersion() override { return Share<ISdkVersion>(m_version); }
    ISdkUuid* GetUuid() override { return Share<ISdkUuid>(m_uuid); }
    // A null on either side counts as no match. The comparison is exact, so a version that differs
    // only in its build part does not match.
    bool MatchesVersion(ISdkVersion* version) override {
        return version != nullptr && m_version != nullptr && m_version->Equals(version);
    }
    bool MatchesUuid(ISdkUuid* uuid) override { return uuid != nullptr && m_uuid != nullptr && m_uuid->Equals(uuid); }
    std::uint32_t GetParametersMinorVersion() override { return 0; }
    std::uint32_t GetParametersVersion() override { return Traits::ParametersVersion; }
    std::uint32_t GetCompiledParametersVersion() override { return Traits::CompiledParametersVersion; }

    IInputOutputConfiguration* CreateInputOutputConfiguration() override {
        return CreateEffectInputOutputConfiguration<Traits>(*this);
    }

    ISystemConfiguration* CreateSystemConfiguration() override {
        // Chosen at compile time: a legacy effect hands out the class without WriteTo, which does
        // not answer the newer interface ids.
        if constexpr (Traits::LegacySystemConfiguration) {
            return FillSystemConfiguration(this->template CreateObject<SystemConfiguration>());
        } else {
            return FillSystemConfiguration(this->template CreateObject<SystemConfiguration2>());
        }
    }

    IFeatureConfiguration* CreateFeatureConfiguration() override {
        // The new object takes its own reference to this definition, so the definition stays alive
        // as long as the configuration does.
        return this->template CreateObject<EffectFeatureConfiguration<Traits>>(this);
    }

    IParameterGroup* CreateParameters(IFeatureConfiguration* feature) override {
        // A feature configuration is required here, even for an effect without a feature; the
        // group reads its values while it is being constructed.
        if (feature == nullptr) return nullptr;
        return this->template CreateObject<EffectParameterGroup<Traits>>(this, feature);
    }

    IParameterGroup* CreateParameters(Kiv::PluginCore::IDataBlob* featureImage) override {
        if (featureImage == nullptr) return nullptr;
        // The local reference ends with this call, but the group holds another one, so the feature
        // configuration lives on inside the group.
        Kiv::PluginCore::Ref<IFeatureConfiguration> feature(CreateFeatureConfiguration());
        if (!feature) return nullptr;
        feature->FromDataBlob(featureImage);  // a rejected image leaves the defaults
        return CreateParameters(feature.Get());
    }

    Kiv::PluginCore::IDataBlob* CreateDefaultParametersImage(Kiv::PluginCore::IDataBlob* featureImage) override {
        if (featureImage == nullptr) return nullptr;
        // The group exists only to be serialised and is released on return. As a rejected feature
        // image leaves the defaults in place, such an image yields parameters for the default
        // feature and not null.
        Kiv::PluginCore::Ref<IParameterGroup> group(CreateParameters(featureImage));
        return group ? group->ToDataBlob() : nullptr;
    }

    bool IsSupportedSystemConfiguration(ISystemConfiguration* configuration) override {
        if (configuration == nullptr) return false;
        // Both getters return a reference, which the Refs give back on every path.
        Kiv::PluginCore::Ref<IInputOutputConfigurationEnumerable> inputs(configuration->GetInputConfigurations());
        Kiv::PluginCore::Ref<IInputOutputConfigurationEnumerable> outputs(configuration->GetOutputConfigurations());
        // Only the number of configurations counts: one input and one output. Sample rate, frame
        // count and channel count are not examined, so 2 inputs fail whatever their values.
        return inputs && outputs && inputs->GetCount() == 1 && outputs->GetCount() == 1;
    }

    bool IsSupportedSystemConfigurationImage(Kiv::PluginCore::IDataBlob* image) override {
        if (image == nullptr) return false;
        // Loading needs lists that already hold exactly one entry each, so the image goes into a
        // freshly filled default configuration. The image must be exactly 24 bytes to be accepted.
        Kiv::PluginCore::Ref<ISystemConfiguration> configuration(CreateSystemConfiguration());
        if (!configuration || !configuration->FromDataBlob(image)) return false;
        return IsSupportedSystemConfiguration(configuration.Get());
    }

private:
    template <class I, class T>
    static I* Share(T* object) noexcept {
        return Kiv::PluginCore::AddReference<I>(object);
    }

    // Takes over the caller's reference to the new configuration: it is returned on success and
    // released on failure. A null argument means the creation failed and is passed on as null.
    template <class Configuration>
    ISystemConfiguration* FillSystemConfiguration(Configuration* configuration) noexcept {
        if (configuration == nullptr) return nullptr;
        // Input and output get separate objects, so a later change to one side's sample rate does
        // not alter the other.
        Kiv::PluginCore::Ref<InputOutputConfiguration> input(CreateEffectInputOutputConfiguration<Traits>(*this));
        Kiv::PluginCore::Ref<InputOutputConfiguration> output(CreateEffectInputOutputConfiguration<Traits>(*this));
        // The configuration can exist without its lists, since their allocation may fail inside
        // its constructor.
        if (!input || !output || configuration->Inputs() == nullptr || configuration->Outputs() == nullptr) {
            configuration->Release();
            return nullptr;
        }
        configuration->Inputs()->Add(input.Get());
        configuration->Outputs()->Add(output.Get());
        return configuration;
    }

    // Each of these five holds one reference from construction to destruction, or null if its
    // creation failed.
    Kiv::PluginCore::String* m_displayName;
    Kiv::PluginCore::String* m_identifier;
    Kiv::PluginCore::String* m_description;
    SdkVersion* m_version;
    SdkUuid* m_uuid;
};

// Keeps the feature values only as a live parameter list and builds a record afresh for each
// write. A value changed through the list from GetParameters therefore appears in the next image
// without any further call.
template <EffectTraits Traits>
class EffectFeatureConfiguration final
    : public Kiv::PluginCore::Object<EffectFeatureConfiguration<Traits>, IFeatureConfiguration2> {
    using Base = Kiv::PluginCore::Object<EffectFeatureConfiguration<Traits>, IFeatureConfiguration2>;
    using FeatureRecord = typename Traits::FeatureRecord;

public:
    // Keeps a reference to the definition; the feature parameters start at their defaults.
    EffectFeatureConfiguration(PluginCoreAllocate allocate, PluginCoreFree free, IDefinition* definition) noexcept
        : Base(allocate, free),
          m_definition(Kiv::PluginCore::AddReference(definition)),
          m_parameters(this->template CreateObject<Kiv::PluginCore::ParameterEnumerable>()) {
        // For an effect without a feature the list still exists but stays empty, so GetParameters
        // works the same way for every effect.
        if constexpr (Traits::HasFeature) {
            if (m_parameters != nullptr) Traits::BuildFeatureParameters(*this, *m_parameters);
        }
    }
    ~EffectFeatureConfiguration() {
        if (m_parameters != nullptr) m_parameters->Release();
        if (m_definition != nullptr) m_definition->Release();
    }

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {Kiv::PluginCore::IID_IBinaryRepresentable, IID_IFeatureConfiguration,
                                              Kiv::PluginCore::IID_IBinaryRepresentable2, IID_IFeatureConfiguration2});
    }

    Kiv::PluginCore::IDataBlob* ToDataBlob() override {
        // Starts from an empty blob and leaves the sizing to WriteTo. If that fails the blob is
        // released, so the caller gets either a complete image or null.
        Kiv::PluginCore::IDataBlob* blob = this->template CreateObject<Kiv::PluginCore::DataBlob>();
        if (blob != nullptr && WriteTo(blob, true) != Kiv::PluginCore::PluginCoreSuccess) {
            blob->Release();
            return nullptr;
        }
        return blob;
    }

    // Changes the feature parameters only when the whole image is valid.
    bool FromDataBlob(Kiv::PluginCore::IDataBlob* image) override {
        if (image == nullptr) return false;
        // Without a feature there is nothing to load, so any non-null image is accepted unread.
        if constexpr (!Traits::HasFeature) {
            return true;
        } else {
            FeatureRecord feature{};
            if (m_parameters == nullptr || !ReadFeatureRecord<Traits>(*this, image, feature)) return false;
            // Both passes walk the same record and list. Setting values in a single pass would
            // leave the first two parameters changed when the third is refused; the check pass
            // finds the refusal before anything is written.
            ParameterSetter check(ParameterSetter::Pass::Check);
            if (!Traits::ApplyFeatureRecord(feature, *m_parameters, check)) return false;
            ParameterSetter apply(ParameterSetter::Pass::Apply);
            // The result is not needed, since the check pass has just accepted the same record.
            Traits::ApplyFeatureRecord(feature, *m_parameters, apply);
            return true;
        }
    }

    IDefinition* GetDefinition() override { return Kiv::PluginCore::AddReference(m_definition); }
    std::uint32_t GetImageVersion() override { return Traits::FeatureImageVersion; }
    Kiv::PluginCore::IParameterEnumerable* GetParameters() override {
        return Kiv::PluginCore::AddReference<Kiv::PluginCore::IParameterEnumerable>(m_parameters);
    }

    // The resize flag is not used: the target always takes the image's size.
    std::int32_t WriteTo(Kiv::PluginCore::IDataBlob* target, bool) override {
        if (target == nullptr) return Kiv::PluginCore::PluginCoreInvalidArgument;
        // Here the target is emptied before anything can fail. For the remaining effects, a
        // failure before the sizing Assign below leaves the target's old bytes in place.
        if (FeatureWriteEmptiesTarget<Traits>() || !Traits::HasFeature) target->Assign(nullptr, 0);
        if constexpr (!Traits::HasFeature) {
            return Kiv::PluginCore::PluginCoreSuccess;
        } else {
            HostRecord<FeatureRecord> record(*this);
            std::uint64_t size = 0;
            // Evaluated left to right, and the order matters: the record must be allocated before
            // it is filled, and filled before the module can tell its image size.
            if (m_parameters == nullptr || !record.Allocate(sizeof(FeatureRecord)) ||
                !Traits::FillFeatureRecord(*m_parameters, *record.Get()) ||
                Traits::Verbs.GetFeatureConfigurationImageSize(record.Get(), &size) != 0) {
                return Kiv::PluginCore::PluginCoreImageNotWritten;
            }
            // Passing null with a size makes room without supplying bytes; the module writes them
            // next. Assign returns nothing used here, so comparing GetSize is how a failed resize
            // is noticed.
            target->Assign(nullptr, static_cast<std::size_t>(size));
            if (target->GetSize() != size ||
                Traits::Verbs.WriteFeatureConfigurationImage(static_cast<std::uint8_t*>(target->GetData()), record.Get()) != 0) {
                return Kiv::PluginCore::PluginCoreImageNotWritten;
            }
            return Kiv::PluginCore::PluginCoreSuccess;
        }
    }

private:
    // Referenced in the constructor and released in the destructor; GetDefinition gives callers a
    // reference of their own.
    IDefinition* m_definition;
    Kiv::PluginCore::ParameterEnumerable* m_parameters;
};

// A parameter tree tied to one set of feature values. The copy in m_feature, fixed at
// construction, goes into each later sizing, checking and filling step, so the module's record and
// the tree are always based on the same feature values.
template <EffectTraits Traits>
class EffectParameterGroup final : public Kiv::PluginCore::Object<EffectParameterGroup<Traits>, IParameterGroup2> {
    using Base = Kiv::PluginCore::Object<EffectParameterGroup<Traits>, IParameterGroup2>;
    using FeatureRecord = typename Traits::FeatureRecord;
    using ParameterRecord = typename Traits::ParameterRecord;

public:
    // Shaped by the feature values `feature` holds now (its FEAT image; the
    // defaults when it has none this effect accepts). Later changes to the
    // feature configuration do not reshape the tree.
    EffectParameterGroup(PluginCoreAllocate allocate, PluginCoreFree free, IDefinition* definition,
                         IFeatureConfiguration* feature) noexcept
        : Base(allocate, free),
          m_definition(Kiv::PluginCore::AddReference(definition)),
          m_parameters(this->template CreateObject<Kiv::PluginCore::ParameterEnumerable>()),
          m_featureConfiguration(Kiv::PluginCore::AddReference(feature)),
          m_feature(DefaultFeatureRecord<Traits>(*this)) {
        if constexpr (Traits::HasFeature) {
            if (feature != nullptr) {
                // The feature arrives as an interface, so its values are taken through its image
                // and not from a concrete class.
                Kiv::PluginCore::Ref<Kiv::PluginCore::IDataBlob> image(feature->ToDataBlob());
                FeatureRecord read{};
                // Reading into a separate record means m_feature changes only on success and
                // otherwise keeps the defaults set in the initialiser list.
                if (image && ReadFeatureRecord<Traits>(*this, image.Get(), read)) m_feature = read;
            }
        }
        // Must come last, because the builder shapes the tree from the final m_feature.
        if (m_parameters != nullptr) Traits::BuildParameters(*this, m_feature, *m_parameters);
    }
    ~EffectParameterGroup() {
        // The group owns one reference to each of the three; any of them can be null, if its
        // creation failed or null was passed in.
        if (m_parameters != nullptr) m_parameters->Release();
        if (m_featureConfiguration != nullptr) m_featureConfiguration->Release();
        if (m_definition != nullptr) m_definition->Release();
    }

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {IID_IParameterGroup, Kiv::PluginCore::IID_IBinaryRepresentable,
                                              Kiv::PluginCore::IID_IBinaryRepresentable2, IID_IParameterGroup2});
    }

    Kiv::PluginCore::IDataBlob* ToDataBlob() override {
        Kiv::PluginCore::IDataBlob* blob = this->template CreateObject<Kiv::PluginCore::DataBlob>();
        // A failed write discards the blob, so no empty or partial image reaches the caller.
        if (blob != nullptr && WriteTo(blob, true) != Kiv::PluginCore::PluginCoreSuccess) {
            blob->Release();
            return nullptr;
        }
        return blob;
    }

    // Changes the parameters only when the whole image is valid.
    bool FromDataBlob(Kiv::PluginCore::IDataBlob* image) override {
        ImageBytes bytes;
        if (m_parameters == nullptr || !GetImageBytes(image, bytes)) return false;
        std::uint64_t size = 0;
        // The size comes from the image here, whereas CreateModuleParameters asks the module for
        // the size that fits m_feature.
        if (Traits::Verbs.GetParametersSizeFromImage(bytes.data, bytes.length, &size) != 0) return false;
        HostRecord<ParameterRecord> record(*this);
        if (!record.Allocate(size)) return false;
        if (Traits::Verbs.ReadParametersImage(bytes.data, bytes.length, record.Get(), size) != 0) return false;
        // The image is judged against the feature values this tree was built for, not against what
        // the feature configuration holds now. This has to happen before the record is matched to
        // the tree.
        if (Traits::Verbs.CheckParameters(&m_feature, record.Get()) != 0) return false;
        // The check pass visits the whole tree without setting anything, so one refused value
        // stops the load while all parameters still have their old values.
        ParameterSetter check(ParameterSetter::Pass::Check);
        if (!Traits::ApplyParameterRecord(record.Get(), m_feature, *m_parameters, check)) return false;
        ParameterSetter apply(ParameterSetter::Pass::Apply);
        Traits::ApplyParameterRecord(record.Get(), m_feature, *m_parameters, apply);
        return true;
    }

    IDefinition* GetDefinition() override { return Kiv::PluginCore::AddReference(m_definition); }
    std::uint32_t GetImageVersion() override { return Traits::ParametersVersion; }
    Kiv::PluginCore::IParameterEnumerable* GetParameters() override {
        return Kiv::PluginCore::AddReference<Kiv::PluginCore::IParameterEnumerable>(m_parameters);
    }
    IFeatureConfiguration* GetFeatureConfiguration() override {
        // Returns the live object the group was created with; its values may have changed since
        // and can then differ from m_feature.
        return Kiv::PluginCore::AddReference(m_featureConfiguration);
    }

    // The resize flag is not used. After a failure the target is empty.
    std::int32_t WriteTo(Kiv::PluginCore::IDataBlob* target, bool) override {
        if (target == nullptr) return Kiv::PluginCore::PluginCoreInvalidArgument;
        HostRecord<ParameterRecord> record(*this);
        std::uint64_t size = 0;
        // The record is completed and measured before the target is resized, since the target's
        // size depends on it.
        if (!CreateModuleParameters(record) || Traits::Verbs.GetParametersImageSize(record.Get(), &size) != 0) {
            target->Assign(nullptr, 0);
            return Kiv::PluginCore::PluginCoreImageNotWritten;
        }
        target->Assign(nullptr, static_cast<std::size_t>(size));
        // The size test comes first, so the module does not write into a block smaller than the
        // image.
        if (target->GetSize() != size ||
            Traits::Verbs.WriteParametersImage(static_cast<std::uint8_t*>(target->GetData()), record.Get()) != 0) {
            target->Assign(nullptr, 0);
            return Kiv::PluginCore::PluginCoreImageNotWritten;
        }
        return Kiv::PluginCore::PluginCoreSuccess;
    }

    // The module's parameter record from the tree; false when it cannot be made.
    bool CreateModuleParameters(HostRecord<ParameterRecord>& record) noexcept {
        std::uint64_t size = 0;
        // Each step depends on the one before: size for these feature values, allocate, let the
        // module initialise, then copy the tree's values in. Initialising before filling means a
        // field that the fill leaves alone keeps what the module put there. The chain stops at the
        // first failure, and the record may then be only partly set, so callers must not use it.
        return m_parameters != nullptr && Traits::Verbs.GetParametersSize(&m_feature, &size) == 0 && record.Allocate(size) &&
               Traits::Verbs.InitialiseParameters(&m_feature, record.Get()) == 0 &&
               Traits::FillParameterRecord(*m_parameters, m_feature, record.Get());
    }

private:
    IDefinition* m_definition;
    Kiv::PluginCore::ParameterEnumerable* m_parameters;
    // Kept only to be returned by GetFeatureConfiguration; reading and writing images use
    // m_feature instead.
    IFeatureConfiguration* m_featureConfiguration;
    // Not changed after construction. Updating it alone would leave the tree built for different
    // feature values than the module is given.
    FeatureRecord m_feature;
};

}  // namespace Kiv::GenericSdk
