// The compiler set: one compiler entry per distinct (SDK uuid, parameters
// version) of the chain, with the scratch blobs every compile reuses.
#include "KivSdkCompilerSet.h"

#include <cstring>
#include <map>
#include <new>

#include "KivApoLog.h"
#include "KivSdkPluginCollection.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"

namespace {

using Kiv::GenericSdk::ICompiler;
using Kiv::GenericSdk::IDefinition;
using Kiv::GenericSdk::IFeatureConfiguration;
using Kiv::GenericSdk::IParameterGroup;
using Kiv::GenericSdk::ISystemConfiguration;
using Kiv::PluginCore::IBase;
using Kiv::PluginCore::IDataBlob;
using Kiv::PluginCore::IFactory;
using Kiv::PluginCore::QueryAs;
using Kiv::PluginCore::Ref;

using CompilerKey = KivSdkKey;

// Released in the order feature configuration, system configuration, parameter group, compiler.
struct CompilerEntry {
    // The compiler is created from its library's factory; the three objects below come from the
    // definition that this compiler returns, and all four are passed or used together in each
    // compile.
    Ref<ICompiler> compiler;
    Ref<IParameterGroup> parameters;
    Ref<ISystemConfiguration> system;
    Ref<IFeatureConfiguration> feature;
    // Declaring this destructor leaves the struct without implicit move operations, which is why
    // AddCompiler fills the fields of an entry already in the map one by one.
    ~CompilerEntry() {
        feature.Reset();
        system.Reset();
        parameters.Reset();
        compiler.Reset();
    }
};

// Keeps a map from SDK uuid and parameters version to a ready set of compile objects. Initialise
// scans the folder and fills the map through AddCompiler, which proves each entry with a trial
// compile of its defaults. Later compiles look up the entry, load the caller's parameters and
// format into it and copy the result out. They overwrite the entry's objects and the two shared
// blobs, so calls must not overlap. Release empties the map, after which lookups fail.
class KivSdkCompilerSetDynamic final : public IKivSdkCompilerSet, private KivSdkPluginCollectionDynamic {
public:
    explicit KivSdkCompilerSetDynamic(const std::vector<SdkChainEntry>& chain) : m_pSdkInstanceDescriptors(chain) {}
    ~KivSdkCompilerSetDynamic() override { Release(); }

    bool Initialise(const std::u16string& folder, const StreamDescription& input);

    const std::vector<SdkChainEntry>& GetSdkInstanceDescriptors() override { return m_pSdkInstanceDescriptors; }
    void Release() override {
        m_compilersAndParameterGroups.clear();
        m_uncompiled.Reset();
        m_systemBlob.Reset();
    }
    // The qualified name reaches the static function of the base; an unqualified call would find
    // this override and recurse without end.
    void ReleaseScanState() override { KivSdkPluginCollectionDynamic::ReleaseScanState(); }
    void GetDefaultParameters(const SdkInstanceDescriptor& descriptor, std::vector<std::uint8_t>& out) override;
    bool CompileParametersForSdkInstance(const SdkInstanceDescriptor& descriptor, const SystemConfigurationImage& image,
                                         std::vector<std::uint8_t> uncompiled, CompiledParameterEntry& target) override;
    std::uint64_t GetMaxCompiledParametersSize() override { return m_maxCompiledSize; }
    bool HasCompiler(const SdkInstanceDescriptor& d) override {
        return m_compilersAndParameterGroups.count(CompilerKey{d.sdkUuid, d.uncompiledParameterVersion}) != 0;
    }

private:
    bool AddCompiler(const SdkInstanceDescriptor& d, const StreamDescription& input);

