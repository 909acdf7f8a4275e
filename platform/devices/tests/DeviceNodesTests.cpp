/*
 * Sets up four devices under a temporary system root and follows one of them through the whole
 * query path: listing, locating, hardware ids, driver key. Later steps depend on earlier ones, as
 * the node located for APO_A serves the property and key checks.
 */
#include "kiv/platform/DeviceNodes.h"

#include <gtest/gtest.h>

#include "kiv/testing/TempDirectory.h"

namespace {

constexpr WCHAR kApoClass[] = u"{5989fce8-9cd0-467d-8a6a-5419e31529d4}";
constexpr WCHAR kMediaClass[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

// Makes the two calls a client makes, size then list, and splits the result. Each step skips an id
// and its terminator; the empty id at the end stops the loop, at once when nothing matched.
std::vector<std::u16string> PresentOfClass(const WCHAR* classGuid, ULONG flags) {
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_ID_List_SizeW(&length, classGuid, flags), CR_SUCCESS);
    std::u16string buffer(length, u'\0');
    EXPECT_EQ(CM_Get_Device_ID_ListW(classGuid, buffer.data(), length, flags), CR_SUCCESS);
    std::vector<std::u16string> ids;
    for (const WCHAR* id = buffer.c_str(); *id != u'\0'; id += std::u16string_view(id).size() + 1) ids.emplace_back(id);
    return ids;
}

TEST(DeviceNodes, ListPresentDevicesOfAClassWithTheirHardwareIdsAndDriverKeys) {
    Kiv::Testing::TempSystemRoot root;
    // APO_B is added before APO_A, so the expected list below shows id order rather than order of
    // creation.
    const auto first = Kiv::Platform::AddDeviceNode({u"SWD\\DRIVERENUM\\APO_B", kApoClass, {u"APO\\VEN_B"}, true});
    const auto second = Kiv::Platform::AddDeviceNode({u"SWD\\DRIVERENUM\\APO_A", kApoClass, {u"APO\\VEN_A", u"APO"}, true});
    Kiv::Platform::AddDeviceNode({u"SWD\\DRIVERENUM\\APO_GONE", kApoClass, {u"APO\\VEN_C"}, false});
    Kiv::Platform::AddDeviceNode({u"HDAUDIO\\FUNC_01\\CODEC", kMediaClass, {u"HDAUDIO\\FUNC_01"}, true});
    EXPECT_EQ(first, u"SYSTEM\\CurrentControlSet\\Control\\Class\\{5989fce8-9cd0-467d-8a6a-5419e31529d4}\\0000");
    EXPECT_NE(first, second);

    const ULONG filter = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
    EXPECT_EQ(PresentOfClass(kApoClass, filter),
              (std::vector<std::u16string>{u"SWD\\DRIVERENUM\\APO_A", u"SWD\\DRIVERENUM\\APO_B"}));
    // Without the present filter, APO_GONE is counted too, while the codec of the other class
    // still is not.
    EXPECT_EQ(PresentOfClass(kApoClass, CM_GETIDLIST_FILTER_CLASS).size(), 3u);
    EXPECT_TRUE(PresentOfClass(u"{00000000-0000-0000-0000-000000000000}", filter).empty());

    DEVINST node = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&node, u"SWD\\DRIVERENUM\\APO_A", CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
    // A failed locate leaves node alone, so it still means APO_A in the calls that follow.
    EXPECT_EQ(CM_Locate_DevNodeW(&node, u"SWD\\DRIVERENUM\\APO_GONE", CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
    ULONG type = 0, size = 0;
    ASSERT_EQ(CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, &type, nullptr, &size, 0), CR_BUFFER_SMALL);
    // Filled with x so that any character the call failed to write would show in the comparison.
    std::u16string ids(size / sizeof(WCHAR), u'x');
    ASSERT_EQ(CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, &type, ids.data(), &size, 0), CR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The length is given because the text holds zeros: 9 + 1 + 3 + 1 + 1 = 15.
    EXPECT_EQ(ids, std::u16string(u"APO\\VEN_A\0APO\0\0", 15));

    // The driver key is the one the installation made: a value written there is read back through the node.
    HKEY made = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, second.c_str(), 0, KEY_ALL_ACCESS, &made), ERROR_SUCCESS);
    const std::u16string date = u"10-31-2024";
    RegSetValueExW(made, u"DriverDate", 0, REG_SZ, reinterpret_cast<const BYTE*>(date.c_str()),
                   static_cast<DWORD>((date.size() + 1) * 2));
    RegCloseKey(made);
    HKEY driver = nullptr;
    ASSERT_EQ(CM_Open_DevNode_Key(node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &driver, CM_REGISTRY_SOFTWARE),
              CR_SUCCESS);
    WCHAR read[32] = {};
    DWORD bytes = sizeof(read);
    EXPECT_EQ(RegGetValueW(driver, nullptr, u"DriverDate", RRF_RT_REG_SZ, nullptr, read, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(read), date);
    RegCloseKey(driver);
    // This test locates a single device, so 99 lies beyond the node table.
    EXPECT_EQ(CM_Open_DevNode_Key(99, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &driver, CM_REGISTRY_SOFTWARE),
              CR_INVALID_DEVNODE);
}

}  // namespace
