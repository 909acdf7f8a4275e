#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

std::u16string Wide(const std::string& s) { return Kiv::Platform::Utf8ToUtf16(s); }

TEST(DynamicLibrary, LoadsResolvesAndFrees) {
    HMODULE module = LoadLibraryW(Wide(KIV_TEST_LIBRARY).c_str());
    ASSERT_NE(module, nullptr) << Kiv::Platform::LastLoadErrorText();
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(module, "KivPlatformTestValue"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(module, "NoSuchSymbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(DynamicLibrary, RefusesWhatItShouldNotLoad) {
    Kiv::Testing::TempDirectory dir;
    const auto garbage = dir.Path() / "garbage.so";
    std::ofstream(garbage) << "not an ELF file";
    const auto bareName = std::filesystem::path(KIV_TEST_LIBRARY).filename().string();
    struct Case {
        const char* name;
        std::u16string path;
        DWORD error;
    };
    const Case cases[] = {
        {"bare name", Wide(bareName), ERROR_INVALID_PARAMETER},
        {"relative path", Wide("./" + bareName), ERROR_INVALID_PARAMETER},
        {"missing file", Wide((dir.Path() / "missing.so").string()), ERROR_MOD_NOT_FOUND},
        {"a folder", Wide(dir.Path().string()), ERROR_MOD_NOT_FOUND},
        {"not a library", Wide(garbage.string()), ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