    // A reference to the owner's vector, not a copy, so changes to the chain show here but do not
    // add compilers to the map.
    const std::vector<SdkChainEntry>& m_pSdkInstanceDescriptors;
    std::map<CompilerKey, CompilerEntry> m_compilersAndParameterGroups;
    // Both blobs are made once, by the factory of the first SDK that gets far enough, and then
    // serve the compiles of every entry, whichever library that entry came from.
    Ref<IDataBlob> m_uncompiled;
    Ref<IDataBlob> m_systemBlob;
    // Only ever grows: through the trial compiles, and when a later result does not fit its
    // target. Release does not set it back.
    std::uint64_t m_maxCompiledSize = 0;
};

bool KivSdkCompilerSetDynamic::Initialise(const std::u16string& folder, const StreamDescription& input) {
    ScanFolder(folder, true);
    const std::size_t n = m_pSdkInstanceDescriptors.size();
    KivApoLog(5, "KivSdkCompilerSetDynamic::Initialise(): size of m_pSdkInstanceDescriptors = ", n);
    // Missing compilers or processors fail the whole set, unlike a single SDK without a compiler.
    // The check also covers a scan that loaded nothing, since both queries return false while no
    // scanned registry exists.
    if (!RegistryHasCompilers()) {
        KivApoLog(2, "KivSdkCompilerSetDynamic::Initialise(): no compilers found!");
        return false;
    }
    if (!RegistryHasProcessors()) {
        KivApoLog(2, "KivSdkCompilerSetDynamic::Initialise(): no processors found!");
        return false;
    }
    // An SDK without a compiler, or whose defaults do not compile for its
    // format, is left out: the owner bypasses it alone.
    for (const SdkChainEntry& entry : m_pSdkInstanceDescriptors) {
        // AddCompiler returns true for an SDK it leaves out. It returns false only when a scratch
        // blob cannot be created, and that ends the initialisation because no entry could compile
        // without the blobs.
        if (!AddCompiler(entry.compile, input)) return false;
    }
    const std::size_t m = m_compilersAndParameterGroups.size();
    KivApoLog(5, "KivSdkCompilerSetDynamic::Initialise(). m_pSdkInstanceDescriptors.size() = ", n,
              " m_compilersAndParameterGroups.size() = ", m);
    // The counts only choose which message is logged; the result is true either way, and the owner
    // asks HasCompiler about each instance.
    if (n == m) {
        KivApoLog(5, "KivSdkCompilerSetDynamic::Initialise(). Finished constructing compiler chain.");
    } else {
        KivApoLog(3, "KivSdkCompilerSetDynamic::Initialise(). Couldn't construct compiler chain fully! "
                     "m_sdkInstanceDescriptors.size() is :", n, "but m_compilersAndParameterGroups.size() is :", m);
    }
    return true;
}

bool KivSdkCompilerSetDynamic::AddCompiler(const SdkInstanceDescriptor& d, const StreamDescription& input) {
    // The registry's instance serves only to reach its library's factory. The set compiles with a
    // fresh compiler made below, so its state is separate from the registry's instance.
    Ref<ICompiler> found(FindCompiler(d.sdkUuid, d.uncompiledParameterVersion, 0));
    if (!found) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::Initialise(). Couldn't create compiler for SDK uuid: ", d.sdkUuid,
                  " parameters version: ", d.uncompiledParameterVersion,
                  " check correct dlls of the SDK have been installed / staged !!!");
        KivApoLog(1, "KivSdkCompilerSetDynamic::Initialise(). SDK uuid: ", d.sdkUuid, " is bypassed");
        return true;
    }
    const CompilerKey key{d.sdkUuid, d.uncompiledParameterVersion};
    // Chain entries with the same uuid and version share one map entry, and only the first of them
    // runs the trial compile.
    if (m_compilersAndParameterGroups.count(key) != 0) return true;
    // Logs the bypass and yields true, so that a missing object costs this one SDK and the loop in
    // Initialise goes on to the next.
    const auto leftOut = [&] {
        KivApoLog(1, "KivSdkCompilerSetDynamic::Initialise(). Could not make the compiler objects of SDK uuid: ",
                  d.sdkUuid, " parameters version: ", d.uncompiledParameterVersion, ". The SDK is bypassed");
        return true;
    };
    Ref<IFactory> factory(GetFactory(found.Get()));
    if (!factory) return leftOut();
    Ref<ICompiler> compiler = CreateFromFactory<ICompiler>(factory.Get(), Kiv::GenericSdk::IID_ICompiler);
    if (!compiler) return leftOut();
    Ref<IDefinition> definition(compiler->GetDefinition());
    if (!definition) return leftOut();
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    if (!system) return leftOut();
    Ref<IDataBlob> blob = CreateFromFactory<IDataBlob>(factory.Get(), Kiv::PluginCore::IID_IDataBlob);
    if (!blob) return false;
    // Only the first blob is kept, sized for one configuration image. For later SDKs m_systemBlob
    // is already set and the new blob is dropped on return.
    if (!m_systemBlob) {
        blob->Assign(nullptr, sizeof(SystemConfigurationImage));
        m_systemBlob = std::move(blob);
    }
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    if (!feature) return leftOut();
    // The parameter group is created for this feature configuration, so the feature has to exist
    // first. Freshly created, the group holds the defaults that the trial compile below uses.
    Ref<IParameterGroup> parameters(definition->CreateParameters(feature.Get()));
    if (!parameters) return leftOut();
    KivApoLog(5, "KivSdkCompilerSetDynamic::Initialise(). Adding new compiler to m_compilersAndParameterGroups :: uuid: ",
              d.sdkUuid, " parameters version: ", d.uncompiledParameterVersion);
    // The entry enters the map before it is proven, so the failure path of the trial compile has
    // to take it out again.
    CompilerEntry& entry = m_compilersAndParameterGroups[key];
    entry.compiler = std::move(compiler);
    entry.parameters = std::move(parameters);
    entry.system = std::move(system);
    entry.feature = std::move(feature);
    if (!m_uncompiled) {
        m_uncompiled = CreateFromFactory<IDataBlob>(factory.Get(), Kiv::PluginCore::IID_IDataBlob);
        if (!m_uncompiled) return false;
    }
    // The trial uses the instance's own system configuration from the chain; `input` appears only
    // in the log message.
    ApplySystemConfigurationImage(entry.system.Get(), d.systemConfiguration, m_systemBlob.Get());
    Ref<IDataBlob> compiled(entry.compiler->Compile(entry.system.Get(), entry.feature.Get(), entry.parameters.Get()));
    if (!compiled) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::Initialise(). Unable to get compiled parameters with input configuration ",
                  ": sample rate: ", input.sampleRate, ", numChannels: ", input.channels, ", blocksize: ",
                  input.blockSize, " SDK uuid: ", d.sdkUuid, " input channels: ", d.systemConfiguration.input.channels,
                  " output channels: ", d.systemConfiguration.output.channels, ". The SDK is bypassed");
        // With the entry gone, HasCompiler answers false for this SDK and later compile requests
        // fail at the lookup.
        m_compilersAndParameterGroups.erase(key);
        return true;
    }
    // Takes the largest result so far: trial results of 64, 48 and 80 bytes leave 64, 64 and then
    // 80.
    m_maxCompiledSize = std::max<std::uint64_t>(m_maxCompiledSize, compiled->GetSize());
    return true;
}

