/*
 * Loads a real shared library through the Windows-shaped calls, checks the error each refused path
 * leaves behind, and then checks which file paths IsTrustedLibraryPath accepts. KIV_TEST_LIBRARY
 * must expand to an absolute path, because relative ones are refused, and the library there must
 * export KivPlatformTestValue. The last test builds its own tree under a temporary system root and
 * needs the superuser.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

std::u16string Wide(const std::string& s) { return Kiv::Platform::Utf8ToUtf16(s); }

TEST(DynamicLibrary, LoadsResolvesAndFrees) {
    // The string made by Wide lives until the end of this statement, so the pointer stays valid
    // for the whole call.
    HMODULE module = LoadLibraryW(Wide(KIV_TEST_LIBRARY).c_str());
    ASSERT_NE(module, nullptr) << Kiv::Platform::LastLoadErrorText();
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(module, "KivPlatformTestValue"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    // GetLastError is read straight after the failed lookup, before another call can replace the
    // code.
    EXPECT_EQ(GetProcAddress(module, "NoSuchSymbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(DynamicLibrary, RefusesWhatItShouldNotLoad) {
    Kiv::Testing::TempDirectory dir;
    const auto garbage = dir.Path() / "garbage.so";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // load is tried.
    std::ofstream(garbage) << "not an ELF file";
    // This library does exist, so ERROR_INVALID_PARAMETER for its bare name shows that the form of
    // the path is refused, not a missing file.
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

TEST(DynamicLibrary, TrustsOnlyLibrariesThatOnlyTheSystemCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of the system account need the superuser to make";
    Kiv::Testing::TempSystemRoot root;
    namespace fs = std::filesystem;
    const fs::path folder = root.Path() / "Windows" / "System32" / "Drivers";
    // The mode is set explicitly because the umask would otherwise decide it. The content is no
    // real library, as only the path is judged here.
    const auto make = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "library";
        fs::permissions(file, fs::perms(0755));
        return file;
    };
    const fs::path good = make(folder / "good.so");
    const fs::path writableFile = make(folder / "writable.so");
    fs::permissions(writableFile, fs::perms(0775));
    const fs::path inOpenFolder = make(folder / "open" / "x.so");
    // The file inside keeps mode 0755, so only its folder can cause the refusal.
    fs::permissions(inOpenFolder.parent_path(), fs::perms(0777));
    const fs::path linked = folder / "link.so";
    // The link leads to the accepted file, which leaves the link itself as the only reason to
    // refuse.
    fs::create_symlink(good, linked);
    Kiv::Testing::TempDirectory outside;
    const fs::path elsewhere = make(outside.Path() / "x.so");
    const fs::path foreign = make(folder / "foreign.so");
    // Only the owner changes; the group stays 0 and the mode 0755.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 0), 0);

    struct Case {
        const char* name;
        fs::path path;
        bool trusted;
    } cases[] = {
        {"system file in system folders", good, true},
        {"group-writable file", writableFile, false},
        {"folder anyone may write to", inOpenFolder, false},
        {"symbolic link", linked, false},
        {"outside the system root", elsewhere, false},
        {"another owner", foreign, false},
        {"relative path", "Windows/System32/Drivers/good.so", false},
        {"missing file", folder / "missing.so", false},
        {"a way out of the root", folder / ".." / ".." / ".." / ".." / elsewhere.relative_path(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Kiv::Platform::IsTrustedLibraryPath(c.path), c.trusted) << c.name;
}

}  // namespace
