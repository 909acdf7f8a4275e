// The settings reader on stores written by the hub's own store layer, on a
// thread of its own as the hub's process would write them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "KivApoClasses.h"
#include "KivParameterStorage.h"
#include "StoreFixture.h"
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace ParameterStorageTests {

constexpr GUID kProduct = Kiv::Platform::MakeGuid("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");
constexpr GUID kBus = Kiv::Platform::MakeGuid("0B0B0B0B-0000-4000-8000-000000000001");
constexpr GUID kSdkA = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455556666");
constexpr GUID kSdkB = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455557777");
constexpr GUID kNil{};
constexpr GUID kMovie = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A");
constexpr GUID kMusic = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000B");
constexpr GUID kEndpointGuid = Kiv::Platform::MakeGuid("7A7A7A7A-0000-4000-8000-000000000001");
constexpr GUID kLateEndpointGuid = Kiv::Platform::MakeGuid("7A7A7A7A-0000-4000-8000-000000000002");
const std::string kEndpointId = "{0.0.0.00000000}.{7a7a7a7a-0000-4000-8000-000000000001}";
const std::string kLateEndpointId = "{0.0.0.00000000}.{7a7a7a7a-0000-4000-8000-000000000002}";

// One setting as the hub stores it.
struct Stored {
    GUID sdk;
    std::uint32_t version;
    std::uint32_t index;
    GUID mode;
    std::vector<std::uint8_t> bytes;
};

// Runs `write` against the endpoint through the hub's store layer, on a thread
// of its own (the hub initialises COM its own way).
void Hub(const std::string& endpointId, const std::function<void(IKivEndpoint&)>& write) {
    std::thread([&] {
        KivProductControllerCapx controller(GuidToKivUuid(kProduct));
        auto endpoint = controller.CreateEndpoint(endpointId);
        write(*endpoint);
    }).join();
}

// Writes `settings` in the open transaction (or one of their own).
void WriteSettings(IKivEndpoint& endpoint, const std::vector<Stored>& settings) {
    IKivParameterInterface& bus = endpoint.GetParameterInterface(GuidToKivUuid(kBus));
    for (const Stored& s : settings) {
        bus.SelectSdk(GuidToKivUuid(s.sdk), s.version, s.index);
        bus.SelectContentMode(GuidToKivUuid(s.mode));
        bus.Write(s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
    }
}

// One complete transaction storing `settings`.
void StoreSet(const std::vector<Stored>& settings, const std::string& endpointId = kEndpointId) {
    Hub(endpointId, [&](IKivEndpoint& endpoint) {
        endpoint.StartTransaction();
        WriteSettings(endpoint, settings);
        ASSERT_TRUE(endpoint.StopTransaction(true));
    });
}

StateDescriptor HubDescriptor() {
    StateDescriptor d;
    Hub(kEndpointId, [&](IKivEndpoint& endpoint) { d = endpoint.ReadStateDescriptor(); });
    return d;
}

using StoreFixture::DirectStore;  // a store opened directly, as a damaged disk or another writer leaves it

void AddRenderEndpoint(const std::string& id, const GUID& endpointGuid) {
    const std::u16string id16 = Kiv::Platform::Utf8ToUtf16(id);
    ASSERT_EQ(Kiv::Platform::AddEndpoint({id16, eRender, DEVICE_STATE_ACTIVE, {kProduct, kBus}}), S_OK);
    IPropertyStore* device = nullptr;
    ASSERT_EQ(Kiv::Platform::OpenPropertyStore({id16, Kiv::Platform::StoreKind::Device, GUID_NULL}, STGM_READWRITE,
                                               &device),
              S_OK);
    const std::u16string text = Kiv::Platform::Utf8ToUtf16(Kiv::Platform::GuidToString(endpointGuid));
    PROPVARIANT v;
    ASSERT_EQ(InitPropVariantFromString(reinterpret_cast<LPCWSTR>(text.c_str()), &v), S_OK);
    EXPECT_EQ(device->SetValue(PKEY_AudioEndpoint_GUID, v), S_OK);
    PropVariantClear(&v);
    device->Release();
}

// The device of an endpoint, as the processing object gets it from the engine.
std::unique_ptr<IKivMMDevice> Device(const std::string& id) {
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))))
        return nullptr;
    IMMDevice* device = nullptr;
    const std::u16string id16 = Kiv::Platform::Utf8ToUtf16(id);
    enumerator->GetDevice(reinterpret_cast<LPCWSTR>(id16.c_str()), &device);
    enumerator->Release();
    if (device == nullptr) return nullptr;
    auto wrapper = CreateKivMMDevice(device);
    device->Release();
    return wrapper;
}

