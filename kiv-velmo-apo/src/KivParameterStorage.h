// The reader of the effect settings the hub stores in the endpoints' system
// effects user stores: the state descriptor in the product's common store, and
// in a bus store per processing-object class the tables of contents and the
// uncompiled image of every SDK instance and content mode. The stores are
// opened read-only; a set is taken only when it was read completely between
// two equal, ready state descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KivDeviceWrappers.h"
#include "KivGuidText.h"
#include "KivTripleBuffer.h"

// One uncompiled ("UNCO") image as stored.
struct UncompiledSetting {
    bool compiled = false;  // set when the set holding it is committed
    std::vector<std::uint8_t> bytes;
};

using UncompiledSettings = std::map<SdkInstanceDescriptor, UncompiledSetting, SdkInstanceKeyLess>;

// The settings last read from an endpoint's bus store.
struct SettingsCache {
    // Of the last complete and consistent read; none before one.
    std::optional<std::uint64_t> sequenceNumber;
    // By content mode (nil: common scope), then by (version, SDK uuid, SDK index).
    std::map<GUID, UncompiledSettings, GuidBytesLess> settings;
};

class IKivParameterStorage {
public:
    virtual ~IKivParameterStorage() = default;
    // [configuration threads] Replaces the cache's settings and sequence
    // number with the endpoint's bus settings when they were read completely
    // and consistently and their sequence number is new; true then. Otherwise
    // false and the cache is left as it was.
    virtual bool RetrieveEndpointSettings(const GUID& endpointId, const GUID& busUuid, SettingsCache& cache) = 0;
    // [configuration threads] Opens (once) the endpoint's bus store, and its
    // common store when the endpoint was not known yet.
    virtual bool OpenEffectsPropertyStoreForEndpoint(IKivMMDevice* device, const GUID& endpointId,
                                                     const GUID& busUuid) = 0;
};

class IKivParameterStorageFactory {
public:
    virtual ~IKivParameterStorageFactory() = default;
    virtual std::unique_ptr<IKivParameterStorage> Create(const GUID& productUuid) = 0;
};

class KivParameterStorageFactory final : public IKivParameterStorageFactory {
public:
    std::unique_ptr<IKivParameterStorage> Create(const GUID& productUuid) override;
};

// [configuration threads] The process-wide storage of the product, created on
// first use; owned by the process, none when it cannot be created.
IKivParameterStorage* GetParameterStorage(const GUID& productUuid);
// [library unload] Destroys every storage and the factory.
void ReleaseParameterStorage();

// Reads the common store of every render endpoint at construction, and of an
// endpoint that appears later when its bus store is opened. Its own mutex
// serialises the processing objects that share it.
class KivCapxManager final : public IKivParameterStorage {
public:
    // One record of the table of contents under {SDK uuid, 2} in a bus store:
    // 20-byte header (u32 2022, 4, 0, 0, u32 n), then n of these, 28 bytes each.
    struct TocEntry {
        std::uint32_t parametersVersion = 0;
        GUID contentMode{};  // nil: the common scope
        std::uint32_t sdkIndex = 0;
        std::uint32_t propertyId = 0;  // of the settings value
    };
    enum class TocLayout {
        Entries,       // a table of this format; its entries
        OtherVersion,  // another storage format version: nothing this reader can use
        Damaged,       // shorter than its header or than its count says
    };
    // Reads nothing past bytes + size.
    static TocLayout DecodeToc(const std::uint8_t* bytes, std::size_t size, std::vector<TocEntry>& entries);

    explicit KivCapxManager(const GUID& productUuid);
    ~KivCapxManager() override;
    KivCapxManager(const KivCapxManager&) = delete;
    KivCapxManager& operator=(const KivCapxManager&) = delete;

    bool RetrieveEndpointSettings(const GUID& endpointId, const GUID& busUuid, SettingsCache& cache) override;
    bool OpenEffectsPropertyStoreForEndpoint(IKivMMDevice* device, const GUID& endpointId,
                                             const GUID& busUuid) override;

private:
    struct EndpointStores {
        std::unique_ptr<IKivPropertyStore> common;
        std::map<GUID, std::unique_ptr<IKivPropertyStore>, GuidBytesLess> buses;
    };
    struct Descriptor {
        std::uint64_t sequenceNumber = 0;
        bool ready = false;
    };

    void OpenRelevantPropertyStores();
    // The user store of `storeClass` on the device, read-only; none on failure.
    static std::unique_ptr<IKivPropertyStore> OpenUserStore(IKivMMDevice& device, const GUID& storeClass,
                                                            bool& activated);
    bool OpenCommonStore(IKivMMDevice& device, const GUID& endpointId);
    std::optional<Descriptor> ReadStateDescriptor(IKivPropertyStore& common);
    static std::vector<PROPERTYKEY> GetAllTocs(IKivPropertyStore& bus);
    // None when the table is damaged; empty for another format version.
    static std::optional<std::vector<TocEntry>> ReadToc(IKivPropertyStore& bus, const PROPERTYKEY& tocKey);
    static bool RetrieveBusSettings(const GUID& busUuid, IKivPropertyStore& bus,
                                    std::map<GUID, UncompiledSettings, GuidBytesLess>& settings);

    ComApartmentScope m_com;
    const GUID m_productUuid;
    std::mutex m_mutex;
    std::map<GUID, EndpointStores, GuidBytesLess> m_endpoints;
};
