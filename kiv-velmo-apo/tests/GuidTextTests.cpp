/*
 * Checks the GUID parser and writers against fixed text and against each other, then how the COM
 * apartment scope treats a thread with and without an apartment. The GUID tests share no state,
 * and each apartment case runs on a new thread because COM counts initialisations per thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KivGuidText.h"
#include "kiv/platform/Com.h"

namespace {
namespace GuidTextTests {

TEST(ApoGuidText, ParsesOnlyTheBareDashedForm) {
    const GUID expected = Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0BBDD0B1-7731-7448-99E1-5EBE8F814426", true},
        {"0bbdd0b1-7731-7448-99e1-5ebe8f814426", true},
        {"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}", false},
        {"0BBDD0B17731744899E15EBE8F814426", false},
        {"0BBDD0B1-77317-448-99E1-5EBE8F814426", false},
        {"0BBDD0B1-7731-7448-99E1-5EBE8F81442G", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Null again for each case, so a refused text must also leave the output null: the text
        // ending in G may not leave its valid leading fields behind.
        GUID guid = GUID_NULL;
        EXPECT_EQ(ParseGuidText(c.text, guid), c.accepted) << c.text;
        EXPECT_EQ(guid, c.accepted ? expected : GUID_NULL) << c.text;
    }
}

TEST(ApoGuidText, WritesEveryFieldAtFullWidth) {
    const GUID guid{0x00000A01, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x05}};
    EXPECT_EQ(GuidToBracedText(guid), "{00000A01-0002-0003-0405-060708090A05}");
    EXPECT_EQ(GuidToLogText(guid), u"00000A01-0002-0003-0405-060708090A05");
    GUID parsed{};
    // The braced text has 38 characters; dropping the first and last gives the bare form, the one
    // the parser accepts.
    ASSERT_TRUE(ParseGuidText(GuidToBracedText(guid).substr(1, 36), parsed));
    EXPECT_TRUE(GuidEquals(parsed, guid));
    GUID other = guid;
    other.Data4[7] ^= 1;
    EXPECT_FALSE(GuidEquals(other, guid));
    EXPECT_TRUE(GuidEquals(CopyGuid(other, guid), guid));
}

TEST(ComApartmentScope, LeavesAnExistingApartmentAlone) {
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            ComApartmentScope scope;
            // A refused initialisation adds nothing to the thread's count, so the scope must not
            // uninitialise on leaving.
            EXPECT_EQ(scope.Result(), RPC_E_CHANGED_MODE);
        }
        // Still one multithreaded initialisation: a second one is counted, not refused.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // One call for S_OK and one for S_FALSE, as both were counted.
        CoUninitialize();
        CoUninitialize();
    }).join();
    std::thread([] {
        {
            ComApartmentScope scope;
            EXPECT_EQ(scope.Result(), S_OK);
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // the scope uninitialised
        CoUninitialize();
    }).join();
}

}  // namespace GuidTextTests
}  // namespace
