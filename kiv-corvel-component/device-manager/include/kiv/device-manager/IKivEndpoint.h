// The hub's view of the endpoint stores: a product controller per product, an
// endpoint per render endpoint, a parameter interface per bus. None of these is
// thread-safe: callers hold the hub component's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/device-manager/EndpointStoreKeys.h"

// One bus store of an endpoint: reads, writes and removes the SdkSettingValue
// of the selected SDK instance and content mode, keeping the SDK's table of
// contents in step. Failures throw the KivAppException family.
class IKivParameterInterface {
public:
    virtual ~IKivParameterInterface() = default;
    // The image of the selection, or empty when the table has no entry for it.
    virtual std::optional<std::vector<std::uint8_t>> Read() = 0;
    // Exactly `size` bytes of the image of the selection into `buffer`.
    virtual void Read(void* buffer, std::uint32_t size) = 0;
    // Stores the image of the selection; a size of 0 writes nothing.
    virtual void Write(const void* buffer, std::uint32_t size) = 0;
    virtual void SelectContentMode(const KivUuid& contentMode) = 0;
    // Drops the table entries of the selection and deletes the values no
    // entry names any more.
    virtual void Remove() = 0;
    // Drops the whole table of the selected SDK, every parameters version,
    // index and content mode, with the values it names.
    virtual void RemoveTable() = 0;
    // Content modes of the entries of the selected SDK, parameters version and index.
    virtual std::set<KivUuid, KivUuidLess> GetContentModes() = 0;
    virtual void SelectSdk(const KivUuid& sdk, std::uint32_t parametersVersion, std::uint32_t sdkIndex) = 0;
    virtual const KivUuid& GetBusUuid() const = 0;
};

// How a parameter interface brackets its reads and writes through its endpoint.
class IKivParameterInterfaceCapxDelegate {
public:
    virtual ~IKivParameterInterfaceCapxDelegate() = default;
    virtual void BeginRead() = 0;
    virtual void EndRead(bool consistent) = 0;
    // False when the store could not be marked not ready: the caller must not
    // change the bus store.
    virtual bool BeginWrite() = 0;
    virtual bool EndWrite(bool success) = 0;
};

// One render endpoint of the product: its common store and transaction state.
class IKivEndpoint {
public:
    virtual ~IKivEndpoint() = default;
    virtual void SetActiveContentMode(const KivUuid& contentMode) = 0;
    virtual KivUuid GetActiveContentMode() = 0;
    virtual void SetBasicAutoMode(bool enabled) = 0;
    virtual bool GetBasicAutoMode() = 0;
    // Opens a transaction and returns the descriptor read. Inside an open
    // transaction it joins that one: its stop only closes it again, and a
    // stop with failure keeps the outer transaction from ending ready.
    virtual StateDescriptor StartTransaction() = 0;
    // Ends the open transaction (true: the changes are complete and may be
    // marked ready). False when the descriptor could not be stored, when a
    // write of the transaction failed, or when a read-only transaction saw
    // the descriptor move.
    virtual bool StopTransaction(bool success) = 0;
    // Never throws; whether the store took it.
    virtual bool WriteStateDescriptor(const StateDescriptor& descriptor) = 0;
    // {0, not ready} when absent, of another kind or unreadable.
    virtual StateDescriptor ReadStateDescriptor() = 0;
    // Owned by the endpoint; created on first use.
    virtual IKivParameterInterface& GetParameterInterface(const KivUuid& bus) = 0;
    virtual const std::string& GetDeviceId() const = 0;
};

// One product; creates the endpoints.
class IKivProductController {
public:
    virtual ~IKivProductController() = default;
    virtual std::unique_ptr<IKivEndpoint> CreateEndpoint(const std::string& endpointId) = 0;
    virtual KivUuid GetProductId() = 0;
};
