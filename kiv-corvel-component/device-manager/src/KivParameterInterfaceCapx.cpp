/*
 * Keeps tuning blobs in an endpoint's property store, grouped by SDK. For each SDK one value holds
 * a table whose entries map a parameters version, content mode and SDK index to a pid, and the
 * value under that pid holds the blob itself. SelectSdk picks the table and fills m_cachedToc,
 * which Read and Write search, while changes to the table start from a fresh read of the store.
 * Read, Write and the removals need a selected SDK and run between the delegate's begin and end
 * calls, so that it learns the outcome; failures surface as exceptions.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "ComScope.h"
#include "StoreValues.h"
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-core/KivAppException.h"

namespace {

// The type is tested first because caub is the active union member only for a byte vector. A value
// that was never stored (VT_EMPTY), one of another type and a zero-length blob all count as having
// no bytes.
bool HasBytes(const PROPVARIANT& value) {
    return value.vt == (VT_VECTOR | VT_UI1) && value.caub.cElems != 0 && value.caub.pElems != nullptr;
}

// A key without a value is not a failure here: GetValue then succeeds and hands back VT_EMPTY, so
// callers must check vt or use HasBytes.
void GetValueOrThrow(IPropertyStore* store, const PROPERTYKEY& key, PROPVARIANT* value) {
    const HRESULT hr = store->GetValue(key, value);
    if (FAILED(hr))
        throw KivPersistentStorageException("KivParameterInterfaceCapx::GetValue pPropertyStore->GetValue failed: " +
                                            ResultText(hr));
}

// The buffer is copied into value, so the caller's bytes need not outlive the call.
void MakeBlobPropVariant(const void* buffer, std::uint32_t size, PROPVARIANT* value) {
    const HRESULT hr = InitPropVariantFromBuffer(buffer, size, value);
    if (FAILED(hr))
        throw KivPersistentStorageException("KivParameterInterfaceCapx::Write InitPropVariantFromBuffer failed: " +
                                            ResultText(hr));
}

// Runs body between the delegate's BeginRead and EndRead, which learns whether it succeeded.
template <typename Body>
void UnderRead(IKivParameterInterfaceCapxDelegate& delegate, Body&& body) {
    // Stands outside the try: if BeginRead itself throws, no EndRead follows.
    delegate.BeginRead();
    try {
        body();
    } catch (const std::exception&) {
        delegate.EndRead(false);
        throw;
    }
    // Also outside the try, since a throw from here would otherwise reach the handler and end the
    // same read twice.
    delegate.EndRead(true);
}

// Runs body between the delegate's BeginWrite and EndWrite; method names the caller in the failures.
template <typename Body>
void UnderWrite(IKivParameterInterfaceCapxDelegate& delegate, const std::string& method, Body&& body) {
    const bool markedNotReady = delegate.BeginWrite();
    try {
        // Thrown inside the try so that a refused BeginWrite is still paired with EndWrite(false).
        // The body does not run in that case.
        if (!markedNotReady)
            throw KivPersistentStorageException("KivParameterInterfaceCapx::" + method +
                                                " Could not mark the store not ready");
        body();
    } catch (const std::exception&) {
        delegate.EndWrite(false);
        throw;
    }
    // The body has already set its values by now, so this exception does not mean that the store
    // is unchanged.
    if (!delegate.EndWrite(true))
        throw KivPersistentStorageException("KivParameterInterfaceCapx::" + method + " Error after write");
}

}  // namespace

// Throws when the store cannot be opened, so a finished object holds an opened store.
KivParameterInterfaceCapx::KivParameterInterfaceCapx(const std::string& endpointId, const KivUuid& busUuid,
                                                     IKivParameterInterfaceCapxDelegate& delegate)
    : m_endpointId(endpointId), m_busUuid(busUuid), m_delegate(delegate) {
    const HRESULT hr = GetPropertyStoreForClsid(m_endpointId, m_busUuid, m_busStore);
    if (FAILED(hr))
        throw KivPersistentStorageException(
            "KivParameterInterfaceCapx::KivParameterInterfaceCapx GetPropertyStoreForClsid failed: " + ResultText(hr));
}

// If the refresh throws, the new selection stays in force with an empty cache. FindSelected then
// finds nothing, and a Write goes through AddTocEntry, which reads the table from the store again.
void KivParameterInterfaceCapx::SelectSdk(const KivUuid& sdk, std::uint32_t parametersVersion,
                                          std::uint32_t sdkIndex) {
    m_tableKey = TocKey(sdk);
    m_selectedSdk = sdk;
    m_parametersVersion = parametersVersion;
    m_sdkIndex = sdkIndex;
    m_cachedToc.clear();  // never keep another SDK's table if the read fails
    RefreshToc();
}

// A missing table and one of another layout version both read as empty, so the next AddTocEntry
// writes a new table in their place. A size mismatch throws instead, which keeps a damaged table
// from passing for an empty one and being overwritten.
std::vector<TocEntry> KivParameterInterfaceCapx::ReadToc(IPropertyStore* store, const PROPERTYKEY& key) {
    if (store == nullptr) throw KivNullPointerException("ReadToc pPropertyStore is nullptr");
    StoreValue value;
    GetValueOrThrow(store, key, &value.pv);
    if (!HasBytes(value.pv)) return {};
    auto parsed = EndpointSettingsTableOfContents::Decode(value.pv.caub.pElems, value.pv.caub.cElems);
    if (parsed.layout == EndpointSettingsTableOfContents::Layout::OtherVersion) return {};
    ThrowIfReadPropertyInvalid(value.pv, parsed.expectedSize);
    // The move is spelled out because returning a member of a local object would otherwise copy
    // the vector.
    return std::move(parsed.entries);
}

// Only an exact match passes. With 64 bytes expected and 60 stored, it throws "Wanted: 64 bytes
// got: 60 bytes"; a longer value fails as well.
void KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid(const PROPVARIANT& value, std::uint64_t expectedSize) {
    if (!HasBytes(value))
        throw KivNullPointerException("KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid nullptr exception");
    const std::uint64_t size = value.caub.cElems;
    if (size != expectedSize)
        throw KivPersistentStorageException(
            "KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid size of value in persistent storage does not "
            "match expected size. Wanted: " +
            std::to_string(expectedSize) + " bytes got: " + std::to_string(size) + " bytes");
}

// Replaces the whole table, so entries must hold everything that is to be kept. The cache is not
// touched: the caller has to refresh or clear it.
void KivParameterInterfaceCapx::WriteToc(const std::vector<TocEntry>& entries, IPropertyStore* store,
                                         const PROPERTYKEY& key) {
    if (store == nullptr) throw KivNullPointerException("WriteToc pPropertyStore is nullptr");
    const std::vector<std::uint8_t> bytes = EndpointSettingsTableOfContents::Encode(entries);
    StoreValue value;
    MakeBlobPropVariant(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &value.pv);
    const HRESULT hr = store->SetValue(key, value.pv);
    if (FAILED(hr))
        throw KivPersistentStorageException("KivParameterInterfaceCapx::Write pPropertyStore->SetValue failed: " +
                                            ResultText(hr));
}

// The result points into m_cachedToc and dangles once the cache is refreshed or cleared, so use it
// at once.
const TocEntry* KivParameterInterfaceCapx::FindSelected() const noexcept {
    for (const auto& entry : m_cachedToc)
        if (entry.contentMode == m_selectedContentMode && entry.sdkIndex == m_sdkIndex &&
            entry.parametersVersion == m_parametersVersion)
            return &entry;
    return nullptr;
}

// An existing entry gives its pid again, so a rewrite replaces the blob in place instead of taking
// another pid.
PROPERTYKEY KivParameterInterfaceCapx::GetOrAddSettingKey() {
    if (const TocEntry* entry = FindSelected()) return SdkSettingKey(m_selectedSdk, entry->pid);
    AddTocEntry(m_selectedContentMode, m_sdkIndex);
    // Searched again because AddTocEntry returns no pid and has refreshed the cache. The throw
    // below covers a refreshed table that lacks the new entry.
    if (const TocEntry* entry = FindSelected()) return SdkSettingKey(m_selectedSdk, entry->pid);
    throw KivPersistentStorageException("KivParameterInterfaceCapx::Write Invalid property key after add content mode");
}

void KivParameterInterfaceCapx::AddTocEntry(const KivUuid& contentMode, std::uint32_t sdkIndex) {
    // Starts from the store and not from the cache, so entries written through another object
    // since the last refresh survive the rewrite of the whole table.
    std::vector<TocEntry> entries = ReadToc(m_busStore.Get(), m_tableKey);
    // The first pid without a value; a removed entry's value keeps its pid taken.
    // A pid that an entry names stays taken too, even when its value was never
    // stored: two entries sharing one value would overwrite each other's image.
    auto named = [&](DWORD pid) {
        return std::any_of(entries.begin(), entries.end(), [&](const TocEntry& e) { return e.pid == pid; });
    };
    DWORD pid = kFirstSdkSettingPid;
    // Say the first pid is p: if an entry names p and p+1 holds a leftover value, the new entry
    // gets p+2, provided that it is neither named nor filled.
    for (;; ++pid) {
        if (named(pid)) continue;
        StoreValue probe;
        GetValueOrThrow(m_busStore.Get(), {m_tableKey.fmtid, pid}, &probe.pv);
        if (probe.pv.vt == VT_EMPTY) break;
    }
    entries.push_back({m_parametersVersion, contentMode, sdkIndex, pid});
    WriteToc(entries, m_busStore.Get(), m_tableKey);
    RefreshToc();
}

void KivParameterInterfaceCapx::Write(const void* buffer, std::uint32_t size) {
    // A zero size does nothing, whatever the pointer or selection. It does not erase a stored
    // blob; Remove does that.
    if (size == 0) return;
    if (buffer == nullptr) throw KivNullPointerException("KivParameterInterfaceCapx::Write pData is nullptr");
    if (!SdkSelected()) throw KivIllegalStateException("KivParameterInterfaceCapx::Write Invalid SDK Selected");
    ComScope com;
    UnderWrite(m_delegate, "Write", [&] {
        StoreValue value;
        // Made before the key is looked up, so that a failed copy does not leave a new table entry
        // behind.
        MakeBlobPropVariant(buffer, size, &value.pv);
        const PROPERTYKEY key = GetOrAddSettingKey();
        // A new entry is already in the stored table at this point. If this call fails, the entry
        // names a pid without a value: Read throws for it, and a later Write finds the entry and
        // fills that same pid.
        const HRESULT hr = m_busStore->SetValue(key, value.pv);
        if (FAILED(hr))
            throw KivPersistentStorageException("KivParameterInterfaceCapx::Write pPropertyStore->SetValue failed: " +
                                                ResultText(hr));
    });
}

// An empty optional means that the table has no matching entry, which the delegate sees as a
// successful read. An entry whose value holds no bytes is an error and throws.
std::optional<std::vector<std::uint8_t>> KivParameterInterfaceCapx::Read() {
    if (!SdkSelected()) throw KivIllegalStateException("KivParameterInterfaceCapx::Read Invalid SDK Selected");
    std::optional<std::vector<std::uint8_t>> result;
    UnderRead(m_delegate, [&] {
        if (const TocEntry* entry = FindSelected()) {
            StoreValue value;
            GetValueOrThrow(m_busStore.Get(), SdkSettingKey(m_selectedSdk, entry->pid), &value.pv);
            if (!HasBytes(value.pv)) throw KivPersistentStorageException("KivParameterInterfaceCapx::Read Invalid tuning");
            result.emplace(value.pv.caub.pElems, value.pv.caub.pElems + value.pv.caub.cElems);
        }
    });
    return result;
}

// Stricter than the overload above: a missing entry throws, and the stored size must equal size
// exactly. The buffer stays untouched on failure.
void KivParameterInterfaceCapx::Read(void* buffer, std::uint32_t size) {
    if (size == 0) return;
    if (buffer == nullptr) throw KivNullPointerException("KivParameterInterfaceCapx::Read pData is nullptr");
    if (!SdkSelected()) throw KivIllegalStateException("KivParameterInterfaceCapx::Read Invalid SDK Selected");
    UnderRead(m_delegate, [&] {
        const TocEntry* entry = FindSelected();
        if (entry == nullptr) throw KivPersistentStorageException("KivParameterInterfaceCapx::Read Missing tuning");
        StoreValue value;
        GetValueOrThrow(m_busStore.Get(), SdkSettingKey(m_selectedSdk, entry->pid), &value.pv);
        ThrowIfReadPropertyInvalid(value.pv, size);  // before any copy
        std::memcpy(buffer, value.pv.caub.pElems, size);
    });
}

// If no entry matches, the table is written back as it was and no value is deleted. Removing the
// last entry leaves a table without entries under the key, whereas RemoveTable clears the key too.
void KivParameterInterfaceCapx::Remove() {
    // Without a selection the table key is InvalidPropertyKey, which is never written.
    if (!SdkSelected()) throw KivIllegalStateException("KivParameterInterfaceCapx::Remove Invalid SDK Selected");
    std::vector<TocEntry> entries;
    UnderRead(m_delegate, [&] { entries = ReadToc(m_busStore.Get(), m_tableKey); });

    std::vector<DWORD> freed;
    std::erase_if(entries, [&](const TocEntry& e) {
        const bool selected = e.contentMode == m_selectedContentMode && e.parametersVersion == m_parametersVersion &&
                              e.sdkIndex == m_sdkIndex;
        if (selected) freed.push_back(e.pid);
        return selected;
    });
    // A value that no entry names any more is deleted, so that its pid is
    // taken again and the store does not grow with every rewrite.
    std::erase_if(freed, [&](DWORD pid) {
        // If the selected entry and one for another content mode both name pid 7, then 7 is in
        // freed but still named by the remaining entry, so its value stays.
        return std::any_of(entries.begin(), entries.end(), [&](const TocEntry& e) { return e.pid == pid; });
    });

    UnderWrite(m_delegate, "Remove", [&] {
        // The table goes first here. A failure in the loop then leaves a value that no entry
        // names, and AddTocEntry skips its pid; the other order could leave an entry whose value
        // is gone.
        WriteToc(entries, m_busStore.Get(), m_tableKey);
        for (const DWORD pid : freed) {
            StoreValue empty;
            const HRESULT hr = m_busStore->SetValue(SdkSettingKey(m_selectedSdk, pid), empty.pv);
            if (FAILED(hr))
                throw KivPersistentStorageException(
                    "KivParameterInterfaceCapx::Remove pPropertyStore->SetValue failed: " + ResultText(hr));
        }
    });

    UnderRead(m_delegate, [&] { RefreshToc(); });
}

// Covers the whole SDK: the entries of every content mode, parameters version and index go, not
// just the selected one.
void KivParameterInterfaceCapx::RemoveTable() {
    if (!SdkSelected()) throw KivIllegalStateException("KivParameterInterfaceCapx::RemoveTable Invalid SDK Selected");
    ComScope com;
    std::vector<TocEntry> entries;
    UnderRead(m_delegate, [&] { entries = ReadToc(m_busStore.Get(), m_tableKey); });

    UnderWrite(m_delegate, "RemoveTable", [&] {
        const auto erase = [&](const PROPERTYKEY& key) {
            StoreValue empty;
            const HRESULT hr = m_busStore->SetValue(key, empty.pv);
            if (FAILED(hr))
                throw KivPersistentStorageException(
                    "KivParameterInterfaceCapx::RemoveTable pPropertyStore->SetValue failed: " + ResultText(hr));
        };
        // The values first: a table left behind by a failure still names them.
        for (const TocEntry& entry : entries) erase(SdkSettingKey(m_selectedSdk, entry.pid));
        erase(m_tableKey);
    });
    // Reached only when the write succeeded. The selection remains, so a later Write starts a new
    // table.
    m_cachedToc.clear();
}

// The selected content mode plays no part; only the parameters version and SDK index filter.
// Entries that repeat a mode collapse in the set.
std::set<KivUuid, KivUuidLess> KivParameterInterfaceCapx::GetContentModes() {
    std::set<KivUuid, KivUuidLess> modes;
    for (const auto& entry : ReadToc(m_busStore.Get(), m_tableKey))
        if (entry.parametersVersion == m_parametersVersion && entry.sdkIndex == m_sdkIndex)
            modes.insert(entry.contentMode);
    return modes;
}