bool KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(const SdkInstanceDescriptor& d,
                                                               const SystemConfigurationImage& image,
                                                               std::vector<std::uint8_t> uncompiled,
                                                               CompiledParameterEntry& target) {
    const auto found = m_compilersAndParameterGroups.find(CompilerKey{d.sdkUuid, d.uncompiledParameterVersion});
    if (found == m_compilersAndParameterGroups.end()) {
        KivApoLog(1, " KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): ", d.sdkUuid,
                  " not found in compiled map!");
        return false;
    }
    CompilerEntry& entry = found->second;
    if (uncompiled.empty()) {
        KivApoLog(1, " KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Parameters could not be imported! "
                     "uncompiledParametersLength: ", uncompiled.size(), "compiler uuid: ", d.sdkUuid);
        return false;
    }
    if (!m_uncompiled || !m_systemBlob || !entry.parameters) return false;
    m_uncompiled->Assign(uncompiled.data(), uncompiled.size());
    // This loads the caller's values into the entry's own group, where they stay until the next
    // successful load. A rejected image ends the call before anything is compiled.
    if (!entry.parameters->FromDataBlob(m_uncompiled.Get())) return false;
    if (!entry.compiler) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Could not get compiler for: ",
                  d.sdkUuid);
        return false;
    }
    // The format is applied on every call because the entry's configuration still holds the one
    // from the previous compile, which may belong to another instance with the same key.
    ApplySystemConfigurationImage(entry.system.Get(), image, m_systemBlob.Get());
    Ref<IDataBlob> compiled(entry.compiler->Compile(entry.system.Get(), entry.feature.Get(), entry.parameters.Get()));
    KivApoLog(5, " KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): channel count for : ", d.sdkUuid,
              " :: input channel count is ", image.input.channels, " output channel count is ", image.output.channels,
              " blockSize is ", image.input.blockSize, " sampling rate is ", image.input.sampleRate);
    if (!compiled) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Parameter compilation failed! For: ",
                  d.sdkUuid);
        return false;
    }
    const std::size_t size = compiled->GetSize();
    // The target is never resized here. A 96-byte result for a 64-byte target raises the maximum
    // to at least 96 and returns false, with bytes and stale flag untouched.
    if (size > target.bytes.size()) {
        // Remember the larger size so that the caller can grow its buffers and retry.
        m_maxCompiledSize = std::max<std::uint64_t>(m_maxCompiledSize, size);
        KivApoLog(1, "KivSdkCompilerSetDynamic::CompileParametersForSdkInstance(): Compiled parameter size too large "
                     "for receiver! For: ", d.sdkUuid);
        return false;
    }
    // An empty result counts as success and skips the copy. A result shorter than the target
    // leaves the bytes behind it as they were.
    if (size != 0) std::memcpy(target.bytes.data(), compiled->GetData(), size);
    target.stale = false;
    return true;
}

