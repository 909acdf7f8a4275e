/*
 * Turns stored parameter settings into compiled images and passes them to two readers, real-time
 * and offload, through one inter-thread buffer each. Initialise must come first: it takes the
 * compiler set, compiles the defaults and creates the buffers. UpdateParameters then reads the
 * store into a cache, compiles what changed and commits or rejects the result as a whole under the
 * store's sequence number. Readers compare that number with the last one they saw and fetch an
 * image only when it differs. Release drops all of this, after which Initialise may run again.
 */
#include "ApoParameterManager.h"

#include <algorithm>
#include <cstring>

#include "KivApoLog.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace {

// The content mode looked up when the stream's own mode has no entry.
constexpr GUID kCommonScope{};

// Compares raw bytes, so any padding in the struct would count as well.
bool SameImage(const SystemConfigurationImage& a, const SystemConfigurationImage& b) noexcept {
    return std::memcmp(&a, &b, sizeof(SystemConfigurationImage)) == 0;
}

}  // namespace

// Gives the length of the image at the front of a buffer that may be larger. With 4096 bytes
// holding an image that states a total of 600, the answer is 600. A null pointer, a short buffer,
// another container version or a total outside the buffer falls back to the full size, so a caller
// copies too much rather than cutting data off.
std::size_t CompiledImageSize(const std::uint8_t* bytes, std::size_t size) noexcept {
    if (bytes == nullptr || size < KivImageMinimumSize) return size;
    // Assembled byte by byte as little-endian, so neither the buffer's alignment nor the host's
    // byte order matters. The version is checked before the total is read, since the header's
    // layout is only known for this one.
    const std::uint32_t version = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                  static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (version != KivImageContainerVersion) return size;
    const std::uint32_t total = kivImageGetTotalSize(bytes);
    return total >= KivImageMinimumSize && total <= size ? total : size;
}

// The target grows when needed but never shrinks, so repeated copies into the same entry stop
// allocating. Bytes behind the image keep what was there before; the size of the vector is
// therefore not the length of the image.
void CopyCompiledImage(CompiledParameterEntry& target, const CompiledParameterEntry& source) {
    if (target.bytes.size() < source.bytes.size()) target.bytes.resize(source.bytes.size());
    const std::size_t image = CompiledImageSize(source);
    std::copy_n(source.bytes.begin(), image, target.bytes.begin());
    target.stale = source.stale;
}

// The storage is borrowed, not owned. A null pointer is allowed: UpdateParameters then looks the
// storage up by product UUID.
ApoParameterManager::ApoParameterManager(const KivApoClassInfo& classInfo, const GUID& endpointId,
                                         const GUID& productUuid, IKivParameterStorage* storage)
    : m_classInfo(classInfo), m_endpointId(endpointId), m_productUuid(productUuid), m_storage(storage) {}

ApoParameterManager::~ApoParameterManager() { Release(); }

bool ApoParameterManager::Initialise(const std::vector<SdkChainEntry>& chain, const StreamDescription& input,
                                     const std::u16string& pluginFolder) {
    return Initialise(CreateSdkCompilerSet(chain, pluginFolder, input));
}

// Takes ownership of the set. Earlier state is released first, so a repeated call starts afresh,
// and a failure leaves the manager released, not half set up.
bool ApoParameterManager::Initialise(std::unique_ptr<IKivSdkCompilerSet> compilerSet) {
    Release();
    if (!compilerSet) {
        KivApoLog(5, "ApoParameterManager::ApoParameterManager(): Could not initialise compiler lists.");
        return false;
    }
    m_compilerSet = std::move(compilerSet);
    if (!CompileDefaults()) {
        Release();
        return false;
    }
    for (auto& buffer : m_buffers) {
        buffer = CreateKivTripleBuffer();
        buffer->Reset();
    }
    return true;
}

// The larger of what the set reports and the largest image met so far, so the requested size does
// not fall back after an image has outgrown it. Needs a compiler set to be held.
std::uint64_t ApoParameterManager::CompiledBufferSize() const {
    return std::max(m_compilerSet->GetMaxCompiledParametersSize(), m_largestCompiledImage);
}

