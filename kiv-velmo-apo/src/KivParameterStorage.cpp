/*
 * Reads the stored effect settings of audio endpoints and hands them over as complete sets.
 * GetParameterStorage keeps one KivCapxManager per product, which opens the common stores at
 * construction and the bus stores on request through OpenEffectsPropertyStoreForEndpoint. That
 * call has to succeed for a bus before RetrieveEndpointSettings can read it. A read goes from the
 * state descriptor to the tables of contents, from there to the setting values, and back to the
 * descriptor to see that nothing changed meanwhile. One mutex guards the process-wide map, and
 * another inside the manager guards its stores.
 */
#include "KivParameterStorage.h"

#include <cstring>

#include "KivApoLog.h"

namespace {

// In a bus store this id under an SDK's GUID holds that SDK's table of contents; the state
// descriptor sits under the product's GUID in the common store.
constexpr DWORD kTocPropertyId = 2;
constexpr DWORD kStateDescriptorPropertyId = 3;
// Four version words and the entry count, 5 * 4 bytes.
constexpr std::size_t kTocHeaderSize = 20;
// Version 4, content mode 16, SDK index 4 and property id 4 bytes.
constexpr std::size_t kTocEntrySize = 28;
constexpr std::uint32_t kTocStorageFormatVersion[4] = {2022, 4, 0, 0};
constexpr std::uint32_t kAccessRead = 0;   // STGM_READ
constexpr std::uint32_t kInProcServer = 0;  // CLSCTX_INPROC_SERVER

// Builds the little-endian value byte by byte, so the blob needs no alignment: E6 07 00 00 gives
// 0x07E6, which is 2022.
std::uint32_t ReadU32(const std::uint8_t* at) noexcept {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool IsNil(const GUID& guid) noexcept { return guid == GUID_NULL; }

std::mutex g_storageMutex;
std::unique_ptr<IKivParameterStorageFactory> g_factory;
std::map<GUID, std::unique_ptr<IKivParameterStorage>, GuidBytesLess> g_storages;

}  // namespace

std::unique_ptr<IKivParameterStorage> KivParameterStorageFactory::Create(const GUID& productUuid) {
    return std::make_unique<KivCapxManager>(productUuid);
}

// The lock is held while a storage is built, including its walk over the endpoints, so a second
// caller waits and then gets the same object. The pointer stays owned by the map and must not be
// used after ReleaseParameterStorage.
IKivParameterStorage* GetParameterStorage(const GUID& productUuid) {
    std::lock_guard<std::mutex> guard(g_storageMutex);
    try {
        if (!g_factory) g_factory = std::make_unique<KivParameterStorageFactory>();
        std::unique_ptr<IKivParameterStorage>& storage = g_storages[productUuid];
        // Creation may have failed after the map slot was made. Testing the pointer instead of the
        // key lets the next call try again.
        if (!storage) storage = g_factory->Create(productUuid);
        return storage.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ReleaseParameterStorage() {
    std::lock_guard<std::mutex> guard(g_storageMutex);
    // The mutex covers the map and the factory, not the use of pointers already handed out, so
    // callers must have stopped using their storages by now.
    g_storages.clear();
    g_factory.reset();
}

KivCapxManager::TocLayout KivCapxManager::DecodeToc(const std::uint8_t* bytes, std::size_t size,
                                                    std::vector<TocEntry>& entries) {
    entries.clear();
    if (bytes == nullptr || size < kTocHeaderSize) return TocLayout::Damaged;
    // The version is checked before the count, because the meaning of the later bytes is known for
    // this format alone. The result is OtherVersion, which ReadToc treats as nothing to load and
    // not as an error.
    for (std::size_t i = 0; i < 4; ++i)
        if (ReadU32(bytes + 4 * i) != kTocStorageFormatVersion[i]) return TocLayout::OtherVersion;
    const std::uint64_t count = ReadU32(bytes + 16);
    // The count is 64 bits wide here, so even the largest 32-bit count cannot overflow the
    // product. Three entries need 20 + 28 * 3 = 104 bytes; a longer blob is accepted and its tail
    // ignored. Checking before the resize also keeps a wrong count from causing a huge allocation.
    if (size < kTocHeaderSize + kTocEntrySize * count) return TocLayout::Damaged;
    entries.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint8_t* at = bytes + kTocHeaderSize + kTocEntrySize * i;
        entries[i].parametersVersion = ReadU32(at);
        // Copied bytewise because the blob gives no alignment for a GUID; the bytes are taken in
        // the structure's memory layout.
        std::memcpy(&entries[i].contentMode, at + 4, sizeof(GUID));
        entries[i].sdkIndex = ReadU32(at + 20);
        entries[i].propertyId = ReadU32(at + 24);
    }
    return TocLayout::Entries;
}

// m_com is the first member, so COM is initialised on this thread before the body opens stores,
// and it is the last member to be destroyed.
KivCapxManager::KivCapxManager(const GUID& productUuid) : m_productUuid(productUuid) { OpenRelevantPropertyStores(); }

KivCapxManager::~KivCapxManager() { m_endpoints.clear(); }  // every store before the COM scope ends

// Sets activated apart from the result, so that a caller can tell a device that refused activation
// from one whose store is missing or empty. OpenCommonStore uses this to choose its log message.
std::unique_ptr<IKivPropertyStore> KivCapxManager::OpenUserStore(IKivMMDevice& device, const GUID& storeClass,
                                                                 bool& activated) {
    activated = false;
    auto parameters = CreateKivPropertyVariant();
    auto effects = CreateKivAudioSystemEffectsPropertyStore();
    if (!parameters || !effects || !parameters->SetClsid(storeClass)) return nullptr;
    if (!device.Activate(effects.get(), parameters.get(), kInProcServer)) return nullptr;
    activated = true;
    // The processing object only reads the stores: the hub is their one writer.
    auto store = effects->OpenUserPropertyStore(kAccessRead);
    // An empty store counts as no store. The callers then record nothing, so a later request opens
    // it afresh and can find settings written in the meantime.
    if (!store || store->IsEmpty()) return nullptr;
    return store;
}

bool KivCapxManager::OpenCommonStore(IKivMMDevice& device, const GUID& endpointId) {
    bool activated = false;
    std::unique_ptr<IKivPropertyStore> common = OpenUserStore(device, m_productUuid, activated);
    if (!activated) {
        KivApoLog(5, "[KivCapxManager]:OpenRelevantPropertyStores(): Failed to Activate for: ", m_productUuid,
                  " on endpoint: ", endpointId);
        return false;
    }
    if (!common) {
        KivApoLog(5, "[KivCapxManager]:OpenRelevantPropertyStores(): Failed opening common property store.");
        return false;
    }
    // The map entry is made after the common store has been opened, so an entry that exists has
    // one. If the endpoint was already listed, its bus stores are dropped together with the common
    // store being replaced.
    EndpointStores& stores = m_endpoints[endpointId];
    stores.buses.clear();
    stores.common = std::move(common);
    return true;
}

// Runs from the constructor alone, before another thread can hold the object, and therefore takes
// no lock. If enumeration fails the map stays empty, and endpoints are added as their bus stores
// are requested.
void KivCapxManager::OpenRelevantPropertyStores() {
    auto enumerator = CreateKivMMDeviceEnumerator();
    if (!enumerator || !enumerator->Create()) return;
    auto devices = enumerator->EnumAudioEndpoints();
    if (!devices) {
        KivApoLog(1, "[KivCapxManager]:OpenRelevantPropertyStores(): call to pDeviceEnumerator->EnumAudioEndpoints failed!!");
        return;
    }
    const std::uint32_t count = devices->GetCount();
    KivApoLog(5, "[KivCapxManager]:OpenRelevantPropertyStores(): number of endpoints: ", count);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto device = devices->Item(i);
        if (!device) continue;
        auto properties = device->OpenPropertyStore(kAccessRead);
        if (!properties) continue;
        auto value = properties->GetValue(MakeEndpointPropertyKey(0));
        // The GUID read from the device's properties becomes the key of m_endpoints, so callers
        // must pass the same id later. A device without one is skipped.
        GUID endpointId{};
        if (!value || !value->GetGuid(endpointId)) continue;
        // The result is ignored on purpose of the walk: an endpoint without a usable common store
        // must not keep the others from being opened.
        OpenCommonStore(*device, endpointId);
    }
}

bool KivCapxManager::OpenEffectsPropertyStoreForEndpoint(IKivMMDevice* device, const GUID& endpointId,
                                                         const GUID& busUuid) {
    if (device == nullptr) return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto endpoint = m_endpoints.find(endpointId);
    if (endpoint == m_endpoints.end()) {
        // An endpoint that appeared after this storage was made.
        if (!OpenCommonStore(*device, endpointId)) return false;
        endpoint = m_endpoints.find(endpointId);
    }
    // Repeated calls for the same bus succeed without opening it again.
    if (endpoint->second.buses.count(busUuid) != 0) return true;
    bool activated = false;
    std::unique_ptr<IKivPropertyStore> bus = OpenUserStore(*device, busUuid, activated);
    // The endpoint and its common store stay in the map when the bus fails, so the next call
    // retries the bus alone.
    if (!bus) return false;
    endpoint->second.buses[busUuid] = std::move(bus);
    KivApoLog(5, "[KivCapxManager]:OpenEffectsPropertyStoreForEndpoint(): adding to map: ", busUuid);
    KivApoLog(5, "[KivCapxManager]:OpenEffectsPropertyStoreForEndpoint(): Opening ", busUuid, "on endpoint", endpointId);
    return true;
}

// Gives nothing when the value is missing or is not a state descriptor. RetrieveEndpointSettings
// calls it before and after a read and compares the two results.
std::optional<KivCapxManager::Descriptor> KivCapxManager::ReadStateDescriptor(IKivPropertyStore& common) {
    auto value = common.GetValue(PROPERTYKEY{m_productUuid, kStateDescriptorPropertyId});
    std::uint32_t sequence = 0;
    bool ready = false;
    if (!value || !value->GetStateDescriptor(sequence, ready)) return std::nullopt;
    return Descriptor{sequence, ready};
}

std::vector<PROPERTYKEY> KivCapxManager::GetAllTocs(IKivPropertyStore& bus) {
    std::vector<PROPERTYKEY> tocs;
    PROPERTYKEY key{};
    // Walks the store by index until GetAt reports no further key, and picks out the tables by
    // property id; the setting values share the store under other ids.
    for (std::uint32_t index = 0; bus.GetAt(index, key); ++index) {
        if (key.pid != kTocPropertyId) continue;
        if (IsNil(key.fmtid)) {
            KivApoLog(1, "[KivCapxManager]:GetAllTocs(): Something has gone wrong - SDK guid cannot be null guid");
            continue;
        }
        bool seen = false;
        // The first table of an SDK is kept and a repeated one is logged and skipped, so its
        // settings are not loaded twice.
        for (const PROPERTYKEY& toc : tocs) seen = seen || toc.fmtid == key.fmtid;
        if (seen) {
            KivApoLog(1, "[KivCapxManager]:GetAllTocs(): Something has gone wrong - found multiple TOCs for one SDK! "
                         "Potentially registry being edited whilst being read");
            continue;
        }
        tocs.push_back(key);
    }
    return tocs;
}

// Failure and emptiness mean different things to the caller: no value makes the whole bus read
// fail, while an empty vector skips this SDK and lets the others load.
std::optional<std::vector<KivCapxManager::TocEntry>> KivCapxManager::ReadToc(IKivPropertyStore& bus,
                                                                             const PROPERTYKEY& tocKey) {
    auto value = bus.GetValue(tocKey);
    std::uint32_t size = 0;
    const BYTE* bytes = value ? value->GetBlob(size) : nullptr;
    // This also guarantees that the sixteen version bytes logged below for another format can be
    // read.
    if (bytes == nullptr || size < kTocHeaderSize) {
        KivApoLog(1, "[KivCapxManager]:ReadToc(): Failed to read TOC from property store for key: ", tocKey.fmtid);
        return std::nullopt;
    }
    KivApoLog(5, "[KivCapxManager]:ReadToc(): not null and element count = ", size);
    std::vector<TocEntry> entries;
    switch (DecodeToc(bytes, size, entries)) {
        case TocLayout::OtherVersion:
            KivApoLog(2, "[KivCapxManager]:ReadToc(): Settings found with incompatible storage format version. Version: ",
                      ReadU32(bytes), ".", ReadU32(bytes + 4), ".", ReadU32(bytes + 8), ".", ReadU32(bytes + 12),
                      " Searching for key: ", tocKey.fmtid);
            return std::vector<TocEntry>{};
        case TocLayout::Damaged:
            // A table cut short: taking the other SDKs' settings would apply half a set.
            KivApoLog(5, "[KivCapxManager]:ReadToc(): Error when reading TocHeader. Size mismatch.");
            return std::nullopt;
        case TocLayout::Entries:
            break;
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        KivApoLog(5, "[KivCapxManager]:ReadToc(): Found toc for ", tocKey.fmtid);
    return entries;
}

// Fills settings as it goes and may leave them partly filled when it returns false. The caller
// must pass a map it can throw away.
bool KivCapxManager::RetrieveBusSettings(const GUID& busUuid, IKivPropertyStore& bus,
                                         std::map<GUID, UncompiledSettings, GuidBytesLess>& settings) {
    KivApoLog(4, "[KivCapxManager]:RetrieveBusSettings(): Retrieving settings for: ", busUuid);
    const std::vector<PROPERTYKEY> tocs = GetAllTocs(bus);
    if (tocs.empty()) {
        KivApoLog(4, "[KivCapxManager]:RetrieveBusSettings(): Didnt find any table of contents entries on bus: ", busUuid);
        // A bus without tables is a valid, complete set of zero settings. The caller then replaces
        // older cached settings with nothing and records the sequence number.
        return true;
    }
    for (const PROPERTYKEY& tocKey : tocs) {
        const std::optional<std::vector<TocEntry>> entries = ReadToc(bus, tocKey);
        if (!entries) return false;
        KivApoLog(5, "[KivCapxManager]:RetrieveBusSettings(): Read TOC entries. Found ", entries->size(), " entries");
        for (const TocEntry& entry : *entries) {
            // The setting lies under the same SDK GUID as its table, with the property id named by
            // the entry.
            auto value = bus.GetValue(PROPERTYKEY{tocKey.fmtid, entry.propertyId});
            if (!value) {
                KivApoLog(1, "[KivCapxManager]:RetrieveBusSettings(): Error retrieving setting from property store on bus: ",
                          busUuid, " key: ", tocKey.fmtid, " content mode: ", entry.contentMode,
                          " index: ", entry.propertyId);
                return false;
            }
            std::uint32_t size = 0;
            const BYTE* bytes = value->GetBlob(size);
            // A listed setting without bytes fails the whole read, since skipping it would deliver
            // an incomplete set.
            if (bytes == nullptr || size == 0) {
                KivApoLog(1, "[KivCapxManager]:RetrieveBusSettings(): Error reading setting on bus: ", busUuid,
                          " key: ", tocKey.fmtid, " content mode: ", entry.contentMode, " index: ", entry.propertyId);
                return false;
            }
            KivApoLog(5, "[KivCapxManager]:RetrieveBusSettings(): Start compiling params");
            SdkInstanceDescriptor key;
            key.sdkUuid = tocKey.fmtid;
            key.uncompiledParameterVersion = static_cast<std::int32_t>(entry.parametersVersion);
            key.sdkIndex = static_cast<std::int32_t>(entry.sdkIndex);
            // Entries that agree in content mode, version, SDK and index share one slot, and the
            // later one overwrites the bytes of the earlier.
            UncompiledSetting& setting = settings[entry.contentMode][key];
            // The bytes are copied because value, which supplied them, goes away at the end of
            // this pass.
            setting.bytes.assign(bytes, bytes + size);
            setting.compiled = false;
        }
    }
    return true;
}

bool KivCapxManager::RetrieveEndpointSettings(const GUID& endpointId, const GUID& busUuid, SettingsCache& cache) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Looks up without opening or inserting, so an endpoint or bus that was not opened beforehand
    // is reported as not found.
    const auto endpoint = m_endpoints.find(endpointId);
    if (endpoint == m_endpoints.end() || !endpoint->second.common) {
        KivApoLog(1, "[KivCapxManager]:RetrieveEndpointSettings(): Endpoint not found!");
        return false;
    }
    const auto bus = endpoint->second.buses.find(busUuid);
    if (bus == endpoint->second.buses.end()) {
        KivApoLog(1, "[KivCapxManager]:RetrieveEndpointSettings(): Bus not found!");
        return false;
    }
    IKivPropertyStore& common = *endpoint->second.common;
    // Taken before the settings are touched; it is the reference for the comparison after the
    // read.
    const std::optional<Descriptor> before = ReadStateDescriptor(common);
    if (!before) {
        KivApoLog(1, "[KivCapxManager]:RetrieveEndpointSettings(): Unable to get state descriptor!");
        return false;
    }
    if (!cache.sequenceNumber) {
        KivApoLog(5, "[KivCapxManager]:RetrieveEndpointSettings(): settingsCache.sequenceNumber has no value. "
                     "This occurs when instantiating CapxManager.");
    } else if (*cache.sequenceNumber == before->sequenceNumber) {
        KivApoLog(5, "[KivCapxManager]:RetrieveEndpointSettings(): Sequence number unchanged, update not needed. "
                     "Sequencenumber: ", before->sequenceNumber);
        // False here means that there is nothing new, not that reading failed.
        return false;
    }
    KivApoLog(5, "[KivCapxManager]:RetrieveEndpointSettings(): Settings found. Ready flag: ", before->ready,
              " Sequence number: ", before->sequenceNumber, " endpoint: ", endpointId);
    // The cached sequence number is left alone, so the next call looks at this set again once it
    // is ready.
    if (!before->ready) return false;

    // Read into a fresh map: the cache takes the set only once it is known
    // complete and unchanged, so a read the hub overtook leaves nothing behind.
    std::map<GUID, UncompiledSettings, GuidBytesLess> settings;
    if (!RetrieveBusSettings(busUuid, *bus->second, settings)) {
        KivApoLog(2, "[KivCapxManager]:RetrieveEndpointSettings(): RetrieveBusSettings() failed!");
        return false;
    }
    const std::optional<Descriptor> after = ReadStateDescriptor(common);
    // If the descriptor said 7 before the read and 8 after it, the settings may mix both sets and
    // are dropped. The cache keeps its old number, so the next call sees 8 as new and reads again.
    if (!after || after->sequenceNumber != before->sequenceNumber || !after->ready) return false;
    // Settings and number change together, after the last check that can fail. The previous
    // settings move into the local map and are freed on return.
    cache.settings.swap(settings);
    cache.sequenceNumber = before->sequenceNumber;
    return true;
}
