// Replacing a whole file so that a crash or power loss leaves either the old
// or the new contents, never a mix or a truncated file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace Kiv::Platform {

// [any thread] Removes the stale temporary files of `path` first
// (RemoveStaleTemporaries), then writes `bytes` to a temporary file of its own
// beside `path`, locked while it exists, flushes it to disk, renames it over
// `path` and flushes the folder. The file keeps the permission bits of the
// file it replaces (0644 for a new one). False on any failure, with `problem`
// saying which step failed. A failure before the rename leaves `path`
// unchanged and removes the temporary file; after it, only the folder flush
// failed and `path` may hold either version.
bool ReplaceFileDurably(const std::filesystem::path& path, const void* bytes, std::size_t size,
                        std::string& problem);

// [any thread] Removes the temporary files of `path` that a writer killed
// during ReplaceFileDurably left beside it: only names of the exact form
// ".<name>.tmp-<pid>-<n>" of this one file, only regular files that no
// process holds locked, and only where the pid is not a live process other
// than this one (a writer that predates the lock). A temporary of a live
// writer is never touched, whatever process or pid namespace it runs in.
// Returns how many were removed; a file it cannot look at stays.
std::size_t RemoveStaleTemporaries(const std::filesystem::path& path) noexcept;

}  // namespace Kiv::Platform