// An instance that fails is left out of m_defaults and the loop goes on, so one failure does not
// fail Initialise.
bool ApoParameterManager::CompileDefaults() {
    // Compiled now, while the stream is being locked and no compile pass of
    // this manager can run: later refreshes only copy them. An instance
    // whose defaults do not compile gets none: it is bypassed alone.
    for (const SdkChainEntry& chainEntry : m_compilerSet->GetSdkInstanceDescriptors()) {
        const SdkInstanceDescriptor& d = chainEntry.compile;
        if (!m_compilerSet->HasCompiler(d)) continue;  // the set has said why
        std::vector<std::uint8_t> defaults;
        m_compilerSet->GetDefaultParameters(d, defaults);
        // The system configuration is kept beside the image so that the getter can refuse a
        // request made for a different one.
        DefaultEntry compiled{d.systemConfiguration, {}};
        compiled.entry.bytes.assign(static_cast<std::size_t>(CompiledBufferSize()), 0);
        if (!m_compilerSet->CompileParametersForSdkInstance(d, d.systemConfiguration, std::move(defaults),
                                                            compiled.entry) ||
            compiled.entry.bytes.empty()) {
            KivApoLog(1, " ApoParameterManager:GetDefaultCompiledParametersForSdkInstance():Error when retrieving "
                         "default parameters. SDK uuid: ", d.sdkUuid, " is bypassed");
            continue;
        }
        m_defaults[d] = std::move(compiled);
    }
    return true;
}

// Having compiled defaults is what makes an instance usable. UpdateParameters skips the stored
// settings of one without them, so a bypassed instance stays bypassed.
bool ApoParameterManager::IsSdkInstanceCompiled(const SdkInstanceDescriptor& descriptor) const {
    return m_defaults.count(descriptor) != 0;
}

// Returns true when there was nothing to do as well as after a clean pass; false means that no
// compiler set is held or that an instance failed to compile.
bool ApoParameterManager::UpdateParameters(bool force) {
    if (!m_compilerSet) return false;
    IKivParameterStorage* storage = m_storage != nullptr ? m_storage : GetParameterStorage(m_productUuid);
    // What counts is what the read left in the cache, not its answer.
    if (storage != nullptr) storage->RetrieveEndpointSettings(m_endpointId, m_classInfo.clsid, m_settingsCache);

    // Both sides are optional, so the first number read always differs from the empty committed
    // one. After committing 7, reading 7 again is no news and 8 is. A rejected set leaves the
    // committed number alone, so the next call sees the set as new and tries again.
    const bool newSet = m_settingsCache.sequenceNumber != m_committedGeneration;
    if (newSet) {
        // Settings not re-read since the last commit are gone from the store.
        for (auto& [mode, settings] : m_settingsCache.settings)
            std::erase_if(settings, [](const auto& s) { return s.second.compiled; });
        for (auto& buffer : m_buffers) buffer->MarkAllEntriesStale();
    }
    if (!force && !newSet) return true;
    // Without a sequence number there is no generation to commit under, which counts as success.
    if (!m_settingsCache.sequenceNumber) return true;
    const std::uint64_t sequenceNumber = *m_settingsCache.sequenceNumber;

    const std::vector<SdkChainEntry> chain = m_compilerSet->GetSdkInstanceDescriptors();
    bool failed = false;
    for (const auto& [mode, settings] : m_settingsCache.settings) {
        for (const SdkChainEntry& chainEntry : chain) {
            const SdkInstanceDescriptor& d = chainEntry.compile;
            const auto setting = settings.find(d);
            if (setting == settings.end() || !IsSdkInstanceCompiled(d)) continue;
            if (!force && setting->second.compiled) continue;
            if (!CompileForSdkInstance(d.systemConfiguration, sequenceNumber, d, mode, setting->second, force)) {
                // The break leaves only this content mode; the others are still compiled. One
                // failure nevertheless rejects the whole set below, so settings of two generations
                // are not committed together.
                failed = true;
                break;  // the rest of this content mode is not compiled
            }
        }
    }
    CommitOrRejectParameters(sequenceNumber, failed, false);
    return !failed;
}

