/*
 * Runs the registry calls end to end against a root owned by the fixture, so the tests share no
 * keys or values. A test usually creates a key through the fixture's helpers, then reads, lists,
 * watches or deletes it through a second handle or a path, which shows that state belongs to the
 * key and not to the handle. The last two tests add timing: one blocks worker threads in a change
 * wait, the other waits on an event. Sizes and name lengths are both input and output, so they are
 * set again before a buffer is reused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "kiv/platform/Registry.h"
#include "kiv/platform/Synchronization.h"
#include "kiv/testing/TempDirectory.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this root exists before the body runs and
    // outlives the handles the body closes.
    Kiv::Testing::TempSystemRoot m_root;

    // Uses EXPECT because ASSERT returns without a value and so compiles only in void functions.
    // The caller owns the returned key and must close it.
    static HKEY Create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    static void SetDword(HKEY key, const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
                  ERROR_SUCCESS);
    }
    // The byte count includes the terminator that c_str() guarantees: "x" is stored as (1 + 1) * 2
    // = 4 bytes.
    static void SetText(HKEY key, const char16_t* name, std::u16string text) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
};

TEST_F(RegistryTest, DwordReadsAreTypeCheckedAndMissingValuesAreReported) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kiv\\Test");
    SetDword(key, u"Number", 7);
    SetText(key, u"Text", u"1");

    DWORD value = 0, size = sizeof(value), type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kiv\\Test", u"Number", RRF_RT_REG_DWORD, &type, &value,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(type, REG_DWORD);

    // 99 is a marker: if the refused read wrote to the buffer anyway, the check after it would see
    // another number.
    value = 99;
    size = sizeof(value);
    // A null sub key reads from the handle itself. The text "1" looks numeric but is stored as
    // REG_SZ, so the type filter must refuse it, not convert it.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Text", RRF_RT_REG_DWORD, nullptr, &value, &size), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(value, 99u);
    // RRF_RT_ANY rules out a type mismatch, so the error can only mean that the value, or in the
    // next call the key, is absent.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Absent", RRF_RT_ANY, nullptr, &value, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent", u"Number", RRF_RT_ANY, nullptr, &value, &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// Reading a fresh root finds nothing and leaves it as it was; the first
// write makes the root's folders.
TEST_F(RegistryTest, LookUpsInAnUnwrittenRootCreateNothing) {
    // A lambda, so the folder is looked at afresh on each call, before and after the lookups.
    const auto empty = [&] { return std::filesystem::is_empty(m_root.Path()); };
    ASSERT_TRUE(empty());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AudioEngine\\AudioProcessingObjects", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kiv", u"Number", RRF_RT_ANY, nullptr, &value, &size),
              ERROR_FILE_NOT_FOUND);
    WCHAR name[64];
    DWORD length = 64;
    // A key without sub keys is the end of a list at index 0, not a missing key.
    EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(empty());
    SetDword(HKEY_CURRENT_USER, u"Number", 3);
    size = sizeof(value);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, nullptr, u"Number", RRF_RT_REG_DWORD, nullptr, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepUnusualCharacters) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mixed\\{3BA0CD54-830F-4551-A6EB-F3EAB68E3700}");
    // These names would be awkward as raw file names: a comma, a leading dot, a slash that would
    // split a path, and letters outside ASCII.
    const char16_t* odd[] = {u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4", u".hidden", u"a/b%c@d", u"\u00e9t\u00e9"};
    DWORD n = 1;
    // Numbers the names 1 to 4, so two names that collided in storage would show up as a wrong
    // value when read back in the same order.
    for (const char16_t* name : odd) SetDword(key, name, n++);
    SetDword(key, u"CaseValue", 5);
    SetDword(key, u"CASEVALUE", 6);  // the same value

    HKEY reopened = nullptr;
    // Each component of the path differs in case from the one created, so the match has to ignore
    // case at each level.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXED\\{3ba0cd54-830f-4551-a6eb-f3eab68e3700}", 0,
                            KEY_READ, &reopened),
              ERROR_SUCCESS);
    n = 1;
    for (const char16_t* name : odd) {
        DWORD value = 0, size = sizeof(value);
        EXPECT_EQ(RegQueryValueExW(reopened, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, n++);
    }
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(reopened, u"casevalue", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 6u);

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mixed", 0, KEY_READ, &parent), ERROR_SUCCESS);
    WCHAR name[64];
    DWORD length = 64;
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Listing gives back the spelling used at creation, not the one used to reopen. The returned
    // length leaves out the terminator, so it is the string's exact length.
    EXPECT_EQ(std::u16string(name, length), u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700}");
    length = 64;
    // Index 1 is already past the end, so opening with other case added no second key.
    EXPECT_EQ(RegEnumKeyExW(parent, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(parent);
    RegCloseKey(reopened);
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueriesReportTheSizeAndRefuseShortBuffers) {
    HKEY key = Create(HKEY_CURRENT_USER, u"Kiv");
    SetText(key, nullptr, u"default text");
    DWORD size = 0, type = 0;
    // With no data buffer the call succeeds and only reports the size: 12 characters and a
    // terminator, 13 * 2 = 26 bytes.
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 26u);
    // Four characters are 8 bytes, too few for 26; the call must fail yet still report the size
    // needed.
    char16_t small[4];
    DWORD smallSize = sizeof(small);
    EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &smallSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, 26u);
    char16_t text[32];
    DWORD textSize = sizeof(text);
    ASSERT_EQ(RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, text, &textSize), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"default text");
    RegCloseKey(key);
}

TEST_F(RegistryTest, CreationReportsItsDispositionAndDeletionRemovesTrees) {
    DWORD disposition = 0;
    HKEY key = Create(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    // {X} was made only as a step on the way to InprocServer32, yet it counts as an existing key.
    key = Create(HKEY_CLASSES_ROOT, u"CLSID\\{X}", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    SetDword(key, u"v", 1);
    RegCloseKey(key);

    // HKEY_CLASSES_ROOT is the Classes key of the machine hive.
    HKEY machine = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32", 0, KEY_READ,
                            &machine),
              ERROR_SUCCESS);
    RegCloseKey(machine);

    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{X}"), ERROR_ACCESS_DENIED);  // has a sub key
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{X}"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // Deleting the tree takes {X} and what lies below it, but leaves the parent.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &gone), ERROR_SUCCESS);
    RegCloseKey(gone);
}

TEST_F(RegistryTest, ChangeWaitEndsOnAValueWriteInASubKeyAndOnClose) {
    HKEY watched = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched");
    HKEY child = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched\\Child");
    std::atomic<bool> waiting{false};
    // If an ASSERT left the test early, this future's destructor would still block until the wait
    // ended.
    auto result = std::async(std::launch::async, [&] {
        waiting = true;
        // TRUE extends the watch to sub keys, which is needed because the writes go to Child. With
        // no event and FALSE, the call blocks its thread.
        return RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    });
    while (!waiting) std::this_thread::yield();
    // The wait may start after this write; repeat writes until it ends.
    DWORD n = 0;
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) SetDword(child, u"v", ++n);
    EXPECT_EQ(result.get(), ERROR_SUCCESS);

    // Closing the key ends a wait on it. A close that comes before the wait
    // has looked the handle up refuses it as closed instead: then again, with
    // more time before the close.
    LSTATUS ended = ERROR_INVALID_HANDLE;
    // Each try needs a new handle, since the last one was closed. The pause grows from 10 to 200
    // ms, and the loop stops at the first status other than ERROR_INVALID_HANDLE.
    for (int attempt = 1; attempt <= 20 && ended == ERROR_INVALID_HANDLE; ++attempt) {
        HKEY other = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched", 0, KEY_NOTIFY, &other), ERROR_SUCCESS);
        auto closed = std::async(std::launch::async, [&] {
            // Watches only for name changes, and none happen here, so nothing but the close can
            // end this wait successfully.
            return RegNotifyChangeKeyValue(other, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, FALSE);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
        RegCloseKey(other);
        // Joins the worker before `other`, which it captured by reference, goes out of scope.
        ended = closed.get();
        EXPECT_TRUE(ended == ERROR_SUCCESS || ended == ERROR_INVALID_HANDLE) << ended;
    }
    EXPECT_EQ(ended, ERROR_SUCCESS) << "no wait was ended by the close";
    EXPECT_EQ(RegNotifyChangeKeyValue(watched, FALSE, 0, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    RegCloseKey(child);
    RegCloseKey(watched);
}

TEST_F(RegistryTest, AsynchronousNotificationSignalsOncePerRegistrationAndOnClose) {
    // The writer has its own handle on the same key, so changes must reach across handles and
    // writing stays possible after `watched` is closed.
    HKEY writer = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched\\FxProperties");
    HKEY watched = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched\\FxProperties", 0, KEY_READ, &watched),
              ERROR_SUCCESS);
    // Auto-reset and initially unset: a successful wait consumes the signal, so a later timeout
    // proves that no new one came.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);  // nothing changed yet

    SetDword(writer, u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4", 1);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    // One shot: a second write before registering again signals nothing.
    SetDword(writer, u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4", 0);
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);

    ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    SetText(writer, u"other", u"x");
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    // Closing the key signals a pending registration; the closed handle is refused.
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // Shows the event is unset before the close, so the next signal can only come from closing the
    // key.
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    EXPECT_EQ(RegCloseKey(watched), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(watched), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    RegCloseKey(writer);
}

}  // namespace
