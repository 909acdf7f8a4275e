/*
 * Pins down how the service obtains its arguments: ParseCommandLine reads them from an argv array,
 * while LoadFixedFolderArguments finds them in a known folder tree below a base folder. The tests
 * are mostly tables whose rows hold an input and the expected error text, and ErrorOf turns an
 * exception into that text so that success and failure share one table. FixedLayout writes a
 * complete valid tree to disk, and the fault cases spoil one thing in it before loading. The
 * remaining tests cover the INI parser, the search for its file and the port number parser.
 */
#include "kiv/corvel-service/ServiceConfiguration.h"
#include "kiv/corvel-service/ServiceEntry.h"

#include "LogCapture.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using Kiv::Platform::Utf16ToUtf8;

namespace {

using Kiv::Testing::ReadFile;
using Kiv::Testing::WriteFile;

// The message of the std::runtime_error that `call` throws, or "" when it returns.
template <class Call>
std::string ErrorOf(Call&& call)
{
    // Only std::runtime_error and its subclasses are turned into text. An exception of another
    // type, such as std::out_of_range, escapes and fails the calling test.
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A complete fixed-folder layout below a fresh base folder.
struct FixedLayout {
    FixedLayout()
    {
        base = dir.Path() / "Hub";
        product = base / "Product" / "ProductConfiguration.xml";
        // None of these parent folders has been made yet, so the set-up relies on WriteFile to
        // create them.
        WriteFile(product, "<product/>");
        // The INI file names the product file by its full path, so `product` has to be set before
        // this line.
        WriteFile(base / "Config" / "kiv-common.ini", "[ProductConfiguration]\nPath = \"" + product.string() + "\"\n");
        WriteFile(base / "TuningPackage" / "TuningPackage.xml", "<tuning/>");
        WriteFile(base / "DefaultSettings" / "defaults.bin", "DEFAULTS");
        // A second file beside defaults.bin shows that the loader picks the default settings by
        // extension and doesn't count other files.
        WriteFile(base / "DefaultSettings" / "readme.txt", "not settings");
        for (const char* folder : {"UserSettingsPlugin", "translators", "sdks"}) fs::create_directories(base / folder);
    }
    Kiv::Testing::TempDirectory dir;
    fs::path base;
    fs::path product;
};

}  // namespace

TEST(ServiceConfiguration, CommandLines)
{
    // 259 characters is the longest accepted path; 260 is the first length rejected.
    const std::u16string longPath(259, u'p');
    const std::u16string tooLong(260, u'p');
    struct Case {
        const char* name;
        std::vector<std::u16string> argv;
        std::string error;
        bool install;
        std::string product;
        std::string current;
        std::optional<std::string> defaults;
    };
    // Element 0 is the program name, so six paths make seven elements. The trailing "x" after
    // seven paths is ignored. The word "install" is matched in exact case: "Install" becomes the
    // product path and shifts the rest by one, which makes "u" the current settings and "c" the
    // defaults.
    const std::vector<Case> cases = {
        {"six paths", {u"hub", u"p", u"t", u"s", u"tr", u"u", u"c"}, "", false, "p", "c", std::nullopt},
        {"seven paths", {u"hub", u"p", u"t", u"s", u"tr", u"u", u"c", u"d", u"x"}, "", false, "p", "c", "d"},
        {"install", {u"hub", u"install", u"p", u"t", u"s", u"tr", u"u", u"c"}, "", true, "p", "c", std::nullopt},
        {"Install is a path", {u"hub", u"Install", u"p", u"t", u"s", u"tr", u"u", u"c"}, "", false, "Install", "u", "c"},
        {"five paths", {u"hub", u"p", u"t", u"s", u"tr", u"u"}, "Insufficient arguments provided.", false, "", "", {}},
        {"install, six", {u"hub", u"install", u"p", u"t", u"s", u"tr", u"u"}, "Insufficient arguments provided.",
         false, "", "", {}},
        {"empty path", {u"hub", u"p", u"", u"s", u"tr", u"u", u"c"}, "Argument size is 0", false, "", "", {}},
        {"259 characters", {u"hub", longPath, u"t", u"s", u"tr", u"u", u"c"}, "", false, std::string(259, 'p'), "c",
         std::nullopt},
        {"260 characters", {u"hub", u"p", u"t", u"s", u"tr", u"u", tooLong},
         "Argument exceeds maximum allowed length for paths: 260", false, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers borrow from the row's strings, which outlive the call. No null pointer ends
        // the array, so the parser has to go by the count.
        std::vector<const char16_t*> argv;
        for (const auto& argument : c.argv) argv.push_back(argument.c_str());
        ServiceArguments arguments;
        EXPECT_EQ(ErrorOf([&] { arguments = ParseCommandLine(static_cast<int>(argv.size()), argv.data()); }), c.error);
        // After a throw `arguments` still holds its initial values, so there is nothing to
        // compare.
        if (!c.error.empty()) continue;
        EXPECT_EQ(arguments.install, c.install);
        EXPECT_EQ(Utf16ToUtf8(arguments.productConfigurationPath), c.product);
        EXPECT_EQ(Utf16ToUtf8(arguments.currentSettingsPath), c.current);
        EXPECT_EQ(arguments.defaultSettingsPath.has_value(), c.defaults.has_value());
        if (c.defaults) {
            EXPECT_EQ(Utf16ToUtf8(*arguments.defaultSettingsPath), *c.defaults);
        }
        // Whatever the parser accepts must also pass the separate validation.
        EXPECT_TRUE(ValidateServiceArguments(arguments));
    }
}

TEST(ServiceConfiguration, ArgumentsAreLoggedQuotedAndValidated)
{
    ServiceArguments arguments;
    arguments.productConfigurationPath = u"C:\\a \"b\".xml";
    arguments.tuningPackagePath = u"t";
    arguments.sdkFolderPath = u"s";
    arguments.translatorsFolderPath = u"tr";
    arguments.userSettingsFolderPath = u"u";
    arguments.currentSettingsPath = u"c";
    // Backslashes and quotes inside a value are escaped with a backslash, so C:\a "b".xml is
    // logged as "C:\\a \"b\".xml". With no default settings path its line is left out altogether.
    EXPECT_EQ(FormatServiceArguments(arguments),
              "Install: 0\nProduct configuration path: \"C:\\\\a \\\"b\\\".xml\"\nTuning package path: \"t\"\n"
              "SDK folder path: \"s\"\nTranslators folder path: \"tr\"\nUser settings folder path: \"u\"\n"
              "Current settings path: \"c\"\n");
    arguments.defaultSettingsPath = u"d";
    EXPECT_NE(FormatServiceArguments(arguments).find("Default settings Path: \"d\"\n"), std::string::npos);
    EXPECT_TRUE(ValidateServiceArguments(arguments));
    // A path that is present but empty is invalid, while an absent one is fine, as the check above
    // shows.
    arguments.defaultSettingsPath = u"";
    EXPECT_FALSE(ValidateServiceArguments(arguments));
    // Removing the empty path first leaves the cleared SDK folder as the only reason for the next
    // failure.
    arguments.defaultSettingsPath.reset();
    arguments.sdkFolderPath.clear();
    EXPECT_FALSE(ValidateServiceArguments(arguments));
}

TEST(ServiceConfiguration, TheFixedLayoutCreatesTheCurrentSettingsFile)
{
    FixedLayout layout;
    LogCapture log;
    const ServiceArguments arguments = LoadFixedFolderArguments(layout.base);
    const fs::path current = layout.base / "CurrentSettings" / "CurrentSettings.bin";
    EXPECT_FALSE(arguments.install);
    EXPECT_EQ(fs::path(arguments.productConfigurationPath), layout.product);
    EXPECT_EQ(fs::path(arguments.tuningPackagePath), layout.base / "TuningPackage" / "TuningPackage.xml");
    EXPECT_EQ(fs::path(arguments.sdkFolderPath), layout.base / "sdks");
    EXPECT_EQ(fs::path(arguments.translatorsFolderPath), layout.base / "translators");
    EXPECT_EQ(fs::path(arguments.userSettingsFolderPath), layout.base / "UserSettingsPlugin");
    EXPECT_EQ(fs::path(arguments.currentSettingsPath), current);
    ASSERT_TRUE(arguments.defaultSettingsPath);
    EXPECT_EQ(fs::path(*arguments.defaultSettingsPath), layout.base / "DefaultSettings" / "defaults.bin");
    // The layout has no CurrentSettings folder, so loading had to create both it and the file,
    // with the contents of defaults.bin.
    EXPECT_EQ(ReadFile(current), "DEFAULTS");
    EXPECT_TRUE(log.Contains("info: Can't find " + current.string() + " please rerun the installer"));
    EXPECT_TRUE(log.Contains("info: Using ProductConfiguration path from config INI: " + layout.product.string()));

    // A second start keeps the current file as it is.
    WriteFile(current, "CHANGED");
    LoadFixedFolderArguments(layout.base);
    EXPECT_EQ(ReadFile(current), "CHANGED");
}

TEST(ServiceConfiguration, FixedLayoutFaults)
{
    struct Case {
        const char* name;
        std::function<void(FixedLayout&)> change;
        std::string error;
    };
    // Both too many and too few matching files give the "Incorrect number" error. A product path
    // that is in the INI file but doesn't exist on disk gives the same message as one that can't
    // be looked up.
    const std::vector<Case> cases = {
        {"single-quoted path",
         [](FixedLayout& l) {
             // Single quotes around the value are stripped just like the double quotes of the
             // standard layout.
             WriteFile(l.base / "Config" / "kiv-common.ini", "[ProductConfiguration]\nPath='" + l.product.string() + "'\n");
         },
         ""},
        {"lower-case section",
         [](FixedLayout& l) {
             WriteFile(l.base / "Config" / "kiv-common.ini", "[productconfiguration]\nPath=" + l.product.string() + "\n");
         },
         "Can't load product config from INI file or INI file doesn't exist."},
        {"missing product file",
         [](FixedLayout& l) { fs::remove(l.product); },
         "Can't load product config from INI file or INI file doesn't exist."},
        {"upper-case INI name",
         [](FixedLayout& l) { fs::rename(l.base / "Config" / "kiv-common.ini", l.base / "Config" / "KIV-COMMON.INI"); },
         "KivConfigParser: No matching config file found in "},
        {"two tuning packages",
         [](FixedLayout& l) { WriteFile(l.base / "TuningPackage" / "second.xml", "<tuning/>"); },
         "Incorrect number of files found."},
        {"no .bin default",
         [](FixedLayout& l) {
             // The extension is compared in exact case, so after the rename no default settings
             // file counts.
             fs::rename(l.base / "DefaultSettings" / "defaults.bin", l.base / "DefaultSettings" / "defaults.BIN");
         },
         "Incorrect number of files found."},
        {"no translators folder",
         [](FixedLayout& l) { fs::remove(l.base / "translators"); },
         "Can't locate files and folders as needed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedLayout layout;
        // Each row spoils its own new layout, so no fault carries over to the next.
        c.change(layout);
        const std::string error = ErrorOf([&] { LoadFixedFolderArguments(layout.base); });
        // An empty expectation needs its own branch: as a prefix of length 0 it would match any
        // error.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // Only the beginning is compared, because the "No matching config file" message
            // continues after the expected text.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        }
    }
}

TEST(ServiceConfiguration, IniFormat)
{
    Kiv::Testing::TempDirectory dir;
    // The file starts with a UTF-8 byte order mark and uses CRLF line ends; neither may leak into
    // keys or values.
    WriteFile(dir.Path() / "kiv-common-x.ini",
              "\xEF\xBB\xBF; comment\r\n# another\r\ntop = level\r\n[ Section ]\r\nkey=\"quoted value\"\r\n"
              "key = second\r\nbare line\r\nempty=\r\n=novalue\r\n[section]\r\nmerged = yes\r\n");
    KivConfigParser parser(dir.Path(), "kiv-common");
    // Keys before the first section header belong to the section with the empty name.
    EXPECT_EQ(parser.Get("", "top"), "level");
    // The later of two equal keys wins, here over the quoted value.
    EXPECT_EQ(parser.Get("Section", "key"), "second");
    EXPECT_EQ(parser.Get("Section", "merged"), "yes");
    // Section headers merge regardless of case, under the first spelling, but Get compares
    // exactly. "[section]" therefore adds its key to "Section", and asking for "section" finds
    // nothing.
    EXPECT_EQ(parser.Get("section", "merged"), std::nullopt);
    // A key with nothing after the equals sign yields an empty string, distinct from the
    // std::nullopt of a key that isn't there.
    EXPECT_EQ(parser.Get("Section", "empty"), "");
    EXPECT_EQ(parser.Get("Section", "bare line"), std::nullopt);
    // A missing folder, or a file given in place of one, yields an empty path and no exception.
    EXPECT_EQ(ConfigFileLocator(dir.Path() / "missing", "kiv-common"), fs::path());
    EXPECT_EQ(ConfigFileLocator(dir.Path() / "kiv-common-x.ini", "kiv-common"), fs::path());
}

TEST(ServiceConfiguration, OnlyAnIniFileIsTheConfigurationFile)
{
    struct Case {
        const char* name;
        bool found;
    };
    // The name must start with the given prefix and end in ".ini" with a real dot, which
    // "kiv-commonXini" lacks. Text between the two is allowed.
    const Case cases[] = {
        {"kiv-common.ini", true},     {"kiv-common-x.ini", true},  {"kiv-common.txt", false},
        {"kiv-common.ini.bak", false}, {"kiv-commonXini", false},   {"kiv-common", false},
        {"kiv-common.in", false},      {"other.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kiv::Testing::TempDirectory dir;
        WriteFile(dir.Path() / c.name, "[ProductConfiguration]\nPath = x\n");
        EXPECT_EQ(ConfigFileLocator(dir.Path(), "kiv-common"), c.found ? dir.Path() / c.name : fs::path());
    }
}

TEST(ServiceConfiguration, PortNumbersFromTheEnvironment)
{
    // The whole text must be digits giving 1 to 65535. 65536 and 131072 would both become 0 if cut
    // to 16 bits, so the range has to be checked before narrowing. "065535" is refused although
    // its value is in range.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"1", 1},         {"5556", 5556},   {"65535", 65535},       {"065535", std::nullopt},
        {"65536", std::nullopt}, {"0", std::nullopt}, {"131072", std::nullopt}, {"", std::nullopt},
        {"80x", std::nullopt},   {" 80", std::nullopt}, {"+80", std::nullopt},  {"-1", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(ParsePortNumber(text), port) << "\"" << text << "\"";
}
