/*
 * Gives tests a scratch directory that lasts as long as its object, a temporary override of the
 * system root variable, and whole-file reading and writing. The environment belongs to the
 * process, so overlapping overrides must end in reverse order to restore the first value.
 */
#include "kiv/testing/TempDirectory.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kiv/platform/SystemRoot.h"

namespace Kiv::Testing {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

TempSystemRoot::TempSystemRoot() {
    // Saved before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(Platform::kSystemRootVariable)) m_previous = old;
    ::setenv(Platform::kSystemRootVariable, m_dir.Path().c_str(), 1);
}

TempSystemRoot::~TempSystemRoot() {
    if (m_previous)
        ::setenv(Platform::kSystemRootVariable, m_previous->c_str(), 1);
    else
        ::unsetenv(Platform::kSystemRootVariable);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace Kiv::Testing
