/*
 * Produces the ServiceArguments the service runs with, from one of two sources. ParseCommandLine
 * takes the paths from argv and checks each one, while LoadFixedFolderArguments derives them from
 * a fixed layout below a base folder and reads the product configuration path from an INI file
 * through KivConfigParser. Bad input ends in an exception in both, so a returned structure has its
 * six required paths set. ValidateServiceArguments tests that again on the finished structure, and
 * FormatServiceArguments renders it for the log.
 */
#include "kiv/corvel-service/ServiceConfiguration.h"

#include "kiv/platform/Utf16.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // the only translation unit that reads INI files
#include <SimpleIni.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace fs = std::filesystem;
using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

namespace {

// Writes the path as quoted UTF-8 and ends the line. Quotes and backslashes inside get a backslash
// in front, so the closing quote stays recognisable: a"b becomes "a\"b".
void AppendQuoted(std::string& out, const std::u16string& path)
{
    out += '"';
    for (char c : Utf16ToUtf8(path)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\"\n";
}

// Removes one enclosing pair of single quotes, which SetQuotes on the INI reader does not cover.
// 'a b' gives a b and '' gives an empty string. The size check keeps a lone quote, whose front and
// back are the same character, from counting as a pair.
std::string StripSingleQuotes(std::string value)
{
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

// A null argument is treated like an empty one and throws. The limit is exclusive and counted in
// UTF-16 code units, so the longest accepted path has kMaximumPathArgumentLength - 1 of them.
std::u16string CheckPathArgument(const char16_t* argument)
{
    const std::u16string text = argument == nullptr ? std::u16string() : std::u16string(argument);
    if (text.empty()) throw std::runtime_error("Argument size is 0");
    if (text.size() >= kMaximumPathArgumentLength) {
        throw std::runtime_error("Argument exceeds maximum allowed length for paths: " +
                                 std::to_string(kMaximumPathArgumentLength));
    }
    return text;
}

// Reads the paths by position, after an optional leading "install" that shifts them by one. Throws
// if a required path is missing or if CheckPathArgument refuses one.
ServiceArguments ParseCommandLine(int argc, const char16_t* const* argv)
{
    ServiceArguments arguments;
    int first = 1;
    if (argc > 1 && std::u16string_view(argv[1]) == u"install") {
        arguments.install = true;
        first = 2;
    }
    // Six required paths start at argv[first]. Without "install" argc must be at least 7, the
    // program name and six paths; with it first is 2 and argc must be at least 8.
    if (argc < first + 6) throw std::runtime_error("Insufficient arguments provided.");
    arguments.productConfigurationPath = CheckPathArgument(argv[first]);
    arguments.tuningPackagePath = CheckPathArgument(argv[first + 1]);
    arguments.sdkFolderPath = CheckPathArgument(argv[first + 2]);
    arguments.translatorsFolderPath = CheckPathArgument(argv[first + 3]);
    arguments.userSettingsFolderPath = CheckPathArgument(argv[first + 4]);
    arguments.currentSettingsPath = CheckPathArgument(argv[first + 5]);
    // The seventh path is optional: without it defaultSettingsPath stays unset. Arguments after it
    // are ignored.
    if (argc > first + 6) arguments.defaultSettingsPath = CheckPathArgument(argv[first + 6]);
    return arguments;
}

std::string FormatServiceArguments(const ServiceArguments& arguments)
{
    std::string text = std::string("Install: ") + (arguments.install ? "1" : "0") + "\n";
    // The table points into the caller's structure instead of copying the strings; its order is
    // the order of the lines in the text.
    const std::pair<const char*, const std::u16string*> fields[] = {
        {"Product configuration path: ", &arguments.productConfigurationPath},
        {"Tuning package path: ", &arguments.tuningPackagePath},
        {"SDK folder path: ", &arguments.sdkFolderPath},
        {"Translators folder path: ", &arguments.translatorsFolderPath},
        {"User settings folder path: ", &arguments.userSettingsFolderPath},
        {"Current settings path: ", &arguments.currentSettingsPath},
    };
    for (const auto& [label, path] : fields) {
        text += label;
        AppendQuoted(text, *path);
    }
    if (arguments.defaultSettingsPath) {
        text += "Default settings Path: ";
        AppendQuoted(text, *arguments.defaultSettingsPath);
    }
    return text;
}

// An unset default settings path is valid, but one that is set and empty is not. Looks at the
// strings alone; whether the paths exist is not tested here.
bool ValidateServiceArguments(const ServiceArguments& arguments)
{
    return !arguments.productConfigurationPath.empty() && !arguments.tuningPackagePath.empty() &&
           !arguments.sdkFolderPath.empty() && !arguments.translatorsFolderPath.empty() &&
           !arguments.userSettingsFolderPath.empty() && !arguments.currentSettingsPath.empty() &&
           (!arguments.defaultSettingsPath || !arguments.defaultSettingsPath->empty());
}

// Resolves the link that Linux keeps to the running executable, so the result depends neither on
// argv[0] nor on the working directory. Throws if the link cannot be read.
fs::path GetExecutableFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// Returns the first regular file named baseName*.ini directly in the folder, or an empty path if
// there is none. Directory iteration has no defined order, so with several matches the choice is
// not by name.
fs::path ConfigFileLocator(const fs::path& folder, const std::string& baseName)
{
    // With an error_code the queries do not throw; a folder that cannot be queried is handled like
    // a missing one.
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        spdlog::warn("ConfigFileLocator: Config directory does not exist: {}", folder.string());
        return {};
    }
    if (!fs::is_directory(folder, ec)) {
        spdlog::warn("ConfigFileLocator: Path is not a directory: {}", folder.string());
        return {};
    }
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            // The length test keeps prefix and suffix from overlapping and guards the subtraction
            // below. For "kiv-common", 10 characters, a name needs at least 14: "kiv-common.ini"
            // just fits.
            if (name.size() >= baseName.size() + 4 && name.compare(0, baseName.size(), baseName) == 0 &&
                name.compare(name.size() - 4, 4, ".ini") == 0) {
                spdlog::debug("ConfigFileLocator: Found matching file: {}", name);
                return entry.path();
            }
        }
    } catch (const fs::filesystem_error& e) {
        // A failed scan is logged and then ends like a scan without a match, in an empty path.
        spdlog::error("ConfigFileLocator: Error scanning directory {}: {}", folder.string(), e.what());
    }
    return {};
}

