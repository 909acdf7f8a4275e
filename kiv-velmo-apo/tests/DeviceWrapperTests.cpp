#include <gtest/gtest.h>

#include <thread>

#include "KivDeviceWrappers.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace DeviceWrapperTests {

constexpr GUID kBus = Kiv::Platform::MakeGuid("C2B0A001-8789-47C9-B1C6-D51E111BAB92");
constexpr GUID kOtherBus = Kiv::Platform::MakeGuid("5AE158DB-FBB2-4428-8840-92E6C23F9FF8");
constexpr GUID kContext = Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");
const std::u16string kSpeakers = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}";
const std::u16string kHeadphones = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000002}";
const std::u16string kDisabled = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000003}";
const std::u16string kMicrophone = u"{0.0.1.00000000}.{aaaaaaaa-0000-0000-0000-000000000004}";
const PROPERTYKEY kKey{kContext, 7};

class DeviceWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Kiv::Platform::AddEndpoint({kSpeakers, eRender, DEVICE_STATE_ACTIVE, {kBus}}), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_com = true;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&m_enumerator)),
                  S_OK);
        ASSERT_EQ(m_enumerator->GetDevice(kSpeakers.c_str(), &m_device), S_OK);
    }
    void TearDown() override {
        if (m_device) {
            EXPECT_EQ(m_device->Release(), 0u);  // every wrapper gave its references back
        }
        if (m_enumerator) {
            EXPECT_EQ(m_enumerator->Release(), 0u);
        }
        if (m_com) CoUninitialize();
    }
    // An object's reference count, read without changing it.
    static ULONG References(IUnknown* object) {
        object->AddRef();
        return object->Release();
    }
    ULONG References() { return References(m_device); }

    Kiv::Testing::TempSystemRoot m_root;
    bool m_com = false;
    IMMDeviceEnumerator* m_enumerator = nullptr;
    IMMDevice* m_device = nullptr;
};

TEST_F(DeviceWrappers, DeviceStoresAndActivation) {
    EXPECT_EQ(CreateKivMMDevice(nullptr), nullptr);
    auto device = CreateKivMMDevice(m_device);
    EXPECT_EQ(References(), 2u);

    // Access 2 is read-write: a value set through it reads back through a read-only store.
    auto properties = device->OpenPropertyStore(2);
    ASSERT_NE(properties, nullptr);
    auto value = CreateKivPropertyVariant();
    InitPropVariantFromUInt32(5, value->Clear());
    EXPECT_TRUE(properties->SetValue(kKey, value.get()));

    auto parameters = CreateKivPropertyVariant();
    ASSERT_TRUE(parameters->SetClsid(kBus));
    auto effects = CreateKivAudioSystemEffectsPropertyStore();
    EXPECT_EQ(effects->GetIid(), IID_IAudioSystemEffectsPropertyStore);
    EXPECT_EQ(effects->OpenUserPropertyStore(0), nullptr);  // empty until activated
    EXPECT_FALSE(device->Activate(effects.get(), nullptr, 0));
    EXPECT_FALSE(device->Activate(nullptr, parameters.get(), 0));
    // The stand-in serves the store in process only.
    EXPECT_FALSE(device->Activate(effects.get(), parameters.get(), 2));
    ASSERT_TRUE(device->Activate(effects.get(), parameters.get(), 0));
    // The receiving slot is handed over only while it is empty.
    EXPECT_FALSE(device->Activate(effects.get(), parameters.get(), 9));

    auto user = effects->OpenUserPropertyStore(2);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(user->SetValue(kKey, value.get()));
    auto read = effects->OpenUserPropertyStore(0)->GetValue(kKey);
    std::uint32_t number = 0;
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(read->GetUInt32(number));
    EXPECT_EQ(number, 5u);

    // A store class the endpoint does not carry cannot be activated.
    auto other = CreateKivAudioSystemEffectsPropertyStore();
    ASSERT_TRUE(parameters->SetClsid(kOtherBus));
    EXPECT_FALSE(device->Activate(other.get(), parameters.get(), 0));
    EXPECT_EQ(other->OpenUserPropertyStore(0), nullptr);
}

TEST_F(DeviceWrappers, NotificationDescriptorsHoldTheirDevices) {
    auto device = CreateKivMMDevice(m_device);
    auto descriptor = CreateKivApoNotificationDescriptor();
    EXPECT_FALSE(descriptor->SetEndpointVolume(device.get(), 0));  // no array yet
    ASSERT_TRUE(descriptor->Allocate(2));
    EXPECT_FALSE(descriptor->SetEndpointVolume(device.get(), 2));  // index equal to the count
    EXPECT_FALSE(descriptor->SetEndpointVolume(nullptr, 0));
    ASSERT_TRUE(descriptor->SetEndpointVolume(device.get(), 0));
    EXPECT_EQ(References(), 3u);
    // Setting the same index again releases the first reference.
    ASSERT_TRUE(descriptor->SetSystemEffectsPropertyChange(device.get(), kContext, 0));
    EXPECT_EQ(References(), 3u);
    ASSERT_TRUE(descriptor->SetEndpointPropertyChange(device.get(), 1));
    EXPECT_EQ(References(), 4u);

    std::uint32_t count = 0;
    APO_NOTIFICATION_DESCRIPTOR* array = descriptor->Detach(count);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0].type, APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE);
    EXPECT_EQ(array[0].audioSystemEffectsPropertyChange.device, m_device);
    EXPECT_EQ(array[0].audioSystemEffectsPropertyChange.propertyStoreContext, kContext);
    EXPECT_EQ(array[1].type, APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE);
    EXPECT_EQ(array[1].audioEndpointPropertyChange.device, m_device);
    // Handed over: the wrapper holds nothing more, the caller owns array and references.
    EXPECT_EQ(descriptor->Detach(count), nullptr);
    EXPECT_FALSE(descriptor->SetEndpointVolume(device.get(), 0));
    descriptor.reset();
    EXPECT_EQ(References(), 4u);
    for (std::uint32_t i = 0; i < 2; ++i) array[i].audioEndpointVolume.device->Release();
    CoTaskMemFree(array);

    // An array never handed over gives its references back when the wrapper goes.
    descriptor = CreateKivApoNotificationDescriptor();
    ASSERT_TRUE(descriptor->Allocate(3));
    ASSERT_TRUE(descriptor->SetEndpointVolume(device.get(), 2));
    ASSERT_TRUE(descriptor->Allocate(1));  // a new array frees the old one
    EXPECT_EQ(References(), 2u);
    ASSERT_TRUE(descriptor->SetEndpointVolume(device.get(), 0));
    descriptor.reset();
    EXPECT_EQ(References(), 2u);
}

