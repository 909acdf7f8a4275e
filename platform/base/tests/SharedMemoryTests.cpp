/*
 * Exercises named sections and named mutexes inside one process, with separate handles playing
 * producer and consumer, and extra threads where mutex ownership matters. A temporary system root
 * comes first in each test, so no object of the same name is left from elsewhere. Opening fails
 * until something has created the object.
 */
#include "kiv/platform/SharedMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kiv/platform/SystemRoot.h"
#include "kiv/testing/TempDirectory.h"

namespace {

constexpr WCHAR kSection[] = u"Global\\Kiv_Test_{1A2B}_Level";

TEST(SharedMemorySections, AProducersBytesReachAReadOnlyReaderThatCannotWrite) {
    Kiv::Testing::TempSystemRoot root;
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kSection), nullptr) << "opening never creates";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The 12 bytes hold three floats. ERROR_SUCCESS afterwards marks a new section, as opposed to
    // one that already existed.
    HANDLE produced = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12, kSection);
    ASSERT_NE(produced, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* out = static_cast<float*>(MapViewOfFile(produced, FILE_MAP_ALL_ACCESS, 0, 0, 12));
    ASSERT_NE(out, nullptr);

    HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, kSection);
    ASSERT_NE(reader, nullptr);
    // A view cannot ask for more access than its handle was opened with.
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_ALL_ACCESS, 0, 0, 12), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const auto* in = static_cast<const float*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 12));
    ASSERT_NE(in, nullptr);
    // Both views show the same memory, so the value arrives without a further call. -63.5 is exact
    // in binary, which makes the equality test reliable.
    out[1] = -63.5f;
    EXPECT_EQ(in[1], -63.5f);
    // 16 bytes would still fit in one memory page, so the limit has to come from the section's
    // size of 12.
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 16), nullptr) << "beyond the section";

    // An existing name still yields a handle, which is closed below; only GetLastError tells the
    // two outcomes apart.
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12, kSection);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(UnmapViewOfFile(in));
    EXPECT_FALSE(UnmapViewOfFile(in));
    EXPECT_TRUE(UnmapViewOfFile(out));
    for (HANDLE h : {produced, reader, again}) EXPECT_TRUE(CloseHandle(h));
}

TEST(SharedMemorySections, TheOwnerTellsTheSystemAccountFromAnyOtherUser) {
    Kiv::Testing::TempSystemRoot root;
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 12, kSection);
    ASSERT_NE(section, nullptr);
    const auto ownerIsSystem = [](HANDLE h) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                  &descriptor),
                  ERROR_SUCCESS);
        // The owner points into the descriptor's memory, so it must be examined before LocalFree.
        const bool system = IsWellKnownSid(owner, WinLocalSystemSid) != FALSE;
        LocalFree(descriptor);
        return system;
    };
    // The section belongs to the user running the test, and user 0 counts as the local system
    // account.
    EXPECT_EQ(ownerIsSystem(section), geteuid() == 0);
    if (geteuid() == 0) {
        // The object name becomes a single file name: its backslash is written as %5C and .section
        // is appended.
        const auto file = Kiv::Platform::SystemRoot() / "BaseNamedObjects" / "Global%5CKiv_Test_{1A2B}_Level.section";
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        // Opened by the same name after the change of owner, the section now reports the file's
        // new owner.
        HANDLE squatted = OpenFileMappingW(FILE_MAP_READ, FALSE, kSection);
        EXPECT_FALSE(ownerIsSystem(squatted));
        CloseHandle(squatted);
    }
    CloseHandle(section);
}

TEST(NamedMutexes, ExcludeOtherHandlesAreRecursiveForTheOwnerAndAreNeverCreatedByOpening) {
    Kiv::Testing::TempSystemRoot root;
    constexpr WCHAR kName[] = u"Global\\Kiv_Test_MUTEX";
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // TRUE makes this thread the owner at once, which is the first of two holds.
    HANDLE producer = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(producer, nullptr);
    HANDLE consumer = OpenMutexW(SYNCHRONIZE, FALSE, kName);
    ASSERT_NE(consumer, nullptr);

    EXPECT_EQ(WaitForSingleObject(producer, 0), WAIT_OBJECT_0) << "recursive for its owner";
    std::thread other([&] {
        // The main thread keeps the mutex until the join, so this wait through another handle must
        // run out.
        EXPECT_EQ(WaitForSingleObject(consumer, 20), WAIT_TIMEOUT);
        // Ownership belongs to the thread, not the handle: even the producer's own handle cannot
        // release from here.
        EXPECT_FALSE(ReleaseMutex(producer));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    other.join();
    // One release for the initial ownership and one for the recursive wait.
    EXPECT_TRUE(ReleaseMutex(producer));
    EXPECT_TRUE(ReleaseMutex(producer));
    std::thread taker([&] {
        // This returns only if both releases took effect; with one hold left, the test would hang
        // here.
        EXPECT_EQ(WaitForSingleObject(consumer, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(consumer));
    });
    taker.join();
    CloseHandle(consumer);
    CloseHandle(producer);
}

}  // namespace
