/*
 * Checks that a registry write reports an error when its storage cannot be changed. The fixture
 * makes a key through the API; each test then goes beneath the API, swaps a file for a folder or
 * the reverse, and writes again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/platform/Registry.h"
#include "kiv/testing/TempDirectory.h"

namespace {

namespace fs = std::filesystem;

// Root can write anywhere, so the write is made to fail by putting a file or
// a folder where the stand-in needs the other kind.
class RegistryWriteFailure : public ::testing::Test {
protected:
    Kiv::Testing::TempSystemRoot m_root;
    // Opened in SetUp and closed in TearDown, both while m_root still exists.
    HKEY m_key = nullptr;

    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kiv\\WriteFails", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override { RegCloseKey(m_key); }

    // Repeats the storage layout by hand: one folder per key component, then ".values". A change
    // to that layout must be made here too.
    fs::path ValuesFolder() const {
        return m_root.Path() / "Registry" / "HKLM" / "SOFTWARE" / "Kiv" / "WriteFails" / ".values";
    }

    static LSTATUS WriteDword(HKEY key, const char16_t* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    static LSTATUS ReadDword(HKEY key, const char16_t* name, DWORD& value) {
        DWORD size = sizeof(value);
        return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    }
};

TEST_F(RegistryWriteFailure, ValueFolderThatIsAFileFailsEveryWrite) {
    fs::remove_all(ValuesFolder());
    std::ofstream(ValuesFolder()) << "not a folder";
    // An ofstream that fails to open raises no error, so the obstacle is checked before it is
    // relied on.
    ASSERT_TRUE(fs::is_regular_file(ValuesFolder()));

    EXPECT_NE(WriteDword(m_key, u"Number", 7), ERROR_SUCCESS);
    const std::u16string text = u"text";
    EXPECT_NE(RegSetValueExW(m_key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    DWORD value = 0;
    // A refused write must not leave its value readable, for instance from memory.
    EXPECT_NE(ReadDword(m_key, u"Number", value), ERROR_SUCCESS);
}

TEST_F(RegistryWriteFailure, ValueFileThatCannotBeReplacedFailsTheWrite) {
    ASSERT_EQ(WriteDword(m_key, u"Number", 7), ERROR_SUCCESS);
    // A non-empty folder in the value file's place: the rename over it fails.
    const fs::path file = ValuesFolder() / "Number";
    // Confirms that the value lives in a file of its own name; otherwise the obstacle would block
    // nothing.
    ASSERT_TRUE(fs::is_regular_file(file));
    fs::remove(file);
    fs::create_directory(file);
    std::ofstream(file / "blocker") << "x";

    EXPECT_NE(WriteDword(m_key, u"Number", 8), ERROR_SUCCESS);
}

}  // namespace
