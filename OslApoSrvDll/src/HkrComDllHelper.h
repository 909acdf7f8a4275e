// COM servers that the audio driver package registers under the driver key
// of an AudioProcessingObject device rather than globally: the newest such
// registration is found, its library loaded and the object made through its
// class factory, else through ordinary COM activation. Runs on its owner's
// thread; each owner has its own helper.
#pragma once

#include <map>
#include <string>

#include "AdaptiveAuEffSwitch.h"
#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Unknown.h"

// The library path registered for the class id text under the driver key of
// the present AudioProcessingObject device with the newest driver (date, then
// version); empty when none qualifies. Only a plain absolute path (REG_SZ, no
// environment expansion) to a library that only the system can change counts.
std::u16string FindHKRComDllPath(const char16_t* classIdText);

class HkrComDllHelper {
public:
    HkrComDllHelper() = default;
    HkrComDllHelper(const HkrComDllHelper&) = delete;
    HkrComDllHelper& operator=(const HkrComDllHelper&) = delete;
    // After the objects made from its libraries have been released.
    virtual ~HkrComDllHelper() { FreeLibraries(); }

    // S_OK with an object from the driver key's library, else the result of
    // CoCreateInstance (in-process server) for the class.
    HRESULT CreateInstance(INT32 dllHint, REFCLSID clsid, REFIID iid, void** object) noexcept;
    void FreeLibraries() noexcept;

private:
    struct Entry {
        std::u16string path;
        HMODULE module = nullptr;
    };
    std::map<INT32, Entry> m_Dlls;
};
