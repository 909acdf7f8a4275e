// Where the hub service's paths come from: the command line it is registered
// with, or the fixed folders beside its executable with their INI file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::size_t kMaximumPathArgumentLength = 260;  // UTF-16 characters, exclusive

struct ServiceArguments {
    bool install = false;
    std::u16string productConfigurationPath;
    std::u16string tuningPackagePath;
    std::u16string sdkFolderPath;
    std::u16string translatorsFolderPath;
    std::u16string userSettingsFolderPath;
    std::u16string currentSettingsPath;
    std::optional<std::u16string> defaultSettingsPath;
};

// [install] product tuning sdks translators user-settings current [default].
// Throws std::runtime_error for too few arguments or an invalid path.
ServiceArguments ParseCommandLine(int argc, const char16_t* const* argv);
// Throws std::runtime_error for an empty argument or one of 260 characters or more.
std::u16string CheckPathArgument(const char16_t* argument);
// One "<field>: <quoted path>\n" line per field.
std::string FormatServiceArguments(const ServiceArguments& arguments);
bool ValidateServiceArguments(const ServiceArguments& arguments);

std::filesystem::path GetExecutableFolder();
// The arguments of the fixed layout below `baseFolder`; creates the current
// settings file from the default one when it is missing. Throws
// std::runtime_error or std::filesystem::filesystem_error.
ServiceArguments LoadFixedFolderArguments(const std::filesystem::path& baseFolder);

std::filesystem::path FindSingleFile(const std::filesystem::path& folder, const std::optional<std::string>& extension);
std::vector<std::filesystem::path> ListFilesWithExtension(const std::filesystem::path& folder,
                                                          const std::optional<std::string>& extension);
bool CheckPath(const std::filesystem::path& path, bool wantFolder);
void EnsureCurrentSettingsFile(const std::filesystem::path& currentSettingsPath,
                               const std::filesystem::path& defaultSettingsPath);

// The first matching INI file ("<baseName>*.ini") directly in the folder, or empty.
std::filesystem::path ConfigFileLocator(const std::filesystem::path& folder, const std::string& baseName);

class IKivConfigParser {
public:
    virtual ~IKivConfigParser() = default;
    // Exact, case-sensitive lookup.
    virtual std::optional<std::string> Get(const std::string& section, const std::string& key) const = 0;
};

class KivConfigParser final : public IKivConfigParser {
public:
    // Throws std::runtime_error when no INI file is found or it cannot be read.
    KivConfigParser(const std::filesystem::path& folder, const std::string& baseName);
    std::optional<std::string> Get(const std::string& section, const std::string& key) const override;
    const std::filesystem::path& Path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
    std::map<std::string, std::map<std::string, std::string>> m_sections;
    bool m_loaded = false;
};
