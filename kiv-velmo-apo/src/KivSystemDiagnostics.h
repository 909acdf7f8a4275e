// Thread and process ids and the registry reads behind the debug-log switch.
#pragma once

#include <memory>

#include "kiv/platform/Types.h"

// HKLM key of the processing object's debug values.
inline constexpr const char16_t* kKivApoDebugKey =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\audiodg.exe";

class IKivSystemDiagnostics {
public:
    virtual ~IKivSystemDiagnostics() = default;
    // [any thread]
    virtual UINT32 GetCurrentThreadId() = 0;
    virtual UINT32 GetCurrentProcessId() = 0;
    // The REG_DWORD `name` under kKivApoDebugKey; 0 for a null name or a failed read.
    virtual UINT32 ReadDebugRegistryValue(const WCHAR* name) = 0;
};

class IKivWinReg {
public:
    virtual ~IKivWinReg() = default;
    // A REG_DWORD under HKEY_LOCAL_MACHINE; value untouched on failure.
    virtual bool ReadDword(const WCHAR* subKey, const WCHAR* valueName, UINT32& value) = 0;
    virtual bool ReadDword(const char* subKey, const char* valueName, UINT32& value) = 0;
};

std::unique_ptr<IKivSystemDiagnostics> CreateKivSystemDiagnostics() noexcept;
std::unique_ptr<IKivWinReg> CreateKivWinReg() noexcept;