// Compiles one setting into the real-time write buffer and copies the result to the offload one,
// so the compiler runs once for both readers. Nothing is committed here; that is left to
// CommitOrRejectParameters.
bool ApoParameterManager::CompileForSdkInstance(const SystemConfigurationImage& image, std::uint64_t sequenceNumber,
                                                const SdkInstanceDescriptor& descriptor, const GUID& contentMode,
                                                const UncompiledSetting& setting, bool force) {
    if (!m_compilerSet || !m_buffers[0] || !m_buffers[1]) {
        KivApoLog(1, "[ApoParameterManager]:CompileForSdkInstance(): critical nullptrs detected");
        return false;
    }
    if (!force && m_committedGeneration == sequenceNumber) return true;
    std::uint64_t size = CompiledBufferSize();
    KivApoLog(5, "ApoParameterManager():CompileForSdkInstance using max compiled param size:", size);
    // Captures size by reference, so once the retry below raises it, later requests ask for the
    // larger buffer.
    auto writeBuffer = [&](ParameterReader reader) {
        CompiledParameterEntry* entry =
            m_buffers[static_cast<std::size_t>(reader)]->GetWriteBuffer(contentMode, descriptor, size);
        if (entry == nullptr)
            KivApoLog(1, "[ApoParameterManager]:CompileForSdkInstance: Bus: ", m_classInfo.clsid, " Endpoint: ",
                      m_endpointId, "Could not get write pointer from thread communicator !!! content mode: ",
                      contentMode, " sdk: ", descriptor.sdkUuid);
        return entry;
    };
    CompiledParameterEntry* entry = writeBuffer(ParameterReader::RealTime);
    if (entry == nullptr) return false;
    bool compiled = m_compilerSet->CompileParametersForSdkInstance(descriptor, image, setting.bytes, *entry);
    // Retried once, and only if the set now reports more than was requested. With 4096 requested
    // and 6000 reported, the second attempt gets 6000 bytes; a failure without such growth has
    // another cause and is final. The entry has to be fetched again, because the earlier pointer
    // belongs to the smaller request.
    if (!compiled && m_compilerSet->GetMaxCompiledParametersSize() > size) {
        // The image outgrew every buffer so far: the set now knows its size,
        // and every buffer from here on is requested that large.
        m_largestCompiledImage = m_compilerSet->GetMaxCompiledParametersSize();
        size = m_largestCompiledImage;
        entry = writeBuffer(ParameterReader::RealTime);
        if (entry == nullptr) return false;
        compiled = m_compilerSet->CompileParametersForSdkInstance(descriptor, image, setting.bytes, *entry);
    }
    if (!compiled) {
        KivApoLog(1, "[ApoParameterManager]:UpdateParameters(): Compilation of parameters failed! SDK: ",
                  descriptor.sdkUuid, " Content mode: ", contentMode);
        return false;
    }
    // Requested only after the compile has succeeded, so it already uses the final size.
    CompiledParameterEntry* offload = writeBuffer(ParameterReader::Offload);
    if (offload == nullptr) return false;
    *offload = *entry;
    return true;
}

// Ends a pass: either both write buffers are committed under the generation, or both are cleared
// and the committed generation stays as it was.
void ApoParameterManager::CommitOrRejectParameters(std::uint64_t generation, bool rejected, bool force) {
    if (!m_buffers[0] || !m_buffers[1]) return;
    if (rejected) {
        KivApoLog(5, "[ApoParameterManager]:CommitOrRejectParameters(): Uncompiled parameters updated while reading "
                     "or compilation of parameters failed. Read will be ignored.");
        for (auto& buffer : m_buffers) buffer->ClearWriteBuffer();
        return;
    }
    if (!force && m_committedGeneration == generation) {
        KivApoLog(5, "[ApoParameterManager]:CommitOrRejectParameters(): This parameter set has already been compiled. ",
                  generation);
        return;
    }
    bool committed = true;
    for (auto& buffer : m_buffers) {
        buffer->RemoveStaleEntries();
        // Commit stands before the && so that it runs for the second buffer even when the first
        // has failed; the other way round it would be skipped.
        committed = buffer->Commit(generation) && committed;
    }
    if (!committed) {
        KivApoLog(1, "[ApoParameterManager]:CommitOrRejectParameters(): Error reading new params. Thread Communicator "
                     "Write Commit Failed!!! Gen. number: ", generation);
        for (auto& buffer : m_buffers) buffer->ClearWriteBuffer();
        return;
    }
    // Recorded only once both buffers have committed. Every cached setting is then marked,
    // including those of instances outside the chain, so the next new set can tell settings read
    // again from those left over.
    m_committedGeneration = generation;
    for (auto& [mode, settings] : m_settingsCache.settings)
        for (auto& [descriptor, setting] : settings) setting.compiled = true;
    KivApoLog(5, "[ApoParameterManager]:CommitOrRejectParameters(): Successfully read new params! Gen. number: ",
              generation);
}

