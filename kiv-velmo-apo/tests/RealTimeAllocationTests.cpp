// Counts the allocations of the calling thread around APOProcess. The global
// allocation functions of this executable are replaced by counting ones
// (CountingNewDelete.cpp).
#include <gtest/gtest.h>

#include "ApoTestSupport.h"
#include "CountingNewDelete.h"
#include "KivApoLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/testing/TempDirectory.h"

namespace {

// Every path of the real-time entry, with logging at its most detailed so that
// the rate-limited and error messages are written too.
TEST(ApoRealTimePath, TenThousandCallsAllocateNothing) {
    Kiv::Testing::TempSystemRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\audiodg.exe",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExW(key, u"KivApoDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(key);
    KivApoLogInit();
    ASSERT_EQ(KivApoLogThreshold(), 5);

    ApoHolder<KivApoSfx> processing;
    processing->SetStream(8, 2, 480, 480);
    ASSERT_TRUE(processing->ConfigureStreamBuffers());
    ApoHolder<KivApoMfx> bypassed;
    bypassed->SetStream(2, 2, 441, 441);

    std::vector<float> input8 = TestFrames(0, 480, 8), input2 = TestFrames(0, 480, 2), output(960);
    APO_CONNECTION_PROPERTY in8{reinterpret_cast<UINT_PTR>(input8.data()), 480, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY in2{reinterpret_cast<UINT_PTR>(input2.data()), 441, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins8[] = {&in8};
    APO_CONNECTION_PROPERTY* ins2[] = {&in2};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    APO_CONNECTION_PROPERTY* none[] = {nullptr};

    KivApoTest::StartCountingAllocations();
    for (int call = 0; call < 10000; ++call) {
        in8.u32ValidFrameCount = 1 + static_cast<UINT32>(call * 37 % 480);
        in8.u32BufferFlags = call % 50 == 0 ? BUFFER_SILENT : call % 97 == 0 ? BUFFER_INVALID : BUFFER_VALID;
        processing->APOProcess(1, ins8, 1, outs);
        bypassed->APOProcess(1, ins2, 1, outs);
        if (call % 1000 == 0) {
            in2.u32ValidFrameCount = 442;  // above the maximum: refused and logged
            bypassed->APOProcess(1, ins2, 1, outs);
            in2.u32ValidFrameCount = 441;
            bypassed->APOProcess(1, none, 1, outs);
        }
    }
    EXPECT_EQ(KivApoTest::StopCountingAllocations(), 0u);
    KivApoRtLogFlush();
}

}  // namespace
