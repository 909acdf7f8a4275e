// The store file: its values in memory, their encoding and atomic replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/PropertyStore.h"

namespace Kiv::Platform::StoreFile {

struct StoredValue {
    PROPERTYKEY key;
    VARTYPE vt;
    std::vector<std::uint8_t> data;
};

// One write of the store: its number (the store's writes counted from 1) and key.
struct Write {
    std::uint64_t number;
    PROPERTYKEY key;
};

struct Contents {
    std::vector<StoredValue> values;  // store order
    // The number of writes the store has had, and the last of them, oldest
    // first: a watcher reports each write in write order from them.
    std::uint64_t writeCount = 0;
    std::vector<Write> recentWrites;

    const StoredValue* Find(const PROPERTYKEY& key) const noexcept;
    // Counts a write of `key`, keeping the last kRecentWrites.
    void RecordWrite(const PROPERTYKEY& key);
};

inline constexpr std::size_t kRecentWrites = 128;

// PROPVARIANT <-> stored form. ToStored fails with E_INVALIDARG for a kind the
// file does not hold; FromStored fails only when out of memory.
HRESULT ToStored(const PROPERTYKEY& key, const PROPVARIANT& value, StoredValue& stored);
HRESULT FromStored(const StoredValue& stored, PROPVARIANT* value) noexcept;

std::vector<std::uint8_t> Encode(const Contents& contents);
// Empty optional with the reason in `problem` when the bytes are not a valid store.
std::optional<Contents> Decode(const std::uint8_t* bytes, std::size_t size, std::string& problem);

// Result of reading the file at `path`.
struct Loaded {
    std::shared_ptr<const Contents> contents;  // empty store when missing or corrupt
    bool corrupt = false;
    std::string problem;
    // Identity of the version read, to tell whether the file was replaced.
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;
    int pin = -1;  // descriptor held open so the inode cannot be reused
};

// Reads the current file. A missing file gives an empty store.
Loaded Load(const std::filesystem::path& path);
// True when `path` still names the version that `loaded` read.
bool StillCurrent(const std::filesystem::path& path, const Loaded& loaded);
void Unpin(Loaded& loaded) noexcept;

// Writes `contents` as the new version of `path`: temporary file in the same
// folder, fsync, rename. Creates the folder when needed.
HRESULT Replace(const std::filesystem::path& path, const Contents& contents, std::string& problem);

}  // namespace Kiv::Platform::StoreFile
