/*
 * Tests the endpoint listing and the MMDevice interfaces built on it. The fixture adds active
 * speakers with two store classes and unplugged headphones with one, then opens the enumerator.
 * The tests change the listing through functions such as AddEndpoint and SetEndpointState and look
 * at the result through COM objects, or write through one route and read through the other.
 * Interface pointers are held in Ref, which releases them when a scope ends.
 */
#include "kiv/platform/Endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kiv/platform/Guid.h"
#include "kiv/testing/TempDirectory.h"

using namespace Kiv::Platform;

namespace {

constexpr GUID kProduct = MakeGuid("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");
constexpr GUID kBus = MakeGuid("11112222-3333-4444-5555-666677778888");
// Neither fixture endpoint carries this class, so it serves as the well-formed id that Activate
// must not find.
constexpr GUID kOther = MakeGuid("99990000-0000-0000-0000-000000000001");
const std::u16string kSpeakers = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}";
const std::u16string kHeadphones = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000002}";

// Holds one COM reference and releases it at the end of the scope. It is not to be copied, since
// both copies would release the same reference.
template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
    // For calls that return an interface through void**. The stored pointer is overwritten without
    // a release, so pass only an empty Ref.
    void** out() { return reinterpret_cast<void**>(&p); }
};

class EndpointsTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The two endpoints differ in state and in store classes, which lets the tests tell
        // filtering by state from lookup by class.
        ASSERT_EQ(AddEndpoint({kSpeakers, eRender, DEVICE_STATE_ACTIVE, {kProduct, kBus}}), S_OK);
        ASSERT_EQ(AddEndpoint({kHeadphones, eRender, DEVICE_STATE_UNPLUGGED, {kProduct}}), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.out()),
                  S_OK);
    }
    void TearDown() override {
        // The enumerator has to go before CoUninitialize, while the destructor of Ref would run
        // only after TearDown. Clearing the pointer keeps that destructor from releasing it a
        // second time.
        if (enumerator.p != nullptr) enumerator.p->Release();
        enumerator.p = nullptr;
        CoUninitialize();
    }
    Kiv::Testing::TempSystemRoot root;
    Ref<IMMDeviceEnumerator> enumerator;
};

TEST_F(EndpointsTests, ListingRoundTrips) {
    const auto all = ListEndpoints();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, kSpeakers);
    // The order of the store classes must survive the round trip as well, because the vectors are
    // compared element by element.
    EXPECT_EQ(all[0].storeClassIds, (std::vector<GUID>{kProduct, kBus}));
    EXPECT_EQ(all[1].id, kHeadphones);
    EXPECT_EQ(all[1].state, DEVICE_STATE_UNPLUGGED);
    EXPECT_FALSE(FindEndpoint(u"{missing}"));
    EXPECT_EQ(AddEndpoint({u"", eRender, DEVICE_STATE_ACTIVE, {}}), E_INVALIDARG);
}

TEST_F(EndpointsTests, GetDeviceAndState) {
    Ref<IMMDevice> missing;
    EXPECT_EQ(enumerator->GetDevice(u"{missing}", &missing.p), E_NOTFOUND);
    // A failed lookup leaves the pointer null, so Ref has nothing to release.
    EXPECT_EQ(missing.p, nullptr);

    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(kHeadphones.c_str(), &device.p), S_OK);
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
    // The state is read from the listing each time.
    ASSERT_EQ(AddEndpoint({kHeadphones, eRender, DEVICE_STATE_ACTIVE, {kProduct}}), S_OK);
    // The device object was obtained before the change. Adding an id that is already listed
    // replaces its entry, and the old object must report the new state.
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
}

