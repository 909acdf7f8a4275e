// Replacing a whole file so that a crash or power loss leaves either the old
// or the new contents, never a mix or a truncated file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace Kiv::Platform {

// [any thread] Writes `bytes` to a temporary file beside `path`, flushes it to
// disk, renames it over `path` and flushes the folder. The file keeps the
// permission bits of the file it replaces (0644 for a new one). False on any
// failure, with `problem` saying which step failed. A failure before the rename
// leaves `path` unchanged and removes the temporary file; after it, only the
// folder flush failed and `path` may hold either version.
bool ReplaceFileDurably(const std::filesystem::path& path, const void* bytes, std::size_t size,
                        std::string& problem);

}  // namespace Kiv::Platform
