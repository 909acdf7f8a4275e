// libFuzzer entry: one input is the service's configuration INI file
// ("<base>/Config/kiv-common*.ini"), read as the fixed-folder start-up reads it.
#include "kiv/corvel-service/ServiceConfiguration.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

std::filesystem::path g_folder;

void RemoveFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_folder.parent_path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-ini-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_folder = std::filesystem::path(pattern) / "Config";
    std::filesystem::create_directory(g_folder);
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream file(g_folder / "kiv-common.ini", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) std::abort();
    }
    try {
        const KivConfigParser parser(g_folder, "kiv-common");
        const auto path = parser.Get("ProductConfiguration", "Path");
        // A value is one line: the reader takes single lines only.
        if (path && path->find('\n') != std::string::npos) std::abort();
        (void)parser.Get("", "");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