// Activate takes the store class as a CLSID in its activation value. The table separates a class
// the endpoint lacks (E_NOTFOUND) from a value that names no class (E_INVALIDARG) and from an
// unsupported interface (E_NOINTERFACE).
TEST_F(EndpointsTests, ActivateOnlyTheStoreClassesTheEndpointCarries) {
    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(kSpeakers.c_str(), &device.p), S_OK);
    PROPVARIANT product, other, wrongKind, none;
    InitPropVariantFromCLSID(kProduct, &product);
    InitPropVariantFromCLSID(kOther, &other);
    InitPropVariantFromUInt32(1, &wrongKind);
    PropVariantInit(&none);
    struct Case {
        const char* name;
        IID iid;
        PROPVARIANT* params;
        HRESULT result;
    } cases[] = {
        {"carried class", IID_IAudioSystemEffectsPropertyStore, &product, S_OK},
        {"class not carried", IID_IAudioSystemEffectsPropertyStore, &other, E_NOTFOUND},
        {"activation value not a CLSID", IID_IAudioSystemEffectsPropertyStore, &wrongKind, E_INVALIDARG},
        {"empty activation value", IID_IAudioSystemEffectsPropertyStore, &none, E_INVALIDARG},
        {"no activation value", IID_IAudioSystemEffectsPropertyStore, nullptr, E_INVALIDARG},
        {"another interface", IID_IMMDevice, &product, E_NOINTERFACE},
    };
    for (auto& c : cases) {
        Ref<IAudioSystemEffectsPropertyStore> fx;
        EXPECT_EQ(device->Activate(c.iid, CLSCTX_INPROC_SERVER, c.params, fx.out()), c.result) << c.name;
        // The pointer must be set exactly when the call succeeds; anything left in it after a
        // failure would be released by Ref.
        EXPECT_EQ(fx.p != nullptr, c.result == S_OK) << c.name;
    }
    // A CLSID value owns allocated memory and needs clearing. The number and the empty value own
    // none.
    PropVariantClear(&product);
    PropVariantClear(&other);
}

// Writes 42 through the activated effects interface and reads it back through OpenPropertyStore
// with the same endpoint, kind and class, which shows that both routes lead to one store.
TEST_F(EndpointsTests, UserStoreIsTheEndpointsStoreOfThatClass) {
    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(kSpeakers.c_str(), &device.p), S_OK);
    PROPVARIANT bus;
    InitPropVariantFromCLSID(kBus, &bus);
    Ref<IAudioSystemEffectsPropertyStore> fx;
    ASSERT_EQ(device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_INPROC_SERVER, &bus, fx.out()), S_OK);
    PropVariantClear(&bus);
    Ref<IPropertyStore> user;
    ASSERT_EQ(fx->OpenUserPropertyStore(STGM_READWRITE, &user.p), S_OK);
    PROPVARIANT v;
    InitPropVariantFromUInt32(42, &v);
    ASSERT_EQ(user->SetValue({kBus, 3}, v), S_OK);

    Ref<IPropertyStore> direct;
    // The value is visible to a second store object although the first is still open and Commit
    // was not called.
    ASSERT_EQ(OpenPropertyStore({kSpeakers, StoreKind::Effects, kBus}, STGM_READ, &direct.p), S_OK);
    PROPVARIANT got;
    ASSERT_EQ(direct->GetValue({kBus, 3}, &got), S_OK);
    EXPECT_EQ(got.vt, VT_UI4);
    EXPECT_EQ(got.ulVal, 42u);

    // The device properties are a store of their own.
    Ref<IPropertyStore> properties;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &properties.p), S_OK);
    // Reading a key that is not there succeeds and yields VT_EMPTY, so the type is what shows that
    // the value 42 did not leak into the device store.
    ASSERT_EQ(properties->GetValue({kBus, 3}, &got), S_OK);
    EXPECT_EQ(got.vt, VT_EMPTY);
    // This store was opened with STGM_READ, so writing is refused when SetValue is called.
    EXPECT_EQ(properties->SetValue({kBus, 3}, v), STG_E_ACCESSDENIED);
}

