/*
 * Keeps a product's settings for one endpoint in a property store and guards groups of reads and
 * writes with a state descriptor, a sequence number plus a ready flag. The first write of a
 * transaction stores a new number marked not ready, and a successful end marks it ready. A reading
 * transaction compares the descriptor at its start with the one at its end. BeginWrite and
 * EndWrite bracket one write and open a transaction of their own if none is open. No lock is taken
 * around this state.
 */
#include "kiv/device-manager/KivEndpointCapx.h"

#include <string>

#include "ComScope.h"
#include "StoreValues.h"
#include "kiv/hub-core/KivAppException.h"

namespace {

// A failed call of the common store's operation, as "KivEndpointCapx::<operation> <call> failed: <result>".
void ThrowIfStoreCallFailed(HRESULT hr, const char* operation, const char* call) {
    if (FAILED(hr))
        throw KivPersistentStorageException(std::string("KivEndpointCapx::") + operation + ' ' + call +
                                            " failed: " + ResultText(hr));
}

// Sets the common store's `key` to the value `fill` writes, for `operation`.
template <class Fill>
void WriteCommonValue(IPropertyStore& store, const PROPERTYKEY& key, const char* operation, Fill&& fill) {
    StoreValue value;
    fill(value.pv);
    ThrowIfStoreCallFailed(store.SetValue(key, value.pv), operation, "m_pCommonPropertyStore->SetValue");
}

// The common store's `key` as `read` converts it, for `operation`.
template <class Read>
auto ReadCommonValue(IPropertyStore& store, const PROPERTYKEY& key, const char* operation, Read&& read) {
    StoreValue value;
    ThrowIfStoreCallFailed(store.GetValue(key, &value.pv), operation, "m_pCommonPropertyStore->GetValue");
    return read(value.pv);
}

}  // namespace

std::unique_ptr<IKivProductController> CreateProductController(const KivUuid& productUuid) {
    return std::make_unique<KivProductControllerCapx>(productUuid);
}

KivProductControllerCapx::KivProductControllerCapx(const KivUuid& productUuid) : m_productUuid(productUuid) {
    // S_FALSE, for a thread where COM is already initialised, passes this test and still needs its
    // own CoUninitialize. After a throw the destructor does not run, so the calls stay balanced.
    const HRESULT hr = CoInitializeEx(nullptr, kHubComFlags);
    if (FAILED(hr)) throw KivIllegalStateException("CoInitialize failed with error code " + ResultText(hr));
}

// CoUninitialize works on the current thread, so the controller has to be destroyed on the thread
// that created it.
KivProductControllerCapx::~KivProductControllerCapx() { CoUninitialize(); }

std::unique_ptr<IKivEndpoint> KivProductControllerCapx::CreateEndpoint(const std::string& endpointId) {
    ComScope com;
    return std::make_unique<KivEndpointCapx>(m_productUuid, endpointId);
}

KivEndpointCapx::KivEndpointCapx(const KivUuid& productUuid, const std::string& endpointId)
    : m_productUuid(productUuid), m_endpointId(endpointId) {
    // A failure leaves m_commonStore empty; CommonStore() reports it per operation.
    GetPropertyStoreForClsid(m_endpointId, m_productUuid, m_commonStore);
}

KivEndpointCapx::~KivEndpointCapx() {
    m_parameterInterfaces.clear();  // releases the bus stores first
    m_commonStore.Reset();
}

IPropertyStore& KivEndpointCapx::CommonStore(const char* operation) {
    if (!m_commonStore)
        throw KivPersistentStorageException(std::string("KivEndpointCapx::") + operation +
                                            " common property store could not be opened");
    return *m_commonStore.Get();
}

void KivEndpointCapx::SetActiveContentMode(const KivUuid& contentMode) {
    constexpr const char* operation = "SetActiveContentMode";
    WriteCommonValue(CommonStore(operation), ActiveContentModeKey(m_productUuid), operation, [&](PROPVARIANT& pv) {
        ThrowIfStoreCallFailed(InitPropVariantFromCLSID(KivUuidToGuid(contentMode), &pv), operation,
                               "InitPropVariantFromCLSID");
    });
}

KivUuid KivEndpointCapx::GetActiveContentMode() {
    constexpr const char* operation = "GetActiveContentMode";
    return ReadCommonValue(CommonStore(operation), ActiveContentModeKey(m_productUuid), operation,
                           [&](const PROPVARIANT& pv) {
        GUID guid{};
        ThrowIfStoreCallFailed(PropVariantToGUID(pv, &guid), operation, "PropVariantToCLSID");
        return GuidToKivUuid(guid);
    });
}