SdkInstanceDescriptor Key(const GUID& sdk, std::int32_t version, std::int32_t index = 0) {
    SdkInstanceDescriptor d;
    d.sdkUuid = sdk;
    d.uncompiledParameterVersion = version;
    d.sdkIndex = index;
    return d;
}

// content mode -> (sdk, version, index) -> bytes, to compare whole caches.
using Flat = std::map<std::tuple<std::string, std::string, int, int>, std::vector<std::uint8_t>>;
Flat Flatten(const SettingsCache& cache) {
    Flat out;
    for (const auto& [mode, settings] : cache.settings)
        for (const auto& [key, setting] : settings) {
            EXPECT_FALSE(setting.compiled);
            out[{Kiv::Platform::GuidToString(mode), Kiv::Platform::GuidToString(key.sdkUuid),
                 key.uncompiledParameterVersion, key.sdkIndex}] = setting.bytes;
        }
    return out;
}
Flat Flatten(const std::vector<Stored>& settings) {
    Flat out;
    for (const Stored& s : settings)
        out[{Kiv::Platform::GuidToString(s.mode), Kiv::Platform::GuidToString(s.sdk), static_cast<int>(s.version),
             static_cast<int>(s.index)}] = s.bytes;
    return out;
}

const std::vector<Stored> kFirstSet = {
    {kSdkA, 1, 0, kNil, {1, 2, 3}},
    {kSdkA, 1, 0, kMovie, {4, 5, 6, 7}},
    {kSdkB, 3, 0, kMusic, {8}},
};
const std::vector<Stored> kSecondSet = {
    {kSdkA, 1, 0, kNil, {9, 9}},
    {kSdkB, 3, 1, kMovie, {10, 11}},
};

class SettingsReader : public ::testing::Test {
protected:
    void SetUp() override {
        AddRenderEndpoint(kEndpointId, kEndpointGuid);
        StoreSet(kFirstSet);
        reader = std::make_unique<KivCapxManager>(kProduct);
        device = Device(kEndpointId);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(reader->OpenEffectsPropertyStoreForEndpoint(device.get(), kEndpointGuid, kBus));
    }
    void TearDown() override { Kiv::Platform::SetPropertyStoreInterceptor({}); }

    bool Read(SettingsCache& cache) { return reader->RetrieveEndpointSettings(kEndpointGuid, kBus, cache); }

    Kiv::Testing::TempSystemRoot root;
    std::unique_ptr<KivCapxManager> reader;
    std::unique_ptr<IKivMMDevice> device;
};

TEST_F(SettingsReader, TakesACompleteSetOncePerSequenceNumber) {
    SettingsCache cache;
    ASSERT_TRUE(Read(cache));
    EXPECT_EQ(cache.sequenceNumber, HubDescriptor().sequenceNumber);
    EXPECT_EQ(Flatten(cache), Flatten(kFirstSet));
    cache.settings.begin()->second.begin()->second.compiled = true;
    EXPECT_FALSE(Read(cache));  // unchanged: the cache stays as it is
    EXPECT_TRUE(cache.settings.begin()->second.begin()->second.compiled);

    // The next set replaces the whole cache: the settings the hub dropped go.
    StoreSet(kSecondSet);
    Hub(kEndpointId, [](IKivEndpoint& endpoint) {
        endpoint.StartTransaction();
        IKivParameterInterface& bus = endpoint.GetParameterInterface(GuidToKivUuid(kBus));
        for (const Stored& s : kFirstSet) {
            bus.SelectSdk(GuidToKivUuid(s.sdk), s.version, s.index);
            bus.SelectContentMode(GuidToKivUuid(s.mode));
            if (s.mode != kNil) bus.Remove();
        }
        ASSERT_TRUE(endpoint.StopTransaction(true));
    });
    ASSERT_TRUE(Read(cache));
    EXPECT_EQ(cache.sequenceNumber, HubDescriptor().sequenceNumber);
    EXPECT_EQ(Flatten(cache), Flatten(kSecondSet));
}

