#include "kiv/testing/TempDirectory.h"

#include <cstdlib>
#include <stdexcept>

#include "kiv/platform/SystemRoot.h"

namespace Kiv::Testing {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

TempSystemRoot::TempSystemRoot() {
    if (const char* old = std::getenv(Platform::kSystemRootVariable)) m_previous = old;
    ::setenv(Platform::kSystemRootVariable, m_dir.Path().c_str(), 1);
}

TempSystemRoot::~TempSystemRoot() {
    if (m_previous)
        ::setenv(Platform::kSystemRootVariable, m_previous->c_str(), 1);
    else
        ::unsetenv(Platform::kSystemRootVariable);
}

}  // namespace Kiv::Testing