void KivSdkCompilerSetDynamic::GetDefaultParameters(const SdkInstanceDescriptor& d, std::vector<std::uint8_t>& out) {
    const auto found = m_compilersAndParameterGroups.find(CompilerKey{d.sdkUuid, d.uncompiledParameterVersion});
    if (found == m_compilersAndParameterGroups.end()) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::GetDefaultParameters(). Can't find SDK in m_compilersAndParameterGroups. "
                     "No default parameters have been found for this SDK !!! uuid: ", d.sdkUuid,
                  " parameter version: ", d.uncompiledParameterVersion);
        return;
    }
    if (!found->second.compiler) return;
    // The defaults come from a newly created parameter group, because the one in the map entry
    // holds whatever the last compile loaded.
    Ref<IDefinition> definition(found->second.compiler->GetDefinition());
    if (!definition) return;
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    if (!feature) return;
    Ref<IParameterGroup> parameters(definition->CreateParameters(feature.Get()));
    if (!parameters) return;
    Ref<IDataBlob> image(parameters->ToDataBlob());
    if (!image) return;
    const auto* bytes = static_cast<const std::uint8_t*>(image->GetData());
    // `out` is replaced only here, after each object has been obtained, so an early return leaves
    // the caller's bytes alone.
    out.assign(bytes, bytes + image->GetSize());
}

}  // namespace

std::unique_ptr<IKivSdkCompilerSet> CreateSdkCompilerSet(const std::vector<SdkChainEntry>& chain,
                                                         const std::u16string& pluginFolder,
                                                         const StreamDescription& input) noexcept {
    // The function is noexcept while scanning and container growth can throw, so standard
    // exceptions become a logged null result. A set that fails half-way is destroyed on the way
    // out, which releases the entries it had made.
    try {
        auto set = std::make_unique<KivSdkCompilerSetDynamic>(chain);
        if (!set->Initialise(pluginFolder, input)) return nullptr;
        return set;
    } catch (const std::exception& error) {
        KivApoLog(1, "KivSdkCompilerSetDynamic::Initialise(): ", error.what());
        return nullptr;
    }
}
