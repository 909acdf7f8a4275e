/*
 * Tests the reading of the configuration INI file at three levels: parsing text into an
 * ApoConfigIni record, normalising and resolving the path it names, and finding and reading the
 * file on disk. The parser and path tests work on strings alone, while the last two tests write
 * real files into a temporary folder. Bad input is reported through the record's valid flag or an
 * empty optional, so the tests look at those before they use a result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KivConfigIni.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace ConfigIniTests {

// Binary mode and the explicit length put the bytes on disk exactly as given, without line-end
// translation. The parent folder is created first because opening the stream would not create it.
void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Ends with a newline so that a further section can be appended directly. Alone it is an
// incomplete configuration, as the "no Path" row shows.
constexpr const char* kVersion = "[Version]\nMajorVersion = 1\nMinorVersion = 0\n";

TEST(ConfigIni, ReadsTheDialect) {
    // Numbers are read from their leading digits, so "12abc" gives 12 but "x1" gives nothing
    // usable. 2147483648 is one more than a signed 32-bit integer holds and makes the record
    // invalid instead of wrapping. Section and key names ignore case, and a lone carriage return
    // ends a line just as a newline does.
    const struct {
        const char* what;
        // A string and not a character pointer, because the binary row contains zero bytes; its
        // explicit length of 8 keeps them in the text.
        std::string text;
        bool valid;
        std::int32_t major;
        std::int32_t minor;
        const char* path;
    } cases[] = {
        {"usable", std::string(kVersion) + "[PlatformConfiguration]\nPath = C:\\Configs\\product.xml\n", true, 1, 0,
         "C:\\Configs\\product.xml"},
        {"any letter case", "[version]\nmajorversion=2\nMINORVERSION=3\n[platformconfiguration]\npath=a.xml\n", true, 2,
         3, "a.xml"},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(kVersion) + "[PlatformConfiguration]\nPath = a.xml\n", true,
         1, 0, "a.xml"},
        {"carriage returns", "[Version]\r\nMajorVersion = 1\r\nMinorVersion = 0\r[PlatformConfiguration]\rPath = a.xml\r",
         true, 1, 0, "a.xml"},
        {"trailing digits", "[Version]\nMajorVersion = 12abc\nMinorVersion = -4\n[PlatformConfiguration]\nPath = a.xml",
         true, 12, -4, "a.xml"},
        {"second Path wins", std::string(kVersion) + "[PlatformConfiguration]\nPath = a.xml\nPath = b.xml\n", true, 1,
         0, "b.xml"},
        {"repeated section is one", "[Version]\nMajorVersion = 1\n[PlatformConfiguration]\nPath = a.xml\n[Version]\n"
         "MinorVersion = 7\n", true, 1, 7, "a.xml"},
        {"quotes are kept", std::string(kVersion) + "[PlatformConfiguration]\nPath = \"C:\\Configs\\product.xml\"\n",
         true, 1, 0, "\"C:\\Configs\\product.xml\""},
        {"comment text after = is value", std::string(kVersion) +
         "[PlatformConfiguration]\nPath = C:\\Configs\\product.xml ; main product\n", true, 1, 0,
         "C:\\Configs\\product.xml ; main product"},
        {"comments and stray lines", "; comment\n# other\n[Version] trailing\nMajorVersion = 1\n=orphan\nno equals\n"
         "[broken\nMinorVersion = 0\n[PlatformConfiguration]\nPath = a.xml\n", true, 1, 0, "a.xml"},
        {"slashes and dot elements", std::string(kVersion) + "[PlatformConfiguration]\nPath = C:/Configs/./product.xml\n",
         true, 1, 0, "C:\\Configs\\product.xml"},
        {"leading .. is kept", std::string(kVersion) + "[PlatformConfiguration]\nPath = ..\\x\\..\\a.xml\n", true, 1, 0,
         "..\\a.xml"},
        {"keys before any section are not read",
         "MajorVersion = 1\nMinorVersion = 0\nPath = a.xml\n[Version]\n[PlatformConfiguration]\n", false, 0, 0, ""},
        {"not a number", "[Version]\nMajorVersion = x1\nMinorVersion = 0\n[PlatformConfiguration]\nPath = a.xml\n",
         false, 0, 0, ""},
        {"out of range", "[Version]\nMajorVersion = 2147483648\nMinorVersion = 0\n[PlatformConfiguration]\nPath = a\n",
         false, 0, 0, ""},
        {"empty value", "[Version]\nMajorVersion =\nMinorVersion = 0\n[PlatformConfiguration]\nPath = a.xml\n", false,
         0, 0, ""},
        {"no Path", std::string(kVersion), false, 0, 0, ""},
        {"no Version section", "[PlatformConfiguration]\nPath = a.xml\n", false, 0, 0, ""},
        {"empty file", "", false, 0, 0, ""},
        {"binary", std::string("\0\xff[\0]=\n\0", 8), false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ApoConfigIni record = ParseConfigIni(c.text);
        EXPECT_EQ(record.valid, c.valid);
        // For an invalid record only the flag is checked; the zeros and empty paths in those rows
        // are fillers.
        if (!c.valid) continue;
        EXPECT_EQ(record.majorVersion, c.major);
        EXPECT_EQ(record.minorVersion, c.minor);
        EXPECT_EQ(record.path, c.path);
    }
}

TEST(ConfigIni, NormalisesAndResolvesPaths) {
    // Normalising works on the text: in "sub\..\..\product.xml" the first ".." cancels "sub" and
    // the second has nothing left to cancel, so "..\product.xml" remains. Resolving then refuses
    // it, because it would leave the base folder. After a drive root such as "C:\", surplus ".."
    // elements are dropped instead. Paths that are rooted without a drive, or have a drive without
    // a root, are refused too.
    const struct {
        const char* path;
        const char* normal;
        const char* resolved;  // null: refused
    } cases[] = {
        {"C:/Configs/./product.xml", "C:\\Configs\\product.xml", "C:\\Configs\\product.xml"},
        {"C:\\a\\\\b\\..\\c.xml", "C:\\a\\c.xml", "C:\\a\\c.xml"},
        {"C:\\..\\..\\c.xml", "C:\\c.xml", "C:\\c.xml"},
        {"product.xml", "product.xml", "C:\\Cfg\\product.xml"},
        {"sub/./x/../product.xml", "sub\\product.xml", "C:\\Cfg\\sub\\product.xml"},
        {"..\\product.xml", "..\\product.xml", nullptr},
        {"sub\\..\\..\\product.xml", "..\\product.xml", nullptr},
        {"\\product.xml", "\\product.xml", nullptr},
        {"C:product.xml", "C:product.xml", nullptr},
        // Relative paths whose first element reads like a drive stay relative.
        {"./q:x.xml", ".\\q:x.xml", "C:\\Cfg\\.\\q:x.xml"},
        {"a\\..\\q:x.xml", ".\\q:x.xml", "C:\\Cfg\\.\\q:x.xml"},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(NormaliseWindowsPath(c.path), c.normal);
        // The base ends in a backslash and the expected results hold just one at the joint, so
        // "product.xml" becomes "C:\Cfg\product.xml". A path that already has drive and root
        // ignores the base.
        const auto resolved = ResolveConfiguredPath("C:\\Cfg\\", c.path);
        if (c.resolved == nullptr) {
            EXPECT_FALSE(resolved.has_value());
        } else {
            // Stops the test here on failure, since the next line dereferences the optional.
            ASSERT_TRUE(resolved.has_value());
            EXPECT_EQ(*resolved, c.resolved);
        }
    }
}

TEST(ConfigIni, FindsTheFirstLowerCaseIniFile) {
    Kiv::Testing::TempDirectory dir;
    const auto folder = dir.Path() / "Config";
    EXPECT_FALSE(FindConfigIniFile(folder).has_value());  // missing folder
    // The four files up to the next check must all be passed over: two have the extension in other
    // letter cases, one only contains ".ini" in the middle of its name, and one lies in a
    // subfolder.
    WriteFile(folder / "C.INI", kVersion);
    WriteFile(folder / "d.Ini", kVersion);
    WriteFile(folder / "e.ini.bak", kVersion);
    WriteFile(folder / "sub" / "a.ini", kVersion);  // not descended into
    EXPECT_FALSE(FindConfigIniFile(folder).has_value());
    // Written before a.ini, so the expected a.ini is first by name and not by order of creation.
    WriteFile(folder / "b.ini", kVersion);
    WriteFile(folder / "a.ini", kVersion);
    const auto found = FindConfigIniFile(folder);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, folder / "a.ini");
}

TEST(ConfigIni, ReadsFilesAndRefusesWhatCannotBeRead) {
    Kiv::Testing::TempDirectory dir;
    const auto file = dir.Path() / "kiv.ini";
    WriteFile(file, std::string(kVersion) + "[PlatformConfiguration]\nPath=C:\\p.xml\n");
    const ApoConfigIni record = ReadConfigIni(file);
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.path, "C:\\p.xml");
    EXPECT_FALSE(ReadConfigIni(dir.Path() / "missing.ini").valid);
    // The path exists but is a folder, which must give an invalid record just as a missing file
    // does.
    EXPECT_FALSE(ReadConfigIni(dir.Path()).valid);  // a folder
    // Opening the file for writing discards the valid content from above. The empty file can be
    // read, but it has no sections, so the record is invalid. It is also the zero-length start for
    // the enlargement below.
    WriteFile(file, "");
    EXPECT_FALSE(ReadConfigIni(file).valid);
    // Longer than the limit: refused from its size alone (a sparse file).
    std::filesystem::resize_file(file, kConfigIniMaxBytes + 1);
    EXPECT_FALSE(ReadConfigIni(file).valid);
}

}  // namespace ConfigIniTests
}  // namespace
