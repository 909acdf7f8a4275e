// The endpoint-store classes over the platform's endpoint property stores.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kiv/device-manager/EndpointSettingsTableOfContents.h"
#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/device-manager/PropertyStoreAccess.h"

// The callable the service start-up hands to the hub component.
std::unique_ptr<IKivProductController> CreateProductController(const KivUuid& productUuid);

class KivProductControllerCapx final : public IKivProductController {
public:
    // Initialises COM on this thread; KivIllegalStateException when that fails.
    explicit KivProductControllerCapx(const KivUuid& productUuid);
    ~KivProductControllerCapx() override;
    KivProductControllerCapx(const KivProductControllerCapx&) = delete;
    KivProductControllerCapx& operator=(const KivProductControllerCapx&) = delete;

    std::unique_ptr<IKivEndpoint> CreateEndpoint(const std::string& endpointId) override;
    KivUuid GetProductId() override { return m_productUuid; }

private:
    KivUuid m_productUuid;
};

class KivParameterInterfaceCapx final : public IKivParameterInterface {
public:
    // Opens the bus store; KivPersistentStorageException when it cannot.
    KivParameterInterfaceCapx(const std::string& endpointId, const KivUuid& busUuid,
                              IKivParameterInterfaceCapxDelegate& delegate);

    std::optional<std::vector<std::uint8_t>> Read() override;
    void Read(void* buffer, std::uint32_t size) override;
    void Write(const void* buffer, std::uint32_t size) override;
    void SelectContentMode(const KivUuid& contentMode) override { m_selectedContentMode = contentMode; }
    void Remove() override;
    void RemoveTable() override;
    std::set<KivUuid, KivUuidLess> GetContentModes() override;
    void SelectSdk(const KivUuid& sdk, std::uint32_t parametersVersion, std::uint32_t sdkIndex) override;
    const KivUuid& GetBusUuid() const override { return m_busUuid; }

    // The table rule: entries of a table of this version, empty for none or
    // another version; throws on a failed read or a size mismatch.
    static std::vector<TocEntry> ReadToc(IPropertyStore* store, const PROPERTYKEY& key);
    static void WriteToc(const std::vector<TocEntry>& entries, IPropertyStore* store, const PROPERTYKEY& key);
    // Throws unless `value` is a byte vector with data of exactly `expectedSize` bytes.
    static void ThrowIfReadPropertyInvalid(const PROPVARIANT& value, std::uint64_t expectedSize);

private:
    bool SdkSelected() const noexcept { return m_tableKey != InvalidPropertyKey; }
    void RefreshToc() { m_cachedToc = ReadToc(m_busStore.Get(), m_tableKey); }
    // First cached entry of the selection, or nullptr.
    const TocEntry* FindSelected() const noexcept;
    PROPERTYKEY GetOrAddSettingKey();
    void AddTocEntry(const KivUuid& contentMode, std::uint32_t sdkIndex);

    std::string m_endpointId;
    KivUuid m_busUuid;
    IKivParameterInterfaceCapxDelegate& m_delegate;
    KivUuid m_selectedContentMode;
    KivUuid m_selectedSdk;
    PROPERTYKEY m_tableKey = InvalidPropertyKey;
    std::uint32_t m_parametersVersion = 0;
    PropertyStoreRef m_busStore;
    std::vector<TocEntry> m_cachedToc;
    std::uint32_t m_sdkIndex = 0;
};

class KivEndpointCapx final : public IKivEndpoint, public IKivParameterInterfaceCapxDelegate {
public:
    // A common store that cannot be opened is not reported here: every
    // operation on it then fails (see the operations).
    KivEndpointCapx(const KivUuid& productUuid, const std::string& endpointId);
    ~KivEndpointCapx() override;

    void SetActiveContentMode(const KivUuid& contentMode) override;
    KivUuid GetActiveContentMode() override;
    void SetBasicAutoMode(bool enabled) override;
    bool GetBasicAutoMode() override;
    StateDescriptor StartTransaction() override;
    bool StopTransaction(bool success) override;
    bool WriteStateDescriptor(const StateDescriptor& descriptor) override;
    StateDescriptor ReadStateDescriptor() override;
    IKivParameterInterface& GetParameterInterface(const KivUuid& bus) override;
    const std::string& GetDeviceId() const override { return m_endpointId; }

    void BeginRead() override {}
    void EndRead(bool consistent) override;
    bool BeginWrite() override;
    bool EndWrite(bool success) override;

private:
    IPropertyStore& CommonStore(const char* operation);

    KivUuid m_productUuid;
    std::string m_endpointId;
    std::map<KivUuid, std::unique_ptr<KivParameterInterfaceCapx>, KivUuidLess> m_parameterInterfaces;
    PropertyStoreRef m_commonStore;
    bool m_transactionOpen = false;
    bool m_readSeen = false;
    bool m_writeSeen = false;
    StateDescriptor m_transactionDescriptor;
    bool m_writeOpenedTransaction = false;
    // A write of the open transaction failed, or the store could not be marked
    // not ready: the transaction cannot end ready.
    bool m_writeFailed = false;
    bool m_notReadyStored = false;
    // Transactions started while this one was open; each is closed by its own stop.
    unsigned m_nestedTransactions = 0;
};
