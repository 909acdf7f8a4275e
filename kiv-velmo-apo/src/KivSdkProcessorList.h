// The processor chain of one processing object: one effect processor per
// distinct SDK of the object's chain, made by the plug-in library of the SDK,
// run in chain order on each 256-frame block in place. For the classes that
// may offload (mfx, efx, omfx), an SDK whose entry names a proxy runs on the
// audio DSP through its proxy processor instead; any failed offload step
// turns the whole chain to the CPU processors for the rest of its life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KivApoNames.h"
#include "KivSdkCompilerSet.h"

class IKivSdkProcessorList : public IKivSdkCollection {
public:
    ~IKivSdkProcessorList() override = default;
    // [configuration thread] Loads the processors (and proxies); false when a
    // CPU processor cannot be made. A repeat of an SDK is dropped from the
    // chain, logged.
    virtual bool Initialise() = 0;
    // [audio-thread] Runs every initialised processor on one block in place:
    // one 32-byte aligned buffer of the configured frame count per channel.
    // While processing switches on or off for the whole chain, the chain runs
    // on a copy and the block fades once between it and the input.
    // Allocates nothing, locks nothing, logs nothing.
    virtual void ProcessBlock(float** channels) noexcept = 0;
    // [audio-thread between blocks] Whether the next block is processed at
    // all: some effect is on, asked to switch or still fading out, or the
    // chain fades as a whole. False once every effect is off and settled,
    // when the block passes as it is. Allocates nothing, locks nothing.
    virtual bool IsProcessing() noexcept = 0;
    // [configuration thread] Deinitialises and drops every processor.
    virtual void Uninitialise() = 0;
    // [configuration thread] Marks the scanned registry for deletion at library
    // unload; the owner calls it after Uninitialise, before destroying the list.
    virtual void ReleaseScanState() = 0;
    // [audio-thread between blocks, or configuration thread] Copies the bytes
    // into the processor's compiled blob (which allocates only when it grows)
    // and hands them to the processor; a CPU processor that already runs on
    // exactly these bytes keeps them (true). Logs only through the real-time log.
    virtual bool UpdateSdkInstanceCompiledParameters(const SdkInstanceDescriptor& descriptor, const std::uint8_t* data,
                                                     std::size_t size) noexcept = 0;
    // [audio-thread between blocks, or configuration thread]
    virtual void SetSdkEnabled(const SdkInstanceDescriptor& descriptor, bool enabled) noexcept = 0;
    virtual bool IsSdkEnabled(const SdkInstanceDescriptor& descriptor) noexcept = 0;
    virtual bool IsSdkInitialised(const SdkInstanceDescriptor& descriptor) noexcept = 0;
    // [any thread] Whether some entry (run copy) is an offload candidate.
    virtual bool HasOffloadedSdk() noexcept = 0;
    virtual bool IsOffloadCandidate(const SdkInstanceDescriptor& descriptor) noexcept = 0;
    // [configuration thread] Whether every CPU processor accepts the formats
    // the chain gives it from the input half of `configuration`.
    virtual bool AreStreamFormatsSupported(const SystemConfiguration& configuration) = 0;
    // [configuration thread] Points the proxies at the endpoint's DSP module
    // (falling back to the CPU when any step fails), then writes every entry's
    // systemConfiguration; false when an entry has no processor.
    virtual bool ConfigureSdksForOffload(const SystemConfiguration& configuration, const std::u16string& endpointId,
                                         const std::optional<GUID>& dspModuleId, EndpointType endpointType) = 0;
    // [configuration thread] Initialises every processor with its compiled
    // parameters and enable flag, and deinitialises the processors given none;
    // `settings` is empty on return.
    virtual bool InitialiseSdkChain(std::vector<SdkInstanceSettings>& settings) = 0;
};

// [configuration thread] Scans the plug-in folder (once per process) and makes
// an empty list over `chain`, which must outlive it; none when that fails.
std::unique_ptr<IKivSdkProcessorList> CreateSdkProcessorList(const KivApoClassInfo& classInfo,
                                                             std::vector<SdkChainEntry>& chain,
                                                             const std::u16string& pluginFolder) noexcept;
