// An endpoint listed under a fresh system root, carrying the product's common
// store and two bus stores, with every store write recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"
#include "ProductIdentity.h"

// GoogleTest finds this through the namespace of its argument, so it stands outside StoreFixture.
// Without it a failed comparison would show raw bytes.
inline void PrintTo(const StateDescriptor& d, std::ostream* os) {
    *os << "{" << d.sequenceNumber << (d.ready ? ", ready}" : ", not ready}");
}

namespace StoreFixture {

// Malformed text fails at value() while the constants are being set up, so a mistyped id cannot
// pass for a real one.
inline KivUuid Uuid(const char* text) { return GuidToKivUuid(Kiv::Platform::ParseGuid(std::string_view(text)).value()); }

using DeviceManagerTests::kProduct;
// SetUp lists the endpoint with these two store classes beside the product's, so a test can tell
// writes to one bus from writes to the other.
inline const KivUuid kBus = Uuid("0B0B0B0B-0000-4000-8000-000000000001");
inline const KivUuid kOtherBus = Uuid("0B0B0B0B-0000-4000-8000-000000000002");
inline const KivUuid kSdk = Uuid("5D5D5D5D-1111-4222-8333-444455556666");
inline const KivUuid kMovie = Uuid("C0C0C0C0-0000-4000-8000-00000000000A");
inline const KivUuid kMusic = Uuid("C0C0C0C0-0000-4000-8000-00000000000B");
inline const KivUuid kNil{};
inline const std::string kEndpointId = "{0.0.0.00000000}.{7a7a7a7a-0000-4000-8000-000000000001}";

// One attempted SetValue.
struct Write {
    bool common;  // common store, else a bus store
    GUID storeClass;
    PROPERTYKEY key;
    // Tells which of the next two members is filled. For any other type the number stays 0 and the
    // bytes stay empty.
    VARTYPE vt;
    ULONG number;              // VT_UI4
    std::vector<std::uint8_t> bytes;  // byte vector
};

// Hooks into the property stores for the length of one test. Every operation passes the
// interceptor, which counts opens, records writes and then looks for an injected failure. Since
// recording comes first, the journal and the counts also include attempts that were made to fail.
class EndpointStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(kEndpointId),
                                              eRender,
                                              DEVICE_STATE_ACTIVE,
                                              {KivUuidToGuid(kProduct), KivUuidToGuid(kBus), KivUuidToGuid(kOtherBus)}}),
                  S_OK);
        // The lambda holds a pointer to this fixture, so it must be removed before the fixture
        // goes away; TearDown does that.
        Kiv::Platform::SetPropertyStoreInterceptor([this](Kiv::Platform::StoreOperation op,
                                                          const Kiv::Platform::PropertyStoreId& id,
                                                          const PROPERTYKEY* key, const PROPVARIANT* value) {
            // Stores may be used from other threads than the test's, so the interceptor and the
            // helpers below share this lock.
            std::lock_guard<std::mutex> guard(mutex);
            if (op == Kiv::Platform::StoreOperation::Open) ++opens[id.storeClassId];
            if (op == Kiv::Platform::StoreOperation::SetValue) {
                // Anything not written to the product's store class counts as a bus store write.
                Write w{id.storeClassId == KivUuidToGuid(kProduct), id.storeClassId, *key, value->vt, 0, {}};
                // The type is checked before the union member is read. The bytes are copied
                // because the caller's value need not outlive the call.
                if (value->vt == VT_UI4) w.number = value->ulVal;
                if (value->vt == (VT_VECTOR | VT_UI1))
                    w.bytes.assign(value->caub.pElems, value->caub.pElems + value->caub.cElems);
                journal.push_back(w);
            }
            // The first matching entry wins, so a later Fail for the same operation, store and key
            // has no effect until ClearFailures. A null key matches whatever key the entry names.
            for (const auto& f : failures)
                if (f.operation == op && (key == nullptr || *key == f.key) && id.storeClassId == f.storeClass)
                    return f.result;
            return S_OK;
        });
    }
    // An empty function takes the interceptor out.
    void TearDown() override { Kiv::Platform::SetPropertyStoreInterceptor({}); }

    // Makes one operation fail on one key (any key for Open) of one store.
    void Fail(Kiv::Platform::StoreOperation operation, const KivUuid& storeClass, PROPERTYKEY key, HRESULT result) {
        std::lock_guard<std::mutex> guard(mutex);
        failures.push_back({operation, KivUuidToGuid(storeClass), key, result});
    }
    void ClearFailures() {
        std::lock_guard<std::mutex> guard(mutex);
        failures.clear();
    }
    std::vector<Write> TakeJournal() {
        std::lock_guard<std::mutex> guard(mutex);
        // Leaves the journal empty, so the next call returns only the writes made in between.
        return std::exchange(journal, {});
    }
    int Opens(const KivUuid& storeClass) {
        std::lock_guard<std::mutex> guard(mutex);
        // A store that was never opened gets a new entry of 0 here.
        return opens[KivUuidToGuid(storeClass)];
    }

    // As a member it exists before SetUp adds the endpoint and lasts until TearDown has run.
    Kiv::Testing::TempSystemRoot root;

