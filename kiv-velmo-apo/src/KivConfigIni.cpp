#include "KivConfigIni.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

// 8-bit text only, taken byte for byte.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

namespace {

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Decimal with leading blanks and a sign, stopping at the first non-digit;
// false when no digit starts it or the value leaves the 32-bit range.
bool ParseDecimal32(const char* text, std::int32_t& value) {
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

// The text without a leading byte-order mark and with every section header
// line that lacks its closing bracket blanked: such a line is skipped, and
// the lines after it stay in the section they are in.
std::string WithoutBrokenHeaders(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string out(text);
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find_first_of("\r\n", start);
        if (end == std::string::npos) end = out.size();
        std::size_t first = out.find_first_not_of(" \t", start);
        if (first < end && out[first] == '[' && out.find(']', first) >= end)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> FindConfigIniFile(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code error;
        std::vector<std::filesystem::path> taken;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const auto dot = name.rfind('.');
            if (dot != std::string::npos && name.compare(dot, std::string::npos, ".ini") == 0) taken.push_back(it->path());
        }
        // A folder that cannot be listed to the end gives no file rather than a guess.
        if (error || taken.empty()) return std::nullopt;
        return *std::min_element(taken.begin(), taken.end());
    } catch (...) {
        return std::nullopt;
    }
}

ApoConfigIni ReadConfigIni(const std::filesystem::path& file) noexcept {
    try {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (error || size > kConfigIniMaxBytes) return {};
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        std::string text(static_cast<std::size_t>(size), '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
        return ParseConfigIni(text);
    } catch (...) {
        return {};
    }
}

ApoConfigIni ParseConfigIni(std::string_view text) noexcept {
    try {
        // 8-bit, case-insensitive; one value per key, no multi-line values,
        // quotes kept, no key-only lines.
        CSimpleIniA ini(false, false, false);
        ini.SetQuotes(false);
        ini.SetAllowKeyOnly(false);
        const std::string data = WithoutBrokenHeaders(text);
        if (ini.LoadData(data.data(), data.size()) < 0) return {};
        const char* major = ini.GetValue("Version", "MajorVersion");
        const char* minor = ini.GetValue("Version", "MinorVersion");
        const char* path = ini.GetValue("PlatformConfiguration", "Path");
        if (major == nullptr || minor == nullptr || path == nullptr) return {};
        ApoConfigIni record;
        if (!ParseDecimal32(major, record.majorVersion) || !ParseDecimal32(minor, record.minorVersion)) return {};
        record.path = NormaliseWindowsPath(path);
        record.valid = true;
        return record;
    } catch (...) {
        return {};
    }
}

std::string NormaliseWindowsPath(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    std::string root;
    std::size_t position = 0;
    if (text.size() >= 2 && text[1] == ':' && IsDriveLetter(text[0])) {
        root = text.substr(0, 2);
        position = 2;
    }
    const bool hasRootDirectory = position < text.size() && text[position] == '\\';
    if (hasRootDirectory) root += '\\';
    std::vector<std::string> elements;
    while (position < text.size()) {
        while (position < text.size() && text[position] == '\\') ++position;
        const std::size_t next = std::min(text.find('\\', position), text.size());
        if (next == position) break;
        std::string element = text.substr(position, next - position);
        position = next;
        if (element == ".") continue;
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
                continue;
            }
            if (hasRootDirectory) continue;  // nothing lies above the root
        }
        elements.push_back(std::move(element));
    }
    std::string normal = root;
    // A relative path whose first element reads like a drive ("q:x") keeps
    // its leading ".\", or it would turn into a path on that drive.
    if (root.empty() && !elements.empty() && elements.front().size() >= 2 && elements.front()[1] == ':' &&
        IsDriveLetter(elements.front()[0]))
        normal = ".\\";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) normal += '\\';
        normal += elements[i];
    }
    return normal;
}

std::optional<std::string> ResolveConfiguredPath(std::string_view configFolder, std::string_view path) {
    const std::string normal = NormaliseWindowsPath(path);
    const bool hasDrive = normal.size() >= 2 && normal[1] == ':' && IsDriveLetter(normal[0]);
    if (hasDrive) {
        if (normal.size() < 3 || normal[2] != '\\') return std::nullopt;  // drive-relative
        return normal;
    }
    if (normal.empty() || normal.front() == '\\') return std::nullopt;  // the current drive's root
    if (normal == ".." || normal.rfind("..\\", 0) == 0) return std::nullopt;  // leaves the folder
    std::string resolved(configFolder);
    if (!resolved.empty() && resolved.back() != '\\' && resolved.back() != '/') resolved += '\\';
    return resolved + normal;
}