// Finds, reads and copies the INI file in one go. Failure throws, so an existing object has its
// values loaded, and Get needs no file access.
KivConfigParser::KivConfigParser(const fs::path& folder, const std::string& baseName)
{
    spdlog::info("KivConfigParser: Searching for {}*.ini files in {}", baseName, folder.string());
    m_path = ConfigFileLocator(folder, baseName);
    if (m_path.empty()) {
        spdlog::error("KivConfigParser: No matching config file found in {}", folder.string());
        throw std::runtime_error("KivConfigParser: No matching config file found in " + folder.string());
    }
    spdlog::info("KivConfigParser: Found config file: {}", m_path.string());

    CSimpleIniA ini(false, false, false);  // 8-bit; single keys, single lines
    ini.SetQuotes(true);
    ini.SetAllowKeyOnly(false);
    // SimpleIni reports errors as negative codes; zero and positive codes are successes.
    if (ini.LoadFile(m_path.c_str()) < 0) {
        spdlog::error("KivConfigParser: Failed to open file: {}", m_path.string());
        throw std::runtime_error("KivConfigParser: Failed to parse INI file: " + m_path.string());
    }
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& section : sections) {
        spdlog::debug("KivConfigParser: Reading section [{}]", section.pItem);
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(section.pItem, keys);
        for (const auto& key : keys) {
            const char* raw = ini.GetValue(section.pItem, key.pItem, nullptr);
            if (raw == nullptr) continue;
            const std::string value = StripSingleQuotes(raw);
            spdlog::debug("KivConfigParser: Parsed [{}] key='{}', value='{}'", section.pItem, key.pItem, value);
            // Values are copied into m_sections because the strings handed out by ini end with it
            // at the end of the constructor. A section without keys gets no entry here, though it
            // counts in the total logged below.
            m_sections[section.pItem][key.pItem] = value;
        }
    }
    m_loaded = true;
    spdlog::info("KivConfigParser: Loaded {} sections from config file", sections.size());
}

// A missing section and a missing key both give nullopt, while a key with an empty value gives an
// empty string.
std::optional<std::string> KivConfigParser::Get(const std::string& section, const std::string& key) const
{
    const auto s = m_sections.find(section);
    if (s == m_sections.end()) return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

// Symbolic links are followed, and a path of the wrong kind counts as not found: a folder fails
// when a file is wanted.
bool CheckPath(const fs::path& path, bool wantFolder)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path is an ordinary false. Other errors, such as denied permission, throw, because
    // they do not tell whether the path exists.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("CheckPath", path, ec);
    const bool found = wantFolder ? fs::is_directory(status) : fs::is_regular_file(status);
    if (!found) spdlog::info("Can't find {} please rerun the installer", path.string());
    return found;
}