private:
    struct Failure {
        Kiv::Platform::StoreOperation operation;
        GUID storeClass;
        PROPERTYKEY key;
        HRESULT result;
    };
    std::mutex mutex;
    std::vector<Write> journal;
    std::vector<Failure> failures;
    std::unordered_map<GUID, int> opens;
};

// Journal entries in a form that reads well in a failed expectation.
inline std::string Describe(const Write& w) {
    // The lowest bit is the ready flag and the rest is the sequence number: 7 reads as "descriptor
    // 3 ready", 6 as "descriptor 3 not ready".
    if (w.common && w.key.pid == kStateDescriptorPid)
        return "descriptor " + std::to_string(w.number >> 1) + ((w.number & 1) ? " ready" : " not ready");
    // The first 20 bytes are left out and each further 28 count as one entry, so 76 bytes give
    // "toc 2". The write must hold at least 20 bytes, because the subtraction is unsigned.
    if (!w.common && w.key.pid == kTocPid) return "toc " + std::to_string((w.bytes.size() - 20) / 28);
    if (!w.common) return "image pid " + std::to_string(w.key.pid) + " size " + std::to_string(w.bytes.size());
    return "common pid " + std::to_string(w.key.pid);
}

// Keeps the order of the writes, so one comparison checks both what was written and in which
// sequence.
inline std::vector<std::string> Describe(const std::vector<Write>& journal) {
    std::vector<std::string> out;
    for (const auto& w : journal) out.push_back(Describe(w));
    return out;
}

}  // namespace StoreFixture

namespace StoreFixture {

// Direct access to one store of the endpoint, as another process would have it.
class DirectStore {
public:
    explicit DirectStore(const KivUuid& storeClass) {
        // EXPECT is used because a GoogleTest ASSERT cannot return from a constructor. If opening
        // fails the pointer can stay null, which the destructor allows for.
        EXPECT_EQ(Kiv::Platform::OpenPropertyStore({Kiv::Platform::Utf8ToUtf16(kEndpointId),
                                                    Kiv::Platform::StoreKind::Effects, KivUuidToGuid(storeClass)},
                                                   STGM_READWRITE, &m_store),
                  S_OK);
    }
    ~DirectStore() {
        if (m_store != nullptr) m_store->Release();
    }
    // A copy would release the same store reference a second time.
    DirectStore(const DirectStore&) = delete;
    DirectStore& operator=(const DirectStore&) = delete;

    void SetUInt(const PROPERTYKEY& key, ULONG number) {
        PROPVARIANT v;
        // The number sits in the variant itself, so nothing has to be freed afterwards.
        InitPropVariantFromUInt32(number, &v);
        ASSERT_EQ(m_store->SetValue(key, v), S_OK);
    }
    void SetBytes(const PROPERTYKEY& key, const std::vector<std::uint8_t>& bytes) {
        PROPVARIANT v;
        InitPropVariantFromBuffer(bytes.data(), static_cast<UINT>(bytes.size()), &v);
        ASSERT_EQ(m_store->SetValue(key, v), S_OK);
        // Frees the buffer that InitPropVariantFromBuffer allocated for its copy of the bytes.
        PropVariantClear(&v);
    }
    void Set(const PROPERTYKEY& key, const PROPVARIANT& value) { ASSERT_EQ(m_store->SetValue(key, value), S_OK); }
    VARTYPE Kind(const PROPERTYKEY& key) {
        PROPVARIANT v;
        EXPECT_EQ(m_store->GetValue(key, &v), S_OK);
        // Read before the clear, which resets the type to VT_EMPTY.
        const VARTYPE vt = v.vt;
        PropVariantClear(&v);
        return vt;
    }
    std::vector<std::uint8_t> Bytes(const PROPERTYKEY& key) {
        PROPVARIANT v;
        EXPECT_EQ(m_store->GetValue(key, &v), S_OK);
        std::vector<std::uint8_t> out;
        // A value of any other type gives an empty vector, so an empty result alone does not prove
        // that an empty buffer was stored; Kind tells the two apart.
        if (v.vt == (VT_VECTOR | VT_UI1)) out.assign(v.caub.pElems, v.caub.pElems + v.caub.cElems);
        PropVariantClear(&v);
        return out;
    }
    DWORD Count() {
        DWORD count = 0;
        EXPECT_EQ(m_store->GetCount(&count), S_OK);
        return count;
    }
    StateDescriptor Descriptor() {
        PROPVARIANT v;
        // The key is built from the product whichever store class was opened.
        EXPECT_EQ(m_store->GetValue(StateDescriptorKey(kProduct), &v), S_OK);
        // Any type other than VT_UI4, such as that of a missing value, gives a default descriptor.
        const StateDescriptor d = v.vt == VT_UI4 ? DecodeStateDescriptor(v.ulVal) : StateDescriptor{};
        PropVariantClear(&v);
        return d;
    }

private:
    // One owned reference, released by the destructor.
    IPropertyStore* m_store = nullptr;
};

}  // namespace StoreFixture
