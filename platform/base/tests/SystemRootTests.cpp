/*
 * Checks how Windows paths turn into paths below the system root, which an environment variable
 * can set. The variable belongs to the whole process, so each test holds a TempSystemRoot that
 * puts it back. Changes made in mid-test must show in the next call to SystemRoot.
 */
#include <gtest/gtest.h>

#include "kiv/platform/SystemRoot.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using Kiv::Platform::MapWindowsPath;

TEST(SystemRoot, WindowsPathsMapUnderTheRoot) {
    Kiv::Testing::TempSystemRoot root;
    EXPECT_EQ(Kiv::Platform::SystemRoot(), root.Path());
    EXPECT_EQ(Kiv::Platform::SystemFolder(), root.Path() / "Windows/System32");
    struct Case {
        std::u16string windows;
        std::filesystem::path expected;
    };
    // Drive C in either letter case is the root itself, while another drive becomes a folder named
    // after its letter, so D:\data\x.bin ends in D/data/x.bin. Without a drive the path stays
    // relative and only its separators change.
    const Case cases[] = {
        {u"C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\sdks", root.Path() / "Windows/System32/KIV/PC/Tamsa/bin/sdks"},
        {u"c:\\", root.Path()},
        {u"D:\\data\\x.bin", root.Path() / "D/data/x.bin"},
        {u"Release\\", "Release/"},
    };
    for (const auto& c : cases) EXPECT_EQ(MapWindowsPath(c.windows), c.expected);
}

TEST(SystemRoot, RelativeRootIsMadeAbsolute) {
    Kiv::Testing::TempSystemRoot root;  // restores the variable afterwards
    ::setenv(Kiv::Platform::kSystemRootVariable, "relative/root", 1);
    // A relative value is joined to the current directory.
    EXPECT_EQ(Kiv::Platform::SystemRoot(), std::filesystem::current_path() / "relative/root");
    EXPECT_TRUE(Kiv::Platform::MapWindowsPath(std::u16string_view(u"C:\\Windows")).is_absolute());
}

TEST(SystemRoot, DefaultWithoutVariable) {
    Kiv::Testing::TempSystemRoot root;  // restores the variable afterwards
    ::unsetenv(Kiv::Platform::kSystemRootVariable);
    EXPECT_EQ(Kiv::Platform::SystemRoot(), "/var/lib/kiv/system-root");
}

}  // namespace