// With the two endpoints added here, the listing has three render endpoints (active, unplugged,
// disabled) and one active capture endpoint. The mask is a set of state bits: unplugged (8) or
// disabled (2) gives 10, which selects the headphones and the disabled endpoint but not the active
// speakers (1).
TEST_F(EndpointsTests, EnumerationByFlowAndStateMask) {
    const std::u16string kMicrophone = u"{0.0.1.00000000}.{bbbbbbbb-0000-0000-0000-000000000001}";
    const std::u16string kDisabled = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000003}";
    ASSERT_EQ(AddEndpoint({kMicrophone, eCapture, DEVICE_STATE_ACTIVE, {}}), S_OK);
    ASSERT_EQ(AddEndpoint({kDisabled, eRender, DEVICE_STATE_DISABLED, {}}), S_OK);
    struct Case {
        EDataFlow flow;
        DWORD mask;
        std::vector<std::u16string> ids;
    } cases[] = {
        {eRender, DEVICE_STATEMASK_ALL, {kSpeakers, kHeadphones, kDisabled}},
        {eRender, DEVICE_STATE_ACTIVE, {kSpeakers}},
        {eRender, DEVICE_STATE_UNPLUGGED | DEVICE_STATE_DISABLED, {kHeadphones, kDisabled}},
        {eCapture, DEVICE_STATEMASK_ALL, {kMicrophone}},
        {eAll, DEVICE_STATE_ACTIVE, {kSpeakers, kMicrophone}},
        {eRender, 0, {}},
    };
    for (const auto& c : cases) {
        Ref<IMMDeviceCollection> collection;
        ASSERT_EQ(enumerator->EnumAudioEndpoints(c.flow, c.mask, &collection.p), S_OK);
        UINT count = 0;
        ASSERT_EQ(collection->GetCount(&count), S_OK);
        std::vector<std::u16string> ids;
        for (UINT i = 0; i < count; ++i) {
            Ref<IMMDevice> device;
            ASSERT_EQ(collection->Item(i, &device.p), S_OK);
            LPWSTR id = nullptr;
            ASSERT_EQ(device->GetId(&id), S_OK);
            // The text is copied before it is freed; GetId allocates the string and the caller
            // returns it with CoTaskMemFree.
            ids.emplace_back(id);
            CoTaskMemFree(id);
            Ref<IMMEndpoint> endpoint;
            ASSERT_EQ(device->QueryInterface(IID_IMMEndpoint, endpoint.out()), S_OK);
            EDataFlow flow = eAll;
            ASSERT_EQ(endpoint->GetDataFlow(&flow), S_OK);
            // eAll is a filter, not a property of an endpoint, so under it either direction is
            // accepted.
            EXPECT_TRUE(c.flow == eAll || flow == c.flow);
        }
        // Both sides are sorted, so the test does not depend on the order of the collection.
        std::sort(ids.begin(), ids.end());
        auto expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << "flow " << c.flow << " mask " << c.mask;
        Ref<IMMDevice> past;
        // Valid indexes end at count - 1. For the mask 0 the collection is empty, so even index 0
        // is refused.
        EXPECT_EQ(collection->Item(count, &past.p), E_INVALIDARG);
    }
    Ref<IMMDeviceCollection> none;
    // 0x10 lies outside DEVICE_STATEMASK_ALL (0xF), and 3 is past eAll (2), the last usable flow.
    // Unlike the mask 0, which is valid and matches nothing, these are errors.
    EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0x10, &none.p), E_INVALIDARG);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), 1, &none.p), E_INVALIDARG);
}

TEST_F(EndpointsTests, DefaultEndpointPerFlowAndRoleOnlyWhenActive) {
    Ref<IMMDevice> device;
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device.p), E_NOTFOUND);
    // E_NOTFOUND is the Win32 code 1168 (0x490) in HRESULT form, 0x80070000 + 0x490. The cast is
    // needed because HRESULT is signed.
    EXPECT_EQ(static_cast<std::uint32_t>(E_NOTFOUND), 0x80070490u);
    ASSERT_EQ(SetDefaultEndpoint(eRender, eMultimedia, kSpeakers), S_OK);
    // An endpoint that is not active can be stored as a default. The check comes at lookup, which
    // then answers E_NOTFOUND.
    ASSERT_EQ(SetDefaultEndpoint(eRender, eConsole, kHeadphones), S_OK);
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device.p), S_OK);
    LPWSTR id = nullptr;
    ASSERT_EQ(device->GetId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), kSpeakers);
    CoTaskMemFree(id);
    Ref<IMMDevice> other;
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &other.p), E_NOTFOUND);  // unplugged
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia, &other.p), E_NOTFOUND);
    // A default belongs to one direction, so eAll is an invalid argument and not merely a missing
    // default.
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eMultimedia, &other.p), E_INVALIDARG);
    ASSERT_EQ(SetDefaultEndpoint(eRender, eMultimedia, u""), S_OK);
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &other.p), E_NOTFOUND);
    // The stored choice for the console role is still there: it survived both the headphones being
    // unplugged and the change to the multimedia role.
    EXPECT_EQ(GetDefaultEndpoint(eRender, eConsole), kHeadphones);
}