TEST_F(SettingsReader, NothingIsTakenWhileTheHubIsWriting) {
    SettingsCache cache;
    ASSERT_TRUE(Read(cache));
    const SettingsCache taken = cache;

    // A transaction the hub has begun and not finished: not ready.
    Hub(kEndpointId, [](IKivEndpoint& endpoint) {
        endpoint.StartTransaction();
        WriteSettings(endpoint, {{kSdkA, 1, 0, kNil, {42}}});
    });
    ASSERT_FALSE(HubDescriptor().ready);
    EXPECT_FALSE(Read(cache));
    EXPECT_EQ(cache.sequenceNumber, taken.sequenceNumber);
    EXPECT_EQ(Flatten(cache), Flatten(taken));
}

// The hub ends a transaction ready under the sequence number it began it
// with: a read that began while the transaction was open and ends after it
// saw half a set, although both of its looks at the descriptor agree on the number.
TEST_F(SettingsReader, AReadBegunInsideATransactionIsRejectedWhenItEndsAfterIt) {
    // Begun, half written, not finished.
    Hub(kEndpointId, [](IKivEndpoint& endpoint) {
        endpoint.StartTransaction();
        WriteSettings(endpoint, {kSecondSet[0]});
    });
    const StateDescriptor open = HubDescriptor();
    ASSERT_FALSE(open.ready);
    // The hub ends it: the descriptor ready under the same number.
    auto finish = [&] {
        DirectStore(GuidToKivUuid(kProduct)).SetUInt(StateDescriptorKey(GuidToKivUuid(kProduct)),
                                                     EncodeStateDescriptor({open.sequenceNumber, true}));
    };
    SettingsCache cache;
    std::atomic<bool> finished{false};
    // A reader that goes on to the settings finds the hub finishing meanwhile.
    Kiv::Platform::SetPropertyStoreInterceptor([&](Kiv::Platform::StoreOperation op,
                                                   const Kiv::Platform::PropertyStoreId& id, const PROPERTYKEY*,
                                                   const PROPVARIANT*) {
        if (op == Kiv::Platform::StoreOperation::GetValue && id.storeClassId == kBus && !finished.exchange(true))
            finish();
        return S_OK;
    });
    EXPECT_FALSE(Read(cache));
    Kiv::Platform::SetPropertyStoreInterceptor({});
    if (!finished.exchange(true)) finish();
    EXPECT_EQ(cache.sequenceNumber, std::nullopt);
    EXPECT_TRUE(cache.settings.empty()) << "half a set was taken";
    // The finished set is taken by the next read.
    ASSERT_EQ(HubDescriptor(), (StateDescriptor{open.sequenceNumber, true}));
    ASSERT_TRUE(Read(cache));
    EXPECT_EQ(cache.sequenceNumber, open.sequenceNumber);
}

