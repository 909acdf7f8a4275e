// The compiler set of one processing object: one effect compiler per distinct
// SDK and parameters version of the object's chain, taken from the effect
// plug-ins of the product's plug-in folder.
//
// All calls: [configuration thread, one at a time] (the owner serialises
// compile passes); the set's scratch objects are shared between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KivSdkTypes.h"

class IKivSdkCollection {
public:
    // The SDK instances of the object, in chain order; owned by the object.
    virtual const std::vector<SdkChainEntry>& GetSdkInstanceDescriptors() = 0;
    virtual ~IKivSdkCollection() = default;
};

class IKivSdkCompilerSet : public IKivSdkCollection {
public:
    ~IKivSdkCompilerSet() override = default;
    // Drops every compiler and scratch object; the set can no longer compile.
    virtual void Release() = 0;
    // Gives up this object's hold on the process-wide plug-in scan.
    virtual void ReleaseScanState() = 0;
    // The default uncompiled ("UNCO") image of the instance's SDK; `out` is
    // left untouched when the set has no compiler for it.
    virtual void GetDefaultParameters(const SdkInstanceDescriptor& descriptor, std::vector<std::uint8_t>& out) = 0;
    // Compiles `uncompiled` for the system configuration into the start of
    // target.bytes (whose size does not change) and clears target.stale. On
    // failure the target is left as it was.
    virtual bool CompileParametersForSdkInstance(const SdkInstanceDescriptor& descriptor,
                                                 const SystemConfigurationImage& systemConfiguration,
                                                 std::vector<std::uint8_t> uncompiled,
                                                 CompiledParameterEntry& target) = 0;
    // The largest default compiled image of the chain's SDK instances; 0
    // before initialisation and for an empty chain.
    virtual std::uint64_t GetMaxCompiledParametersSize() = 0;
    // Whether the set compiles for the instance's SDK: false for one without
    // a compiler or whose defaults did not compile for its format.
    virtual bool HasCompiler(const SdkInstanceDescriptor& descriptor) = 0;
};

// [configuration thread] Scans the plug-in folder (once per process), finds a
// compiler for every SDK instance of `chain` (kept by reference: it must
// outlive the set) and compiles the defaults for `input`. An SDK without a
// compiler, or whose defaults do not compile, is left out of the set, logged;
// none when the folder holds no compilers or processors. The owner calls Release, then ReleaseScanState, then destroys it.
std::unique_ptr<IKivSdkCompilerSet> CreateSdkCompilerSet(const std::vector<SdkChainEntry>& chain,
                                                         const std::u16string& pluginFolder,
                                                         const StreamDescription& input) noexcept;
