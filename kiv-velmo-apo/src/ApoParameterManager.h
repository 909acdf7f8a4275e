// Turns the settings stored for one endpoint and processing-object class into
// compiled parameter sets and hands them, whole, to the side that loads them
// into the processors. A compile pass commits every image of a new sequence
// number or none. Each of the two readers (the real-time thread, and the
// notification thread for offloaded effects) takes sets from a hand-over of
// its own, so that neither can take a slot over under the other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KivApoNames.h"
#include "KivParameterStorage.h"
#include "KivSdkCompilerSet.h"
#include "KivTripleBuffer.h"

enum class ParameterReader : std::uint32_t {
    RealTime = 0,  // the processing refresh: CPU processors
    Offload = 1,   // the notification refresh: proxies of offloaded effects
};

// Results of GetCompiledParametersForSdkInstance.
inline constexpr std::uint32_t kParametersForContentMode = 0;  // the requested content mode's entry was copied
inline constexpr std::uint32_t kParametersForCommonScope = 1;  // the nil content mode's entry was copied
inline constexpr std::uint32_t kParametersNotFound = 2;        // neither: nothing copied
inline constexpr std::uint32_t kParametersNoneCommitted = 3;   // no set taken over yet: nothing copied
inline constexpr std::uint32_t kParametersUnchanged = 4;       // same generation as last seen: nothing copied

class ApoParameterManager {
public:
    // `storage`: the settings reader; none for the process-wide one of the product.
    ApoParameterManager(const KivApoClassInfo& classInfo, const GUID& endpointId, const GUID& productUuid,
                        IKivParameterStorage* storage = nullptr);
    ~ApoParameterManager();
    ApoParameterManager(const ApoParameterManager&) = delete;
    ApoParameterManager& operator=(const ApoParameterManager&) = delete;

    // [configuration thread, stream locked] Builds the compiler set for the
    // chain (kept by reference), compiles every instance's defaults once and
    // creates the hand-overs. False when the set cannot be built; an instance
    // whose defaults do not compile is left out (IsSdkInstanceCompiled).
    bool Initialise(const std::vector<SdkChainEntry>& chain, const StreamDescription& input,
                    const std::u16string& pluginFolder);
    // The same with a compiler set already built.
    bool Initialise(std::unique_ptr<IKivSdkCompilerSet> compilerSet);

    // [configuration threads, under the process-wide settings mutex] One
    // compile pass; false when a compilation of the pass failed.
    bool UpdateParameters(bool force);
    bool CompileForSdkInstance(const SystemConfigurationImage& image, std::uint64_t sequenceNumber,
                               const SdkInstanceDescriptor& descriptor, const GUID& contentMode,
                               const UncompiledSetting& setting, bool force);
    void CommitOrRejectParameters(std::uint64_t generation, bool rejected, bool force);

    // [the reader's thread, one caller per reader] Copies the image of the
    // newest set's entry for the content mode (or the nil one) into `target`,
    // reusing its capacity (CopyCompiledImage). Allocates only when target is
    // smaller than the entry.
    std::uint32_t GetCompiledParametersForSdkInstance(ParameterReader reader, const GUID& contentMode,
                                                      const SdkInstanceDescriptor& descriptor,
                                                      CompiledParameterEntry& target,
                                                      std::optional<std::uint64_t>& lastSeen, bool update, bool force);
    // The same without the copy: `found` is the newest set's entry (or null),
    // valid until the reader's next call. Allocates nothing.
    std::uint32_t FindCompiledParametersForSdkInstance(ParameterReader reader, const GUID& contentMode,
                                                       const SdkInstanceDescriptor& descriptor,
                                                       const CompiledParameterEntry*& found,
                                                       std::optional<std::uint64_t>& lastSeen, bool update,
                                                       bool force) noexcept;
    // [the reader's thread] The generation of the newest set the reader
    // takes; none before the first.
    std::optional<std::uint64_t> ReadGeneration(ParameterReader reader) noexcept;
    // [any thread] A copy of the defaults compiled at lock time for the
    // instance and image; compiles nothing, so it never meets a compile pass.
    bool GetDefaultCompiledParametersForSdkInstance(const SystemConfigurationImage& image,
                                                    const SdkInstanceDescriptor& descriptor,
                                                    CompiledParameterEntry& target);

    // [any thread, after Initialise] Whether the instance's defaults compiled:
    // an instance that did not is bypassed, and its settings are not compiled.
    bool IsSdkInstanceCompiled(const SdkInstanceDescriptor& descriptor) const;

    // [configuration thread] Drops the compilers, the cache and the hand-overs.
    void Release();

    const SettingsCache& GetSettingsCache() const noexcept { return m_settingsCache; }
    std::optional<std::uint64_t> GetCommittedGeneration() const noexcept { return m_committedGeneration; }

private:
    struct DefaultEntry {
        SystemConfigurationImage image;
        CompiledParameterEntry entry;
    };

    bool CompileDefaults();
    // The size every write buffer is requested with.
    std::uint64_t CompiledBufferSize() const;

    KivApoClassInfo m_classInfo;
    GUID m_endpointId;
    GUID m_productUuid;
    IKivParameterStorage* m_storage;
    std::unique_ptr<IKivSdkCompilerSet> m_compilerSet;
    std::optional<std::uint64_t> m_committedGeneration;
    std::array<std::unique_ptr<IKivInterThreadCommunicator>, 2> m_buffers;
    SettingsCache m_settingsCache;
    std::map<SdkInstanceDescriptor, DefaultEntry, SdkInstanceKeyLess> m_defaults;
    std::uint64_t m_largestCompiledImage = 0;
};