// The copying form of the lookup below. When nothing new is found the target is left untouched, so
// the caller keeps its current image.
std::uint32_t ApoParameterManager::GetCompiledParametersForSdkInstance(ParameterReader reader, const GUID& contentMode,
                                                                       const SdkInstanceDescriptor& descriptor,
                                                                       CompiledParameterEntry& target,
                                                                       std::optional<std::uint64_t>& lastSeen,
                                                                       bool update, bool force) {
    const CompiledParameterEntry* found = nullptr;
    const std::uint32_t result =
        FindCompiledParametersForSdkInstance(reader, contentMode, descriptor, found, lastSeen, update, force);
    // Only the image is copied: the buffer behind it is the set's common
    // size, that of the largest image of the chain.
    if (found != nullptr) CopyCompiledImage(target, *found);
    return result;
}

// Hands out a pointer into the reader's buffer without copying; the caller does not own it. It is
// null unless the result names the content mode or the common scope.
std::uint32_t ApoParameterManager::FindCompiledParametersForSdkInstance(ParameterReader reader, const GUID& contentMode,
                                                                        const SdkInstanceDescriptor& descriptor,
                                                                        const CompiledParameterEntry*& found,
                                                                        std::optional<std::uint64_t>& lastSeen,
                                                                        bool update, bool force) noexcept {
    found = nullptr;
    IKivInterThreadCommunicator* buffer = m_buffers[static_cast<std::size_t>(reader)].get();
    if (buffer == nullptr) return kParametersNoneCommitted;
    const std::optional<std::uint64_t> generation = buffer->GetReadGeneration();
    if (!generation) return kParametersNoneCommitted;
    // With lastSeen at 7 and generation 7 there is nothing to fetch unless forced. An empty
    // lastSeen never matches here, so a new reader always gets to the lookup.
    if (lastSeen == generation && !force) return kParametersUnchanged;
    // Set before the lookup, so a generation without an entry for this instance also counts as
    // seen and is not searched again on the next call. Without update the caller will meet the
    // same generation again.
    if (update) lastSeen = generation;
    if ((found = buffer->GetReadBuffer(contentMode, descriptor)) != nullptr) return kParametersForContentMode;
    if ((found = buffer->GetReadBuffer(kCommonScope, descriptor)) != nullptr) return kParametersForCommonScope;
    return kParametersNotFound;
}

// Empty both before Initialise and while nothing has been committed.
std::optional<std::uint64_t> ApoParameterManager::ReadGeneration(ParameterReader reader) noexcept {
    IKivInterThreadCommunicator* buffer = m_buffers[static_cast<std::size_t>(reader)].get();
    return buffer == nullptr ? std::nullopt : buffer->GetReadGeneration();
}

// Serves only the system configuration the defaults were compiled for; for any other, or for a
// bypassed instance, it returns false and leaves the target alone.
bool ApoParameterManager::GetDefaultCompiledParametersForSdkInstance(const SystemConfigurationImage& image,
                                                                     const SdkInstanceDescriptor& descriptor,
                                                                     CompiledParameterEntry& target) {
    const auto found = m_defaults.find(descriptor);
    if (found == m_defaults.end() || !SameImage(found->second.image, image)) {
        KivApoLog(1, " ApoParameterManager:GetDefaultCompiledParametersForSdkInstance():Error when retrieving default "
                     "parameters");
        return false;
    }
    CopyCompiledImage(target, found->second.entry);
    // The copy brings the source's stale flag along; defaults are handed out as current whatever
    // it says.
    target.stale = false;
    return true;
}

// May be called repeatedly or before Initialise. It destroys the buffers, so pointers handed out
// by the Find call end here and no reader may be inside a lookup meanwhile.
void ApoParameterManager::Release() {
    if (m_compilerSet) {
        m_compilerSet->Release();
        m_compilerSet->ReleaseScanState();
    }
    m_settingsCache = SettingsCache{};
    for (auto& buffer : m_buffers) buffer.reset();
    m_defaults.clear();
    m_compilerSet.reset();
    // Cleared so that after a new Initialise the first update compiles even if the store still has
    // the same sequence number.
    m_committedGeneration.reset();
    m_largestCompiledImage = 0;
}
