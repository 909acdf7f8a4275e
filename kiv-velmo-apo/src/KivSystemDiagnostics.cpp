/*
 * Answers id queries from system calls and reads DWORD values from the machine-wide registry hive.
 * A debug lookup makes a short-lived registry reader, asks it for the named value under the fixed
 * debug key and turns failure into 0. No state is kept between calls, so each lookup sees the
 * registry as it is then.
 */
#include "KivSystemDiagnostics.h"

#include <unistd.h>

#include <new>
#include <string>

#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"

namespace {

class KivWinReg final : public IKivWinReg {
public:
    bool ReadDword(const WCHAR* subKey, const WCHAR* valueName, UINT32& value) override {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        // Read into a local first, so `value` changes only on success. The type filter makes a
        // value that is not a REG_DWORD fail.
        DWORD data = 0;
        DWORD size = sizeof(data);
        const bool ok = RegGetValueW(key, nullptr, valueName, RRF_RT_REG_DWORD, nullptr, &data, &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        if (ok) value = data;
        return ok;
    }
    bool ReadDword(const char* subKey, const char* valueName, UINT32& value) override {
        if (subKey == nullptr || valueName == nullptr) return false;
        // Converting the names allocates and may throw; that too ends as a failed read.
        try {
            const std::u16string key = Kiv::Platform::Utf8ToUtf16(subKey);
            const std::u16string name = Kiv::Platform::Utf8ToUtf16(valueName);
            return ReadDword(key.c_str(), name.c_str(), value);
        } catch (...) {
            return false;
        }
    }
};

class KivSystemDiagnostics final : public IKivSystemDiagnostics {
public:
    UINT32 GetCurrentThreadId() override { return static_cast<UINT32>(::gettid()); }
    UINT32 GetCurrentProcessId() override { return static_cast<UINT32>(::getpid()); }
    UINT32 ReadDebugRegistryValue(const WCHAR* name) override {
        if (name == nullptr) return 0;
        auto registry = CreateKivWinReg();
        UINT32 value = 0;
        // A stored 0 and a failed read look the same to the caller.
        if (!registry || !registry->ReadDword(kKivApoDebugKey, name, value)) return 0;
        return value;
    }
};

}  // namespace

std::unique_ptr<IKivSystemDiagnostics> CreateKivSystemDiagnostics() noexcept {
    // Null when memory runs out, since nothing may be thrown from here.
    return std::unique_ptr<IKivSystemDiagnostics>(new (std::nothrow) KivSystemDiagnostics());
}

std::unique_ptr<IKivWinReg> CreateKivWinReg() noexcept {
    return std::unique_ptr<IKivWinReg>(new (std::nothrow) KivWinReg());
}
