// A fresh folder under $TMPDIR, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Kiv::Testing {

class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& Path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};

// A fresh system root for the stand-ins: sets KIV_SYSTEM_ROOT for the life of
// the object and restores the previous value afterwards.
class TempSystemRoot {
public:
    TempSystemRoot();
    ~TempSystemRoot();
    TempSystemRoot(const TempSystemRoot&) = delete;
    TempSystemRoot& operator=(const TempSystemRoot&) = delete;

    const std::filesystem::path& Path() const noexcept { return m_dir.Path(); }

private:
    TempDirectory m_dir;
    std::optional<std::string> m_previous;
};

// The bytes of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// Writes `bytes` as the file at `path`, creating its folders.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace Kiv::Testing
