// The class served by the test server library.
#pragma once

#include "kiv/platform/Unknown.h"

inline constexpr CLSID CLSID_TestCounter = Kiv::Platform::MakeGuid("6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D31");
// Served by the same server; its DllGetClassObject waits for a gate (below).
inline constexpr CLSID CLSID_TestSlowCounter = Kiv::Platform::MakeGuid("6D1F3C2A-9B44-4E5D-8C11-2F7A0B9E4D32");
inline constexpr IID IID_ITestCounter = Kiv::Platform::MakeGuid("0E7C5A19-3D28-4F6B-A4E2-9C1D8B7F6A52");

struct ITestCounter : IUnknown {
    STDMETHOD_(int, Next)() = 0;
    // Live objects of the server and its module lock count.
    STDMETHOD_(LONG, ModuleLocks)() = 0;

protected:
    ~ITestCounter() = default;
};

// Files under the system root by which a test holds the slow class object's
// DllGetClassObject: the server creates "entered", then waits for "go".
inline constexpr const char* kTestGateEntered = "test-gate-entered";
inline constexpr const char* kTestGateGo = "test-gate-go";
