// Plug-in folders assembled from the fixture libraries for one test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/testing/TempDirectory.h"

namespace Kiv::AppUtilsTests {

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(KIV_FIXTURE_DIR) / (name + ".so");
}

class FixtureFolder {
public:
    // Copies fixture `name` to `relative` below the folder.
    FixtureFolder& Add(const std::string& name, const std::string& relative) {
        return AddFile(Fixture(name), relative);
    }
    FixtureFolder& AddFile(const std::filesystem::path& source, const std::string& relative) {
        const auto target = m_dir.Path() / relative;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        return *this;
    }
    const std::filesystem::path& Path() const { return m_dir.Path(); }
    std::u16string Wide() const { return Kiv::Platform::Utf8ToUtf16(m_dir.Path().string()); }

private:
    Kiv::Testing::TempDirectory m_dir;
};

// The files of `folder` that this process maps.
inline std::vector<std::string> MappedFilesBelow(const std::filesystem::path& folder) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> mapped;
    const std::string prefix = folder.string() + "/";
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find(prefix);
        if (at != std::string::npos) mapped.push_back(line.substr(at));
    }
    return mapped;
}

// The display name a fixture definition carries: which library it came from.
inline std::string Tag(Kiv::GenericSdk::IDefinition* definition) {
    if (definition == nullptr) return "(none)";
    Kiv::PluginCore::IString* name = definition->GetDisplayName();
    std::string tag = name != nullptr ? name->GetText() : "(no name)";
    if (name != nullptr) name->Release();
    return tag;
}

}  // namespace Kiv::AppUtilsTests
