/*
 * Checks the plugin folder scan against real files in temporary directories: which names count as
 * libraries, how recursion widens the result, and how missing, non-directory and relative folders
 * are answered. The scan returns UTF-16 paths, which Names turns into sorted names relative to the
 * folder, so expectations do not depend on directory iteration order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using Kiv::PluginCore::AppUtils::ScanPluginFolder;
using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

// The relative step works on path text alone and does not touch the disk, so `root` must be
// spelled as in the scanned paths: /t/sub/g.so under /t gives sub/g.so.
std::vector<std::string> Names(const std::vector<std::u16string>& paths, const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(std::filesystem::path(Utf16ToUtf8(p)).lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ScanPluginFolder, KeepsExactlyLowerCaseLibraryExtension) {
    Kiv::Testing::TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "sub" / "deeper");
    // Near misses of the one accepted form: other letter cases, a version suffix (the extension of
    // d.so.1 is .1) and another platform's library extension.
    for (const char* name : {"a.so", "B.SO", "c.So", "d.so.1", "e.dll", "f.txt", "sub/g.so", "sub/deeper/h.so"})
        std::ofstream(dir.Path() / name) << "x";

    const auto flat = ScanPluginFolder(Utf8ToUtf16(dir.Path().string()), false);
    EXPECT_EQ(Names(flat, dir.Path()), (std::vector<std::string>{"a.so"}));
    for (const auto& p : flat) EXPECT_EQ(p.front(), u'/') << "paths are absolute";

    const auto deep = ScanPluginFolder(Utf8ToUtf16(dir.Path().string()), true);
    EXPECT_EQ(Names(deep, dir.Path()), (std::vector<std::string>{"a.so", "sub/deeper/h.so", "sub/g.so"}));
}

TEST(ScanPluginFolder, MissingFolderIsEmptyAndOtherErrorsThrow) {
    Kiv::Testing::TempDirectory dir;
    std::ofstream(dir.Path() / "file") << "x";
    EXPECT_TRUE(ScanPluginFolder(Utf8ToUtf16((dir.Path() / "missing").string()), true).empty());
    // A path below a regular file cannot exist, so it counts as missing and not as an error.
    EXPECT_TRUE(ScanPluginFolder(Utf8ToUtf16((dir.Path() / "file" / "below").string()), true).empty());
    // Backslashes are separators.
    std::filesystem::create_directories(dir.Path() / "x" / "y");
    std::ofstream(dir.Path() / "x" / "y" / "p.so") << "x";
    EXPECT_EQ(ScanPluginFolder(Utf8ToUtf16(dir.Path().string() + "\\x\\y"), false).size(), 1u);
    // A regular file is not a folder to iterate.
    EXPECT_THROW(ScanPluginFolder(Utf8ToUtf16((dir.Path() / "file").string()), false),
                 std::filesystem::filesystem_error);
}

// A relative folder is refused, even where the current directory holds one of that name.
TEST(ScanPluginFolder, RelativeFolderIsRefused) {
    Kiv::Testing::TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "plugins");
    std::ofstream(dir.Path() / "plugins" / "p.so") << "x";
    const std::filesystem::path before = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is restored below; the loop uses
    // EXPECT, which lets the test reach that line after a failure.
    std::filesystem::current_path(dir.Path());
    for (const char16_t* folder : {u"plugins", u"./plugins", u"plugins\\", u"", u"."}) {
        EXPECT_THROW(ScanPluginFolder(folder, true), std::filesystem::filesystem_error) << Utf16ToUtf8(folder);
    }
    std::filesystem::current_path(before);
    // The same folder by its absolute path yields its library, so the refusals above come from the
    // relative spelling alone.
    EXPECT_EQ(ScanPluginFolder(Utf8ToUtf16((dir.Path() / "plugins").string()), true).size(), 1u);
}

}  // namespace
