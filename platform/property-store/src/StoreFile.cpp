/*
 * Turns property values into bytes and whole stores into files, and reads both back with every
 * size checked. ToStored and FromStored convert single values; Encode and Decode handle the
 * complete image, with header, values and write record, and must change together. Load reads a
 * file once and keeps its identity and an open descriptor, which StillCurrent later uses to tell
 * whether the path still holds the same version. Replace writes a new version but takes no lock,
 * so callers that read, change and write have to serialise themselves.
 */
#include "StoreFile.h"

#include "kiv/platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace Kiv::Platform::StoreFile {
namespace {

// Eight characters without a terminator, so it is compared and copied by length.
constexpr char kMagic[8] = {'K', 'I', 'V', 'P', 'R', 'O', 'P', 'S'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 32;
// fmtid 16 + pid 4 + vt 2 + zero bytes 2 + data size 4 = 28.
constexpr std::size_t kValueHeaderSize = 28;

// The Put functions shift out the low byte first, so the file does not depend on the machine's
// byte order: 0x1234 is written as 34 12.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutGuid(std::vector<std::uint8_t>& out, const GUID& g) {
    PutU32(out, g.Data1);
    PutU16(out, g.Data2);
    PutU16(out, g.Data3);
    // Data4 is a plain byte array, so it is copied without reordering; the whole GUID takes 4 + 2
    // + 2 + 8 = 16 bytes.
    out.insert(out.end(), g.Data4, g.Data4 + 8);
}
// The Get functions check no bounds: the caller must have made sure the bytes are there. Reading
// by bytes also allows any alignment.
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t GetU32(const std::uint8_t* p) {
    // Widened to unsigned before shifting, because a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t GetU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}
GUID GetGuid(const std::uint8_t* p) {
    GUID g{};
    g.Data1 = GetU32(p);
    g.Data2 = GetU16(p + 4);
    g.Data3 = GetU16(p + 6);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}

std::uint64_t Fnv1a64(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        // XOR comes before the multiplication, which wraps modulo 2^64 by design. Empty input
        // returns the start value, so a store without values still has a nonzero hash.
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Data size a kind must have; 0 for any size, nullopt for a kind not stored.
std::optional<std::size_t> FixedSize(VARTYPE vt) {
    // The kinds listed here have to agree with ToStored and FromStored; a kind missing here makes
    // Decode reject the whole file.
    switch (vt) {
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4: return 4;
        case VT_CLSID: return 16;
        case VT_LPWSTR:
        case VT_VECTOR | VT_UI1:
        case VT_BLOB: return 0;
        default: return std::nullopt;
    }
}

void* CopyBytes(const std::uint8_t* data, std::size_t size, std::size_t extra = 0) noexcept {
    // At least one byte is allocated, so null means out of memory and not an empty value.
    void* p = std::malloc(size + extra == 0 ? 1 : size + extra);
    if (p == nullptr) return nullptr;
    // Skipped for size 0, since the data pointer of an empty vector may be null.
    if (size != 0) std::memcpy(p, data, size);
    std::memset(static_cast<std::uint8_t*>(p) + size, 0, extra);
    return p;
}

// One 64-bit number makes the time comparison exact: 1 s and 500 ns become 1000000500.
std::int64_t Ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

const StoredValue* Contents::Find(const PROPERTYKEY& key) const noexcept {
    // The result points into values, so it is valid only while these contents live and values is
    // not modified.
    for (const auto& v : values)
        if (v.key == key) return &v;
    return nullptr;
}

void Contents::RecordWrite(const PROPERTYKEY& key) {
    // Incremented before use, so the first write is number 1 and the newest entry carries
    // writeCount itself. Decode insists on this numbering.
    recentWrites.push_back({++writeCount, key});
    // Drops the oldest entries: with 129 entries and a limit of 128, just the first one goes. The
    // count keeps growing, which lets a watcher see that it missed writes.
    if (recentWrites.size() > kRecentWrites)
        recentWrites.erase(recentWrites.begin(), recentWrites.end() - static_cast<std::ptrdiff_t>(kRecentWrites));
}

// On failure the key and kind are already filled in, so stored is usable only after S_OK. VT_EMPTY
// is refused as well; SetValue treats it as a removal before getting here.
HRESULT ToStored(const PROPERTYKEY& key, const PROPVARIANT& value, StoredValue& stored) {
    stored.key = key;
    stored.vt = value.vt;
    stored.data.clear();
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        stored.data.assign(b, b + n);
    };
    switch (value.vt) {
        case VT_BOOL: {
            std::vector<std::uint8_t> out;
            // VARIANT_TRUE is -1 and is stored as FF FF.
            PutU16(out, static_cast<std::uint16_t>(value.boolVal));
            stored.data = out;
            return S_OK;
        }
        case VT_I4:
        case VT_UI4: {
            std::vector<std::uint8_t> out;
            // VT_I4 goes through ulVal too: both members share the same 32 bits, so -1 is stored
            // as FF FF FF FF and FromStored brings it back unchanged.
            PutU32(out, value.ulVal);
            stored.data = out;
            return S_OK;
        }
        case VT_CLSID: {
            if (value.puuid == nullptr) return E_INVALIDARG;
            std::vector<std::uint8_t> out;
            PutGuid(out, *value.puuid);
            stored.data = out;
            return S_OK;
        }
        case VT_LPWSTR: {
            if (value.pwszVal == nullptr) return E_INVALIDARG;
            std::size_t n = 0;
            while (value.pwszVal[n] != 0) ++n;
            std::vector<std::uint8_t> out;
            // The terminator is left out: "ab" becomes the four bytes 61 00 62 00, and an empty
            // string becomes no bytes.
            for (std::size_t i = 0; i < n; ++i) PutU16(out, value.pwszVal[i]);
            stored.data = out;
            return S_OK;
        }
        case VT_VECTOR | VT_UI1:
            // A null pointer is fine only for a count of 0.
            if (value.caub.cElems != 0 && value.caub.pElems == nullptr) return E_INVALIDARG;
            put(value.caub.pElems, value.caub.cElems);
            return S_OK;
        case VT_BLOB:
            if (value.blob.cbSize != 0 && value.blob.pBlobData == nullptr) return E_INVALIDARG;
            put(value.blob.pBlobData, value.blob.cbSize);
            return S_OK;
        default: return E_INVALIDARG;
    }
}

// Reads without checking sizes, so stored has to come from ToStored or Decode, which give
// fixed-size kinds their exact length. The caller owns the result and releases it with
// PropVariantClear, which is why memory comes from malloc.
HRESULT FromStored(const StoredValue& stored, PROPVARIANT* value) noexcept {
    PropVariantInit(value);
    const std::uint8_t* d = stored.data.data();
    const std::size_t n = stored.data.size();
    switch (stored.vt) {
        case VT_BOOL: value->boolVal = static_cast<VARIANT_BOOL>(GetU16(d)); break;
        case VT_I4:
        case VT_UI4: value->ulVal = GetU32(d); break;
        case VT_CLSID: {
            auto* g = static_cast<CLSID*>(std::malloc(sizeof(CLSID)));
            if (g == nullptr) return E_OUTOFMEMORY;
            *g = GetGuid(d);
            value->puuid = g;
            break;
        }
        case VT_LPWSTR: {
            // One unit more than stored, for the terminator: 4 data bytes give 2 characters and
            // room for 3.
            auto* text = static_cast<WCHAR*>(std::malloc((n / 2 + 1) * sizeof(WCHAR)));
            if (text == nullptr) return E_OUTOFMEMORY;
            for (std::size_t i = 0; i < n / 2; ++i) text[i] = GetU16(d + 2 * i);
            text[n / 2] = 0;
            value->pwszVal = text;
            break;
        }
        case VT_VECTOR | VT_UI1: {
            void* p = CopyBytes(d, n);
            if (p == nullptr) return E_OUTOFMEMORY;
            value->caub.cElems = static_cast<ULONG>(n);
            value->caub.pElems = static_cast<UCHAR*>(p);
            break;
        }
        case VT_BLOB: {
            void* p = CopyBytes(d, n);
            if (p == nullptr) return E_OUTOFMEMORY;
            value->blob.cbSize = static_cast<ULONG>(n);
            value->blob.pBlobData = static_cast<BYTE*>(p);
            break;
        }
        default: return E_INVALIDARG;
    }
    // Set last, so a failed allocation or unknown kind leaves the value VT_EMPTY with nothing to
    // free.
    value->vt = stored.vt;
    return S_OK;
}

std::vector<std::uint8_t> Encode(const Contents& contents) {
    // The body is built first because the header in front of it holds its size and hash.
    std::vector<std::uint8_t> body;
    for (const auto& v : contents.values) {
        PutGuid(body, v.key.fmtid);
        PutU32(body, v.key.pid);
        PutU16(body, v.vt);
        PutU16(body, 0);
        PutU32(body, static_cast<std::uint32_t>(v.data.size()));
        body.insert(body.end(), v.data.begin(), v.data.end());
    }
    // The write record follows the values; a file without one has had no
    // counted writes.
    if (contents.writeCount != 0) {
        // Twelve bytes of counts, then 28 bytes per write, the sizes Decode checks against.
        PutU64(body, contents.writeCount);
        PutU32(body, static_cast<std::uint32_t>(contents.recentWrites.size()));
        for (const Write& w : contents.recentWrites) {
            PutU64(body, w.number);
            PutGuid(body, w.key.fmtid);
            PutU32(body, w.key.pid);
        }
    }
    std::vector<std::uint8_t> out(kMagic, kMagic + 8);
    PutU32(out, kFormatVersion);
    PutU32(out, static_cast<std::uint32_t>(contents.values.size()));
    PutU64(out, body.size());
    PutU64(out, Fnv1a64(body.data(), body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The checks build on each other: the header must be complete before its fields are read, and size
// and hash must match before values are parsed. Any failure sets problem and rejects the whole
// file, so no partly read store is returned.
std::optional<Contents> Decode(const std::uint8_t* bytes, std::size_t size, std::string& problem) {
    if (size < kHeaderSize) {
        problem = "shorter than its header (" + std::to_string(size) + " bytes)";
        return std::nullopt;
    }
    if (std::memcmp(bytes, kMagic, 8) != 0) {
        problem = "not a store file";
        return std::nullopt;
    }
    if (GetU32(bytes + 8) != kFormatVersion) {
        problem = "unknown format version " + std::to_string(GetU32(bytes + 8));
        return std::nullopt;
    }
    const std::uint32_t count = GetU32(bytes + 12);
    const std::uint64_t bodySize = GetU64(bytes + 16);
    // The subtraction cannot wrap, as size is at least 32 here. Equality catches both a truncated
    // file and one with bytes appended.
    if (bodySize != size - kHeaderSize) {
        problem = "size " + std::to_string(size) + " does not match its header";
        return std::nullopt;
    }
    const std::uint8_t* body = bytes + kHeaderSize;
    // Covers the body only; the value count lies in the header and is tested by the walk through
    // the values.
    if (Fnv1a64(body, static_cast<std::size_t>(bodySize)) != GetU64(bytes + 24)) {
        problem = "hash mismatch";
        return std::nullopt;
    }
    Contents contents;
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Position at stays at or below bodySize, so comparing the remaining bytes cannot wrap,
        // whereas adding sizes to at first would need its own overflow check.
        if (bodySize - at < kValueHeaderSize) {
            problem = "value " + std::to_string(i) + " runs past the end";
            return std::nullopt;
        }
        const std::uint8_t* p = body + at;
        StoredValue v;
        v.key.fmtid = GetGuid(p);
        v.key.pid = GetU32(p + 16);
        v.vt = GetU16(p + 20);
        const std::uint64_t dataSize = GetU32(p + 24);
        at += kValueHeaderSize;
        const auto fixed = FixedSize(v.vt);
        // Fixed-size kinds must have exactly their size, which FromStored relies on, and a string
        // must have an even number of bytes, being UTF-16.
        if (!fixed || (*fixed != 0 && dataSize != *fixed) || (v.vt == VT_LPWSTR && dataSize % 2 != 0)) {
            problem = "value " + std::to_string(i) + " has a bad kind or size";
            return std::nullopt;
        }
        if (bodySize - at < dataSize) {
            problem = "value " + std::to_string(i) + " runs past the end";
            return std::nullopt;
        }
        v.data.assign(body + at, body + at + dataSize);
        at += dataSize;
        // Keys have to be unique: Find and SetValue stop at the first match, so a second entry
        // would surface again once the first was removed.
        if (contents.Find(v.key) != nullptr) {
            problem = "key stored twice";
            return std::nullopt;
        }
        contents.values.push_back(std::move(v));
    }
    // When the values fill the body exactly there is no write record, and writeCount stays 0.
    if (at != bodySize) {
        // Write number 8 + fmtid 16 + pid 4.
        constexpr std::uint64_t kWriteSize = 28;
        // The record starts with the write count (8 bytes) and the number of entries (4).
        if (bodySize - at < 12) {
            problem = "bytes after the last value";
            return std::nullopt;
        }
        contents.writeCount = GetU64(body + at);
        const std::uint64_t writes = GetU32(body + at + 8);
        at += 12;
        // The entry count is limited before it is used, so the size product stays small and
        // writeCount - writes below cannot go negative.
        if (contents.writeCount == 0 || writes > kRecentWrites || writes > contents.writeCount ||
            bodySize - at != writes * kWriteSize) {
            problem = "bad write record";
            return std::nullopt;
        }
        // With a count of 200 and 128 entries the first number must be 200 - 128 + 1 = 73 and the
        // last 200. Diff depends on having no gaps, as it looks only at the first number to decide
        // whether writes were lost.
        for (std::uint64_t i = 0; i < writes; ++i, at += kWriteSize) {
            const Write w{GetU64(body + at), {GetGuid(body + at + 8), GetU32(body + at + 24)}};
            // Consecutive numbers ending at the count.
            if (w.number != contents.writeCount - writes + 1 + i) {
                problem = "bad write record";
                return std::nullopt;
            }
            contents.recentWrites.push_back(w);
        }
    }
    return contents;
}

// The result holds non-null contents in every case; corrupt and problem tell a damaged file from
// an empty store. The caller has to call Unpin on it, for a corrupt file too.
Loaded Load(const std::filesystem::path& path) {
    Loaded loaded;
    // One const object serves every empty result, so threads can share it without copying.
    static const auto kEmpty = std::make_shared<const Contents>();
    loaded.contents = kEmpty;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return loaded;  // no file: empty store
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        loaded.corrupt = true;
        loaded.problem = std::string("cannot stat: ") + std::strerror(errno);
        return loaded;
    }
    // The size comes from the open descriptor, not the path, so a rename in between cannot mix two
    // versions.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        // End of file or a read error stops the loop; the shortened buffer then fails the size
        // checks in Decode.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    loaded.device = st.st_dev;
    loaded.inode = st.st_ino;
    loaded.size = static_cast<std::uint64_t>(st.st_size);
    loaded.modifiedNs = Ns(st.st_mtim);
    loaded.changedNs = Ns(st.st_ctim);
    // While the descriptor is open the inode stays allocated, so its number cannot be given to a
    // new file. Without the pin a later version could reuse the number and be taken for this one.
    loaded.pin = fd;
    if (auto decoded = Decode(bytes.data(), bytes.size(), loaded.problem)) {
        loaded.contents = std::make_shared<const Contents>(std::move(*decoded));
    } else {
        loaded.corrupt = true;
    }
    return loaded;
}

bool StillCurrent(const std::filesystem::path& path, const Loaded& loaded) {
    struct stat st {};
    // With no file at the path, only a result that was itself loaded without one still holds. If a
    // file was loaded and has since been deleted, the answer is false and the next Load gives an
    // empty store.
    if (::stat(path.c_str(), &st) != 0) return loaded.pin < 0 && !loaded.corrupt && loaded.contents->values.empty();
    // There was no file at load time and there is one now.
    if (loaded.pin < 0) return false;
    // A replaced file has another inode; one changed in place shows in its size or times.
    return st.st_dev == loaded.device && st.st_ino == loaded.inode &&
           static_cast<std::uint64_t>(st.st_size) == loaded.size && Ns(st.st_mtim) == loaded.modifiedNs &&
           Ns(st.st_ctim) == loaded.changedNs;
}

void Unpin(Loaded& loaded) noexcept {
    if (loaded.pin >= 0) ::close(loaded.pin);
    // Makes a second call harmless: closing the same number again could hit a descriptor opened in
    // the meantime.
    loaded.pin = -1;
}

// Text in problem is set only on failure and is meant for the reporter; both failures return
// STG_E_WRITEFAULT.
HRESULT Replace(const std::filesystem::path& path, const Contents& contents, std::string& problem) {
    std::error_code ec;
    // An existing folder is no error, so this costs little on later writes.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        problem = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return STG_E_WRITEFAULT;
    }
    // Written beside the file, flushed, renamed over it and the folder
    // flushed: a write that returned survives a power loss.
    const std::vector<std::uint8_t> bytes = Encode(contents);
    std::string step;
    if (!ReplaceFileDurably(path, bytes.data(), bytes.size(), step)) {
        problem = "cannot write " + path.string() + ": " + step;
        return STG_E_WRITEFAULT;
    }
    return S_OK;
}

}  // namespace Kiv::Platform::StoreFile