TEST_F(SettingsReader, ASetTheHubRewroteWhileItWasReadIsRejected) {
    // The hub stores the second set while the reader is between the first
    // set's images; then, in a second round, it only begins a new one.
    struct Round {
        const char* name;
        bool finishTransaction;
    } rounds[] = {{"sequence number moved", true}, {"ready flag cleared", false}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        StoreSet(kFirstSet);
        SettingsCache cache;
        std::atomic<bool> fired{false};
        Kiv::Platform::SetPropertyStoreInterceptor([&](Kiv::Platform::StoreOperation op,
                                                       const Kiv::Platform::PropertyStoreId& id,
                                                       const PROPERTYKEY* key, const PROPVARIANT*) {
            if (op != Kiv::Platform::StoreOperation::GetValue || id.storeClassId != kBus || key->pid < 3 ||
                fired.exchange(true))
                return S_OK;
            Hub(kEndpointId, [&](IKivEndpoint& endpoint) {
                endpoint.StartTransaction();
                WriteSettings(endpoint, kSecondSet);
                if (round.finishTransaction) endpoint.StopTransaction(true);
            });
            return S_OK;
        });
        EXPECT_FALSE(Read(cache));
        EXPECT_TRUE(fired.load());
        Kiv::Platform::SetPropertyStoreInterceptor({});
        EXPECT_EQ(cache.sequenceNumber, std::nullopt);
        EXPECT_TRUE(cache.settings.empty()) << "half a read was kept";
    }
    // Once the hub is done, the next read takes its set.
    SettingsCache cache;
    StoreSet(kSecondSet);
    ASSERT_TRUE(Read(cache));
    Flat expected = Flatten(kFirstSet);
    for (const auto& [key, bytes] : Flatten(kSecondSet)) expected[key] = bytes;
    EXPECT_EQ(Flatten(cache), expected);
}

TEST_F(SettingsReader, DamagedTablesAndValuesAreNeverHalfApplied) {
    const PROPERTYKEY tocA{kSdkA, 2};
    std::vector<std::uint8_t> hubToc;
    {
        DirectStore bus(GuidToKivUuid(kBus));
        hubToc = bus.Bytes(tocA);
    }
    ASSERT_EQ(hubToc.size(), EndpointSettingsTableOfContents::SizeFor(2));
    const Flat onlyB = [] {
        Flat f = Flatten(kFirstSet);
        std::erase_if(f, [](const auto& e) { return std::get<1>(e.first) == Kiv::Platform::GuidToString(kSdkA); });
        return f;
    }();
    auto with = [&](std::size_t at, std::uint8_t byte) {
        std::vector<std::uint8_t> b = hubToc;
        b[at] = byte;
        return b;
    };
    auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(hubToc.begin(), hubToc.begin() + size); };
    std::vector<std::uint8_t> longer = hubToc;
    longer.push_back(0xEE);
    std::vector<std::uint8_t> emptyToc = cut(20);
    emptyToc[16] = 0;

    struct Case {
        const char* name;
        std::function<void(DirectStore&)> damage;
        bool taken;
        Flat expected;  // when taken
    } cases[] = {
        {"as the hub wrote it", [](DirectStore&) {}, true, Flatten(kFirstSet)},
        {"another storage format version", [&](DirectStore& s) { s.SetBytes(tocA, with(12, 1)); }, true, onlyB},
        {"no entries, exactly a header", [&](DirectStore& s) { s.SetBytes(tocA, emptyToc); }, true, onlyB},
        {"bytes after the entries", [&](DirectStore& s) { s.SetBytes(tocA, longer); }, true, Flatten(kFirstSet)},
        {"one byte short of its entries", [&](DirectStore& s) { s.SetBytes(tocA, cut(hubToc.size() - 1)); }, false, {}},
        {"shorter than a header", [&](DirectStore& s) { s.SetBytes(tocA, cut(19)); }, false, {}},
        {"count above the entries", [&](DirectStore& s) { s.SetBytes(tocA, with(16, 3)); }, false, {}},
        {"image emptied", [](DirectStore& s) { s.SetBytes({kSdkB, 3}, {}); }, false, {}},
        {"image missing", [](DirectStore& s) { s.Set({kSdkB, 3}, PROPVARIANT{}); }, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DirectStore bus(GuidToKivUuid(kBus));  // undo the last case's damage, which the hub's writer would refuse
            bus.SetBytes(tocA, hubToc);
            bus.SetBytes({kSdkB, 3}, {8});
        }
        StoreSet(kFirstSet);  // a new, ready sequence number
        {
            DirectStore bus(GuidToKivUuid(kBus));
            c.damage(bus);
        }
        SettingsCache cache;
        cache.sequenceNumber = 0;
        cache.settings[kMusic][Key(kSdkB, 3)].bytes = {0xCC};
        const Flat before = Flatten(cache);
        ASSERT_EQ(Read(cache), c.taken);
        if (c.taken) {
            EXPECT_EQ(cache.sequenceNumber, HubDescriptor().sequenceNumber);
            EXPECT_EQ(Flatten(cache), c.expected);
        } else {
            EXPECT_EQ(cache.sequenceNumber, 0u);
            EXPECT_EQ(Flatten(cache), before);
        }
    }
}

