// A plug-in library for the framework's tests: the object sub-factories, the
// endpoint descriptor sub-factory and objects of its own:
//   IID_IStructureParameter   a structure holding one parameter of every kind:
//                             integer "count" 1..20 (3), float "level" -60..60
//                             (0), boolean "active", enumeration "mode" of the
//                             options 0/1/2 (default 1), and an array "bands"
//                             of three structures of one float each;
//   IID_ISystemConfiguration2 a system configuration with one default input
//                             and output configuration;
//   IID_ISystemConfiguration  the same without WriteTo.
#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/plugin-core/Parameters.h"
#include "kiv/plugin-core/SystemConfiguration.h"

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

// Builds one element of the "bands" array. The index feeds both the structure's id and a value of
// its gain: index 2 gives id 3 and passes 2.0, within -12 to 12. The raw pointer returned hands
// the band's construction reference to the caller, while the gain's local reference ends with the
// Ref.
IParameter* MakeBand(ArrayParameter* array, std::int32_t index) {
    Ref<FloatParameter> gain(array->CreateFloatParameter(1, "Gain", "gain", "Band gain", -12.0f, 12.0f,
                                                         static_cast<float>(index), 0.0f));
    auto* band = array->CreateObject<StructureParameter>(1u + static_cast<std::uint32_t>(index), "Band", "band",
                                                         "One band");
    // Without a band there is nothing to add to, and null is returned; without a gain the band is
    // returned with no member.
    if (band != nullptr && gain) band->AddMember(gain.Get());
    return band;
}

// Creates the root first, because the other objects are made through it. Returns null when the
// root can't be allocated; otherwise the caller receives its construction reference, and the Refs
// drop the local references to the parts on return.
IBase* CreateSampleTree(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    auto* root = NewObject<StructureParameter>(allocate, free, 100u, "Sample", "sample", "Every kind");
    if (root == nullptr) return nullptr;
    Ref<IntegerParameter> count(root->CreateIntegerParameter(1, "Count", "count", "An integer", 1, 20, 3, 3));
    Ref<FloatParameter> level(root->CreateFloatParameter(2, "Level", "level", "A float", -60.0f, 60.0f, 0.0f, 0.0f));
    Ref<BooleanParameter> active(root->CreateBooleanParameter(3, "Active", "active", "A boolean", false, false));
    Ref<EnumOptionEnumerable> options(root->CreateObject<EnumOptionEnumerable>());
    Ref<EnumOption> a(root->CreateEnumOption("A", "a", "First", 0));
    Ref<EnumOption> b(root->CreateEnumOption("B", "b", "Second", 1));
    Ref<EnumOption> c(root->CreateEnumOption("C", "c", "Third", 2));
    // The list is filled before the enumeration that takes it is created.
    if (options) {
        options->Add(a.Get());
        options->Add(b.Get());
        options->Add(c.Get());
    }
    // Passing b, the option with value 1, makes "B" the default.
    Ref<EnumParameter> mode(root->CreateEnumParameter(4, "Mode", "mode", "An enumeration", options.Get(), b.Get()));
    // The array gets a count of 3 and MakeBand as the function that builds its elements.
    Ref<ArrayParameter> bands(
        root->CreateObject<ArrayParameter>(5u, "Bands", "bands", "An array", IID_IStructureParameter, 3u, &MakeBand));
    root->AddMember(count.Get());
    root->AddMember(level.Get());
    root->AddMember(active.Get());
    root->AddMember(mode.Get());
    root->AddMember(bands.Get());
    // Going through IStructureParameter selects that interface's IBase as the pointer handed out.
    return static_cast<IBase*>(static_cast<IStructureParameter*>(root));
}

// One body serves both configuration classes, so the two ids differ only in the class
// instantiated.
template <class Configuration>
IBase* CreateSampleSystemConfiguration(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    auto* configuration = NewObject<Configuration>(allocate, free);
    if (configuration == nullptr) return nullptr;
    Ref<InputOutputConfiguration> input(CreateDefaultInputOutputConfiguration(*configuration));
    Ref<InputOutputConfiguration> output(CreateDefaultInputOutputConfiguration(*configuration));
    // Each list is checked by itself, so a missing one doesn't keep the other from being filled.
    if (configuration->Inputs() != nullptr) configuration->Inputs()->Add(input.Get());
    if (configuration->Outputs() != nullptr) configuration->Outputs()->Add(output.Get());
    return static_cast<IBase*>(configuration);
}

struct TestPluginTraits {
    // Pairs each interface id with its creator; all creators share one signature, so the template
    // is instantiated here per class.
    static constexpr CreationEntry Entries[] = {
        {&IID_IStructureParameter, &CreateSampleTree},
        {&IID_ISystemConfiguration2, &CreateSampleSystemConfiguration<SystemConfiguration2>},
        {&IID_ISystemConfiguration, &CreateSampleSystemConfiguration<SystemConfiguration>},
    };
    static constexpr bool GenericSdkObjects = true;
};

}  // namespace

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) {
    return CreateClassFactory<ClassFactory<TestPluginTraits>>(allocate, free);
}