void KivEndpointCapx::SetBasicAutoMode(bool enabled) {
    constexpr const char* operation = "SetBasicAutoMode";
    WriteCommonValue(CommonStore(operation), BasicAutoModeKey(m_productUuid), operation, [&](PROPVARIANT& pv) {
        pv.vt = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so a C++ bool cannot be stored as it is.
        pv.boolVal = enabled ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

bool KivEndpointCapx::GetBasicAutoMode() {
    constexpr const char* operation = "GetBasicAutoMode";
    return ReadCommonValue(CommonStore(operation), BasicAutoModeKey(m_productUuid), operation,
                           [&](const PROPVARIANT& pv) {
        BOOL enabled = FALSE;
        ThrowIfStoreCallFailed(PropVariantToBoolean(pv, &enabled), operation, "PropVariantToBoolean");
        return enabled != FALSE;
    });
}

// Does not report failure: no store, a failed read and a value of another kind all give a default
// descriptor.
StateDescriptor KivEndpointCapx::ReadStateDescriptor() {
    if (!m_commonStore) return {};
    StoreValue value;
    if (FAILED(m_commonStore->GetValue(StateDescriptorKey(m_productUuid), &value.pv)) || value.pv.vt != VT_UI4)
        return {};
    return DecodeStateDescriptor(value.pv.ulVal);
}

// Turns exceptions into false as well, so the transaction methods can finish their own bookkeeping
// when storing fails.
bool KivEndpointCapx::WriteStateDescriptor(const StateDescriptor& descriptor) {
    if (!m_commonStore) return false;
    try {
        StoreValue value;
        value.pv.vt = VT_UI4;
        value.pv.ulVal = EncodeStateDescriptor(descriptor);
        return SUCCEEDED(m_commonStore->SetValue(StateDescriptorKey(m_productUuid), value.pv));
    } catch (...) {
        return false;
    }
}

StateDescriptor KivEndpointCapx::StartTransaction() {
    // A caller's transaction opened inside another one joins it: the outer
    // caller alone ends it, so the set is never marked ready half written.
    if (m_transactionOpen) {
        ++m_nestedTransactions;
        return m_transactionDescriptor;
    }
    m_transactionOpen = true;
    m_nestedTransactions = 0;
    m_readSeen = false;
    m_writeSeen = false;
    m_writeFailed = false;
    m_notReadyStored = false;
    // The baseline: StopTransaction compares it with the stored descriptor after reads, and the
    // first write takes its number from it.
    m_transactionDescriptor = ReadStateDescriptor();
    return m_transactionDescriptor;
}

// Of a transaction's writes, only the first touches the descriptor. From a stored 5 and ready (11)
// it writes 6 and not ready (12), and a successful end writes 6 and ready (13).
bool KivEndpointCapx::BeginWrite() {
    if (!m_transactionOpen) {
        StartTransaction();
        m_writeOpenedTransaction = true;
    } else {
        m_writeOpenedTransaction = false;
    }
    if (!m_writeSeen) {
        m_transactionDescriptor.ready = false;
        m_writeSeen = true;
        // The new number lets a reader that began at 5 notice the change even if the writer is
        // finished and ready again before the reader ends.
        m_transactionDescriptor.sequenceNumber = NextSequenceNumber(m_transactionDescriptor.sequenceNumber);
        m_notReadyStored = WriteStateDescriptor(m_transactionDescriptor);
        // Without the not-ready mark a reader would take a half-written set.
        if (!m_notReadyStored) m_writeFailed = true;
    }
    // Later writes of the same transaction get the result of the first one's attempt.
    return m_notReadyStored;
}

// Inside a caller's transaction this returns true even for a failed write; the failure is
// remembered and shows in StopTransaction. If BeginWrite opened the transaction, it is ended here
// and that result is returned.
bool KivEndpointCapx::EndWrite(bool success) {
    if (!success && m_transactionOpen) m_writeFailed = true;
    if (m_writeOpenedTransaction) {
        m_writeOpenedTransaction = false;
        return StopTransaction(success);
    }
    return true;
}

// One consistent read is enough to make StopTransaction compare descriptors.
void KivEndpointCapx::EndRead(bool consistent) {
    if (consistent && m_transactionOpen) m_readSeen = true;
}

// Tells whether the transaction ended the way the caller asked. Ending with success = false can
// thus return true, once the not-ready mark is stored. With no transaction open there is nothing
// to do and the result is true.
bool KivEndpointCapx::StopTransaction(bool success) {
    if (!m_transactionOpen) return true;
    if (m_nestedTransactions != 0) {
        --m_nestedTransactions;
        if (!success) m_writeFailed = true;
        // False only if this caller reports success although a write or another joined transaction
        // has already failed.
        return !success || !m_writeFailed;
    }
    m_transactionOpen = false;
    if (m_writeSeen) {
        // A transaction with a failed write never ends ready: its set is broken.
        const bool complete = success && !m_writeFailed;
        m_transactionDescriptor.ready = complete;
        const bool stored = WriteStateDescriptor(m_transactionDescriptor);
        return stored && (complete || !success);
    }
    // A joined transaction that failed, with nothing written, fails this one too.
    if (!success || m_writeFailed) {
        m_transactionDescriptor.ready = false;
        // Nothing was written, so the number is still the one read at the start. It moves on here,
        // so readers that began earlier see a change.
        m_transactionDescriptor.sequenceNumber = NextSequenceNumber(m_transactionDescriptor.sequenceNumber);
        return WriteStateDescriptor(m_transactionDescriptor) && !success;
    }
    // With neither a write nor a consistent read there is nothing to compare.
    if (!m_readSeen) return true;
    const StateDescriptor current = ReadStateDescriptor();
    // What was read belongs together only if the set was ready at both ends under the same number.
    // Starting at 5 and ending at 6 gives false, even if both were ready.
    return m_transactionDescriptor.ready && current.ready &&
           current.sequenceNumber == m_transactionDescriptor.sequenceNumber;
}

// Creates one interface per bus on first use and keeps it until the endpoint is destroyed. The
// endpoint owns it, so the returned reference must not outlive the endpoint.
IKivParameterInterface& KivEndpointCapx::GetParameterInterface(const KivUuid& bus) {
    if (auto it = m_parameterInterfaces.find(bus); it != m_parameterInterfaces.end()) return *it->second;
    ComScope com;
    auto created = std::make_unique<KivParameterInterfaceCapx>(m_endpointId, bus, *this);
    return *m_parameterInterfaces.emplace(bus, std::move(created)).first->second;
}
