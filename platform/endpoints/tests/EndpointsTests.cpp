#include "kiv/platform/Endpoints.h"

#include <gtest/gtest.h>

#include "kiv/platform/Guid.h"
#include "kiv/testing/TempDirectory.h"

using namespace Kiv::Platform;

namespace {

constexpr GUID kProduct = MakeGuid("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");
constexpr GUID kBus = MakeGuid("11112222-3333-4444-5555-666677778888");
constexpr GUID kOther = MakeGuid("99990000-0000-0000-0000-000000000001");
const std::u16string kSpeakers = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}";
const std::u16string kHeadphones = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000002}";

template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
    void** out() { return reinterpret_cast<void**>(&p); }
};

class EndpointsTests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(AddEndpoint({kSpeakers, eRender, DEVICE_STATE_ACTIVE, {kProduct, kBus}}), S_OK);
        ASSERT_EQ(AddEndpoint({kHeadphones, eRender, DEVICE_STATE_UNPLUGGED, {kProduct}}), S_OK);
        ASSERT_EQ(CreateMMDeviceEnumerator(CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.out()), S_OK);
    }
    Kiv::Testing::TempSystemRoot root;
    Ref<IMMDeviceEnumerator> enumerator;
};

TEST_F(EndpointsTests, ListingRoundTrips) {
    const auto all = ListEndpoints();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, kSpeakers);
    EXPECT_EQ(all[0].storeClassIds, (std::vector<GUID>{kProduct, kBus}));
    EXPECT_EQ(all[1].id, kHeadphones);
    EXPECT_EQ(all[1].state, DEVICE_STATE_UNPLUGGED);
    EXPECT_FALSE(FindEndpoint(u"{missing}"));
    EXPECT_EQ(AddEndpoint({u"", eRender, DEVICE_STATE_ACTIVE, {}}), E_INVALIDARG);
}

TEST_F(EndpointsTests, GetDeviceAndState) {
    Ref<IMMDevice> missing;
    EXPECT_EQ(enumerator->GetDevice(u"{missing}", &missing.p), E_NOTFOUND);
    EXPECT_EQ(missing.p, nullptr);

    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(kHeadphones.c_str(), &device.p), S_OK);
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
    // The state is read from the listing each time.
    ASSERT_EQ(AddEndpoint({kHeadphones, eRender, DEVICE_STATE_ACTIVE, {kProduct}}), S_OK);
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
}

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
        EXPECT_EQ(fx.p != nullptr, c.result == S_OK) << c.name;
    }
    PropVariantClear(&product);
    PropVariantClear(&other);
}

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
    ASSERT_EQ(OpenPropertyStore({kSpeakers, StoreKind::Effects, kBus}, STGM_READ, &direct.p), S_OK);
    PROPVARIANT got;
    ASSERT_EQ(direct->GetValue({kBus, 3}, &got), S_OK);
    EXPECT_EQ(got.vt, VT_UI4);
    EXPECT_EQ(got.ulVal, 42u);

    // The device properties are a store of their own.
    Ref<IPropertyStore> properties;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &properties.p), S_OK);
    ASSERT_EQ(properties->GetValue({kBus, 3}, &got), S_OK);
    EXPECT_EQ(got.vt, VT_EMPTY);
    EXPECT_EQ(properties->SetValue({kBus, 3}, v), STG_E_ACCESSDENIED);
}

}  // namespace
