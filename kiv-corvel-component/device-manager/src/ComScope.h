// COM initialisation for the duration of one call: uninitialised at the end
// only when the initialisation succeeded.
#pragma once

#include "kiv/platform/Com.h"

// COINIT_DISABLE_OLE1DDE: no effect here, passed as the hub passes it.
inline constexpr DWORD kHubComFlags = COINIT_MULTITHREADED | 0x4;

class ComScope {
public:
    ComScope() noexcept : m_result(CoInitializeEx(nullptr, kHubComFlags)) {}
    ~ComScope() {
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};
