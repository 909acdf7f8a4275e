// What the library's tests share: a capture endpoint under a fresh system
// root with the two device properties the library reads, a COM apartment for
// the calling thread, and a bounded wait for what the worker does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "AdaptiveAuEffKeys.h"
#include "kiv/platform/Com.h"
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

}  // namespace OslTesting