TEST_F(SettingsReader, ADamagedCommonStoreFileIsNotRead) {
    SettingsCache cache;
    const auto path = Kiv::Platform::PropertyStorePath(
        {Kiv::Platform::Utf8ToUtf16(kEndpointId), Kiv::Platform::StoreKind::Effects, kProduct});
    StoreSet(kSecondSet);
    // Torn: the file cut in the middle of its values.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
    std::vector<std::string> reports;
    Kiv::Platform::SetPropertyStoreReporter([&](const std::string& m) { reports.push_back(m); });
    EXPECT_FALSE(Read(cache));
    Kiv::Platform::SetPropertyStoreReporter({});
    EXPECT_FALSE(reports.empty());
    EXPECT_EQ(cache.sequenceNumber, std::nullopt);
    EXPECT_TRUE(cache.settings.empty());
}

TEST_F(SettingsReader, EndpointsAndProductsAreKeptApart) {
    // An endpoint that appears after the storage was made.
    AddRenderEndpoint(kLateEndpointId, kLateEndpointGuid);
    StoreSet(kSecondSet, kLateEndpointId);
    SettingsCache cache;
    EXPECT_FALSE(reader->RetrieveEndpointSettings(kLateEndpointGuid, kBus, cache));  // no store opened yet
    auto late = Device(kLateEndpointId);
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(reader->OpenEffectsPropertyStoreForEndpoint(late.get(), kLateEndpointGuid, kBus));
    ASSERT_TRUE(reader->OpenEffectsPropertyStoreForEndpoint(late.get(), kLateEndpointGuid, kBus));
    ASSERT_TRUE(reader->RetrieveEndpointSettings(kLateEndpointGuid, kBus, cache));
    EXPECT_EQ(Flatten(cache), Flatten(kSecondSet));

    // A bus the endpoint does not carry.
    EXPECT_FALSE(reader->OpenEffectsPropertyStoreForEndpoint(late.get(), kLateEndpointGuid, kMovie));
    EXPECT_FALSE(reader->RetrieveEndpointSettings(kLateEndpointGuid, kMovie, cache));

    // One storage per product for the process.
    IKivParameterStorage* first = GetParameterStorage(kProduct);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetParameterStorage(kProduct), first);
    IKivParameterStorage* other = GetParameterStorage(kMusic);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    ASSERT_TRUE(first->OpenEffectsPropertyStoreForEndpoint(device.get(), kEndpointGuid, kBus));
    EXPECT_FALSE(other->OpenEffectsPropertyStoreForEndpoint(device.get(), kEndpointGuid, kBus));  // no such common store
    SettingsCache viaProcess;
    EXPECT_TRUE(first->RetrieveEndpointSettings(kEndpointGuid, kBus, viaProcess));

    // The library's unload releases them: the product's next storage is a new
    // one, which has opened no store yet.
    KivApoReleaseSharedObjectsAtUnload();
    IKivParameterStorage* fresh = GetParameterStorage(kProduct);
    ASSERT_NE(fresh, nullptr);
    SettingsCache afterUnload;
    EXPECT_FALSE(fresh->RetrieveEndpointSettings(kEndpointGuid, kBus, afterUnload));
    ReleaseParameterStorage();
}

}  // namespace ParameterStorageTests
}  // namespace
