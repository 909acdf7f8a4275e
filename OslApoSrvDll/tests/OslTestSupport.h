// What the library's tests share: a capture endpoint under a fresh system
// root with the two device properties the library reads, a COM apartment for
// the calling thread, and a bounded wait for what the worker does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "AdaptiveAuEffKeys.h"
#include "kiv/platform/ApoEffectSetting.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SharedMemory.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/testing/TempDirectory.h"

namespace OslTesting {

inline constexpr char16_t kMicrophone[] = u"{0.0.1.00000000}.{6C1A5B2E-0F6B-4C57-9A7E-3D2F1B0C9E11}";
inline constexpr char16_t kHeadset[] = u"{0.0.1.00000000}.{A04D3E81-5B7C-4E21-8F0A-7C6B5D4E3F22}";

class ComScope {
public:
    ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }

private:
    HRESULT m_hr;
};

// A capture endpoint; each value given is written to its device properties as VT_UI4.
inline void AddCaptureEndpoint(const char16_t* id, std::optional<ULONG> support, std::optional<ULONG> scenario) {
    ASSERT_EQ(Kiv::Platform::AddEndpoint({id, eCapture, DEVICE_STATE_ACTIVE, {}}), S_OK);
    IPropertyStore* store = nullptr;
    ASSERT_EQ(Kiv::Platform::OpenPropertyStore({id, Kiv::Platform::StoreKind::Device, GUID_NULL}, STGM_READWRITE,
                                               &store),
              S_OK);
    for (const auto& [key, value] : {std::pair{PKEY_ADAPTIVE_AUDIO_EFFECT_SUPPORT, support},
                                     std::pair{PKEY_ADAPTIVE_AUDIO_EFFECT_SCENARIO_ID, scenario}}) {
        if (!value) continue;
        PROPVARIANT v;
        InitPropVariantFromUInt32(*value, &v);
        EXPECT_EQ(store->SetValue(key, v), S_OK);
        PropVariantClear(&v);
    }
    store->Release();
}

inline void MakeDefaultCapture(const char16_t* id) {
    ASSERT_EQ(Kiv::Platform::SetDefaultEndpoint(eCapture, eCommunications, id), S_OK);
}

// Polls until the condition holds; false if it never does within 20 s.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Copies the stand-in effect-setting server to a Windows path under the root
// (folders as an installation leaves them: the system's, not writable by others).
inline void InstallLibrary(const std::u16string& windowsPath) {
    const auto target = Kiv::Platform::MapWindowsPath(windowsPath);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(KIV_EFFECT_SETTING_SERVER, target, std::filesystem::copy_options::overwrite_existing);
}

// Registers the effect-setting class globally, served by the library at the Windows path.
inline void RegisterEffectSettingServer(const std::u16string& windowsPath) {
    InstallLibrary(windowsPath);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{56762310-50FB-4DD6-85A9-5670E6F6C348}\\InprocServer32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(windowsPath.c_str()),
                             static_cast<DWORD>((windowsPath.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Lines the effect-setting server logged so far.
inline std::vector<std::string> EffectSettingCalls() {
    std::ifstream in(Kiv::Platform::EffectSettingCallLog(Kiv::Platform::SystemRoot()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "SetCondition <endpoint> {QUIET CONDITION} <value> <server>" without the server.
inline std::string QuietCall(const char16_t* endpoint, int value) {
    return "SetCondition " + Kiv::Platform::Utf16ToUtf8(endpoint) + " {57410E97-AA57-4A4E-BE96-02A095537F02} " +
           std::to_string(value);
}
inline std::string WithoutServer(const std::string& line) { return line.substr(0, line.rfind(' ')); }

// The other component of the audio stack: the noise-level section of one
// endpoint and processing mode, with its mutex.
class NoiseLevelProducer {
public:
    // mode: 0 communications, 1 raw, 2 default.
    NoiseLevelProducer(const std::u16string& endpointPart, int mode) {
        static const char16_t* modes[] = {u"{98951333-B9CD-48B1-A0A3-FF40682D73F7}",
                                          u"{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}",
                                          u"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"};
        m_name = u"Global\\Osl_Gen4BSSNLT2_" + endpointPart + u"_" + modes[mode];
        m_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12, m_name.c_str());
        m_mutex = CreateMutexW(nullptr, FALSE, (m_name + u"_MUTEX").c_str());
        m_view = static_cast<std::uint32_t*>(MapViewOfFile(m_section, FILE_MAP_ALL_ACCESS, 0, 0, 12));
        EXPECT_NE(m_view, nullptr);
    }
    ~NoiseLevelProducer() {
        if (m_view != nullptr) UnmapViewOfFile(m_view);
        CloseHandle(m_section);
        CloseHandle(m_mutex);
    }
    // One aligned 32-bit store of the level's bits at offset 4.
    void Publish(float level) {
        std::uint32_t bits;
        std::memcpy(&bits, &level, sizeof(bits));
        __atomic_store_n(&m_view[1], bits, __ATOMIC_RELAXED);
    }
    const std::u16string& Name() const { return m_name; }

private:
    std::u16string m_name;
    HANDLE m_section = nullptr;
    HANDLE m_mutex = nullptr;
    std::uint32_t* m_view = nullptr;
};

// The part of an endpoint id that names its sections.
inline std::u16string SectionPart(const char16_t* endpointId) {
    const std::u16string id(endpointId);
    return id.substr(id.rfind(u'{'));
}

}  // namespace OslTesting