// Ids with path meaning must be turned down by each function that takes one. The functions that
// change the listing answer E_INVALIDARG, while lookups treat such an id as not listed.
TEST_F(EndpointsTests, IdsThatWouldLeaveTheEndpointsFolderAreRefused) {
    for (const char16_t* id : {u".", u"..", u"../escape", u"a/b", u"a\\b"}) {
        const std::u16string text(id);
        EXPECT_EQ(AddEndpoint({text, eRender, DEVICE_STATE_ACTIVE, {kProduct}}), E_INVALIDARG);
        EXPECT_FALSE(FindEndpoint(text));
        EXPECT_EQ(RemoveEndpoint(text), E_INVALIDARG);
        EXPECT_EQ(SetEndpointState(text, DEVICE_STATE_ACTIVE), E_INVALIDARG);
        EXPECT_EQ(SetDefaultEndpoint(eRender, eConsole, text), E_INVALIDARG);
        Ref<IMMDevice> device;
        EXPECT_EQ(enumerator->GetDevice(text.c_str(), &device.p), E_NOTFOUND);
    }
    // With ids used as folder names below "endpoints", ".." would put the file directly in the
    // root and "." in the endpoints folder itself. Neither file may exist.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "endpoint.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "endpoints" / "endpoint.txt"));
    EXPECT_EQ(ListEndpoints().size(), 2u);
}

TEST_F(EndpointsTests, RemovingAndDisablingChangeTheListingAndKeepTheStores) {
    {
        // The inner scope releases the writing store before the endpoint is disabled and removed.
        Ref<IPropertyStore> store;
        ASSERT_EQ(OpenPropertyStore({kSpeakers, StoreKind::Effects, kProduct}, STGM_READWRITE, &store.p), S_OK);
        PROPVARIANT v;
        InitPropVariantFromUInt32(7, &v);
        ASSERT_EQ(store->SetValue({kProduct, 2}, v), S_OK);
    }
    ASSERT_EQ(SetEndpointState(kSpeakers, DEVICE_STATE_DISABLED), S_OK);
    EXPECT_EQ(FindEndpoint(kSpeakers)->state, DEVICE_STATE_DISABLED);
    // Changing the state leaves the store classes of the entry as they were.
    EXPECT_EQ(FindEndpoint(kSpeakers)->storeClassIds, (std::vector<GUID>{kProduct, kBus}));
    ASSERT_EQ(RemoveEndpoint(kSpeakers), S_OK);
    EXPECT_FALSE(FindEndpoint(kSpeakers));
    EXPECT_EQ(RemoveEndpoint(kSpeakers), E_NOTFOUND);
    Ref<IMMDevice> device;
    EXPECT_EQ(enumerator->GetDevice(kSpeakers.c_str(), &device.p), E_NOTFOUND);
    // The endpoint comes back under the same id, and the 7 written before the removal must still
    // be readable. Removing therefore drops the listing entry, not the property stores.
    ASSERT_EQ(AddEndpoint({kSpeakers, eRender, DEVICE_STATE_ACTIVE, {kProduct}}), S_OK);
    Ref<IPropertyStore> store;
    ASSERT_EQ(OpenPropertyStore({kSpeakers, StoreKind::Effects, kProduct}, STGM_READ, &store.p), S_OK);
    PROPVARIANT got;
    ASSERT_EQ(store->GetValue({kProduct, 2}, &got), S_OK);
    EXPECT_EQ(got.ulVal, 7u);
}

TEST_F(EndpointsTests, DevicePropertiesOpenForWriting) {
    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(kSpeakers.c_str(), &device.p), S_OK);
    // Both writing modes must give a store that accepts SetValue, in contrast to the STGM_READ
    // store, which refuses it.
    for (DWORD access : {STGM_WRITE, STGM_READWRITE}) {
        Ref<IPropertyStore> store;
        ASSERT_EQ(device->OpenPropertyStore(access, &store.p), S_OK) << access;
        PROPVARIANT v;
        InitPropVariantFromUInt32(access, &v);
        EXPECT_EQ(store->SetValue({kBus, 9}, v), S_OK) << access;
    }
}

}  // namespace