// Lists regular files directly in the folder, not in subfolders. The extension is compared exactly
// and with its dot, so ".bin" does not match "a.BIN"; nullopt accepts every file. A folder that
// cannot be opened throws.
std::vector<fs::path> ListFilesWithExtension(const fs::path& folder, const std::optional<std::string>& extension)
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (!extension || entry.path().extension().string() == *extension) files.push_back(entry.path());
    }
    return files;
}

// Insists on exactly one match, so that the choice never depends on directory order; none or two
// and more throw.
fs::path FindSingleFile(const fs::path& folder, const std::optional<std::string>& extension)
{
    const std::vector<fs::path> files = ListFilesWithExtension(folder, extension);
    const std::string shown = extension.value_or("");
    if (files.size() == 1) {
        spdlog::info("Found file in path: {} extension: {}  found one file with this extension it is {}",
                     folder.string(), shown, files.front().string());
        return files.front();
    }
    spdlog::info("Incorrect number of files found: path: {} extension: {} files found: {}.", folder.string(), shown,
                 files.size());
    throw std::runtime_error("Incorrect number of files found.");
}

// Leaves an existing settings file untouched and otherwise creates it as a copy of the defaults.
void EnsureCurrentSettingsFile(const fs::path& current, const fs::path& defaultSettings)
{
    if (CheckPath(current, false)) return;
    const fs::path folder = current.parent_path();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        // Makes one level only, so the parent of the settings folder must exist already.
        if (!fs::create_directory(folder, ec) || ec) {
            throw std::runtime_error("Not able to create folder for current settings file !!!");
        }
    }
    // With skip_existing the copy returns false rather than overwrite a file that has appeared
    // since the check above, and that throws too.
    if (!fs::copy_file(defaultSettings, current, fs::copy_options::skip_existing)) {
        throw std::runtime_error("Not able to create current settings file !!!");
    }
}

// The INI file supplies the product configuration path alone; the other paths follow from the
// names of folders and files below base. Anything missing ends in an exception.
ServiceArguments LoadFixedFolderArguments(const fs::path& base)
{
    auto parser = std::make_unique<KivConfigParser>(base / "Config", "kiv-common");
    ServiceArguments arguments;
    spdlog::info("Service base path is: {}", base.string());

    if (const auto value = parser->Get("ProductConfiguration", "Path")) {
        // A path that does not lead to a file is not stored, so the empty check below catches both
        // a missing key and a bad path.
        if (CheckPath(*value, false)) {
            arguments.productConfigurationPath = Utf8ToUtf16(*value);
            spdlog::info("Using ProductConfiguration path from config INI: {}", *value);
        } else {
            spdlog::error("ProductConfiguration path from config INI does not exist: {}", *value);
        }
    } else {
        spdlog::error("Path to config file couldn't be determined");
    }
    if (arguments.productConfigurationPath.empty()) {
        spdlog::error("Can't load product config from INI file or INI file doesn't exist.");
        throw std::runtime_error("Can't load product config from INI file or INI file doesn't exist.");
    }

    const fs::path tuningPackage = FindSingleFile(base / "TuningPackage", std::nullopt);
    const fs::path defaultSettings = FindSingleFile(base / "DefaultSettings", ".bin");
    const fs::path currentSettings = base / "CurrentSettings" / "CurrentSettings.bin";
    // Has to run before the checks below, which require the current settings file to exist.
    EnsureCurrentSettingsFile(currentSettings, defaultSettings);
    const fs::path userSettings = base / "UserSettingsPlugin";
    const fs::path translators = base / "translators";
    const fs::path sdks = base / "sdks";

    // Evaluation stops at the first failure, so the log names the first missing item, not all of
    // them.
    if (!CheckPath(sdks, true) || !CheckPath(translators, true) || !CheckPath(userSettings, true) ||
        !CheckPath(fs::path(arguments.productConfigurationPath), false) || !CheckPath(tuningPackage, false) ||
        !CheckPath(defaultSettings, false) || !CheckPath(currentSettings, false)) {
        throw std::runtime_error("Can't locate files and folders as needed.");
    }

    arguments.tuningPackagePath = tuningPackage.u16string();
    arguments.sdkFolderPath = sdks.u16string();
    arguments.translatorsFolderPath = translators.u16string();
    arguments.userSettingsFolderPath = userSettings.u16string();
    arguments.currentSettingsPath = currentSettings.u16string();
    arguments.defaultSettingsPath = defaultSettings.u16string();
    parser.reset();
    return arguments;
}