TEST_F(DeviceWrappers, DeviceId) {
    EXPECT_EQ(CreateKivMMDevice(m_device)->GetId(), kSpeakers);
    EXPECT_EQ(References(), 1u);
}

TEST_F(DeviceWrappers, EnumeratorListsEveryRenderEndpoint) {
    ASSERT_EQ(Kiv::Platform::AddEndpoint({kHeadphones, eRender, DEVICE_STATE_UNPLUGGED, {kBus}}), S_OK);
    ASSERT_EQ(Kiv::Platform::AddEndpoint({kDisabled, eRender, DEVICE_STATE_DISABLED, {}}), S_OK);
    ASSERT_EQ(Kiv::Platform::AddEndpoint({kMicrophone, eCapture, DEVICE_STATE_ACTIVE, {kBus}}), S_OK);

    auto enumerator = CreateKivMMDeviceEnumerator();
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(), nullptr);  // empty until created
    ASSERT_TRUE(enumerator->Create());
    auto collection = enumerator->EnumAudioEndpoints();
    ASSERT_NE(collection, nullptr);
    EXPECT_FALSE(collection->IsEmpty());

    // Render only, in every state, in id order.
    const std::u16string expected[] = {kSpeakers, kHeadphones, kDisabled};
    ASSERT_EQ(collection->GetCount(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto device = collection->Item(i);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetId(), expected[i]);
        EXPECT_EQ(References(device->Device()), 1u);  // the wrapper holds the only reference
    }
    EXPECT_EQ(collection->Item(3), nullptr);
    auto last = collection->GetLastDevice();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetId(), kDisabled);

    // The collection was fixed when it was made; a new enumeration sees the change.
    ASSERT_EQ(Kiv::Platform::RemoveEndpoint(kDisabled), S_OK);
    EXPECT_EQ(collection->GetCount(), 3u);
    EXPECT_EQ(enumerator->EnumAudioEndpoints()->GetLastDevice()->GetId(), kHeadphones);
    // Created again, the wrapper gives the first enumerator back (leak-checked at exit).
    ASSERT_TRUE(enumerator->Create());

    for (const auto& id : {kSpeakers, kHeadphones}) ASSERT_EQ(Kiv::Platform::RemoveEndpoint(id), S_OK);
    auto none = enumerator->EnumAudioEndpoints();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetCount(), 0u);
    EXPECT_EQ(none->Item(0), nullptr);
    EXPECT_EQ(none->GetLastDevice(), nullptr);
}

TEST_F(DeviceWrappers, EnumeratorNeedsCom) {
    // CoCreateInstance refuses a thread that has not initialised COM.
    bool created = true;
    bool listed = true;
    std::thread([&] {
        auto enumerator = CreateKivMMDeviceEnumerator();
        created = enumerator->Create();
        listed = enumerator->EnumAudioEndpoints() != nullptr;
    }).join();
    EXPECT_FALSE(created);
    EXPECT_FALSE(listed);
}

TEST_F(DeviceWrappers, CollectionReferences) {
    EXPECT_TRUE(CreateKivMMDeviceCollection(nullptr)->IsEmpty());
    EXPECT_EQ(CreateKivMMDeviceCollection(nullptr)->GetCount(), 0u);
    EXPECT_EQ(CreateKivMMDeviceCollection(nullptr)->GetLastDevice(), nullptr);

    IMMDeviceCollection* raw = nullptr;
    ASSERT_EQ(m_enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &raw), S_OK);
    {
        auto collection = CreateKivMMDeviceCollection(raw);
        EXPECT_EQ(References(raw), 2u);
        auto device = collection->GetLastDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetId(), kSpeakers);
    }
    EXPECT_EQ(References(raw), 1u);

    // The initialisation structure's collection is wrapped with an added
    // reference; a null one gives an empty wrapper, no structure none.
    APOInitSystemEffects2 init{};
    init.APOInit.cbSize = sizeof(init);
    init.pDeviceCollection = raw;
    auto effects = CreateKivApoInitSystemEffects();
    EXPECT_EQ(effects->GetDeviceCollection(), nullptr);
    ASSERT_TRUE(effects->Initialize(sizeof(init), &init));
    {
        auto collection = effects->GetDeviceCollection();
        ASSERT_NE(collection, nullptr);
        EXPECT_EQ(References(raw), 2u);
        ASSERT_EQ(collection->GetCount(), 1u);
        EXPECT_EQ(collection->GetLastDevice()->GetId(), kSpeakers);
    }
    init.pDeviceCollection = nullptr;
    auto empty = effects->GetDeviceCollection();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_EQ(raw->Release(), 0u);
}

}  // namespace DeviceWrapperTests
}  // namespace
