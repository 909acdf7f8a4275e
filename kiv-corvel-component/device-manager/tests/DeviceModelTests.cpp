/*
 * Checks the pieces the device manager builds its device list from: hardware-id parsing, the
 * device record, state and text conversion, the property readers and the COM wrappers. The plain
 * functions are tested on literals. The reader tests create endpoints with the helpers of
 * DeviceFixture under a temporary system root, open them again through the enumerator, device and
 * store wrappers, and compare what the readers return. Failures are provoked with a property-store
 * interceptor, which is shared by the whole process and so has to be removed before a test ends.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "DeviceFixture.h"
#include "LogCapture.h"
#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/DevicePlatform.h"
#include "kiv/device-manager/EndpointPropertyReaders.h"
#include "kiv/hub-core/KivAppException.h"

using namespace Kiv::Audio::DeviceManager;
using namespace DeviceFixture;
using Kiv::Audio::App::RAIIDeviceEnumerator;
using Kiv::Audio::App::RAIIPropertyStore;
using Kiv::Audio::App::ScopedComInit;
using Kiv::Audio::ProductTuningModel::DeviceType;

namespace {

// Both markers have to be present, in either order, each followed by four hex digits of either
// case. The markers themselves match as VEN_, ven_, VID_ and the like, but not in mixed case.
TEST(HardwareIds, MarkersAreFoundAnywhereAndNeedFourHexDigits) {
    struct Case {
        const char16_t* text;
        bool parsed;
        std::uint16_t vendor, device;
    } cases[] = {
        {u"HDAUDIO\\FUNC_01&VEN_1A2B&DEV_3C4D&SUBSYS_0001", true, 0x1A2B, 0x3C4D},
        {u"USB\\VID_1a2b&PID_3c4d", true, 0x1A2B, 0x3C4D},
        {u"USB\\PID_3C4D&VID_1A2B", true, 0x1A2B, 0x3C4D},  // device marker first
        {u"x\\ven_0001&dev_ffff", true, 0x0001, 0xFFFF},
        {u"VEN_1A2B only", false, 0, 0},
        {u"VEN_1G2B&DEV_3C4D", false, 0, 0},
        {u"DEV_3C4D&VEN_1A2", false, 0, 0},  // fewer than four characters at the end
        {u"VEN_1A2B&DEV_", false, 0, 0},
        {u"Ven_1A2B&Dev_3C4D", false, 0, 0},  // markers are case-sensitive
        {u"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // 7 and 9 are marks that no row uses as an id. They have to survive a failed parse, even
        // one where the first marker was fine, as in "VEN_1A2B only": vendor must then still be 7
        // and not 0x1A2B.
        std::uint16_t vendor = 7, device = 9;
        EXPECT_EQ(ParseHardwareIds(c.text, vendor, device), c.parsed) << Kiv::Platform::Utf16ToUtf8(c.text);
        EXPECT_EQ(vendor, c.parsed ? c.vendor : 7) << Kiv::Platform::Utf16ToUtf8(c.text);
        EXPECT_EQ(device, c.parsed ? c.device : 9) << Kiv::Platform::Utf16ToUtf8(c.text);
    }
}

TEST(DeviceRecord, EqualAndOrderedByIdBytesAlone) {
    Device a("abc"), b("abc"), prefix("ab"), high("ab\xC3\xA9");
    // The two records differ in description and state, so the equality below holds only if those
    // fields are left out of the comparison.
    a.description = "one";
    b.description = "two";
    b.state = DeviceState::unplugged;
    EXPECT_EQ(a, b);
    EXPECT_LT(prefix, a);
    // With signed chars 0xC3 would be -61 and sort before 'c' (99); as an unsigned byte it is 195
    // and sorts after.
    EXPECT_LT(a, high);  // 'c' before the byte 0xC3: unsigned comparison
    Device copy = b;
    EXPECT_EQ(copy.description, "two");
    EXPECT_EQ(copy.state, DeviceState::unplugged);
    const Device& same = copy;
    // Assigning through a reference to the record itself is a self-assignment, which has to leave
    // the text intact.
    copy = same;
    EXPECT_EQ(copy.description, "two");
    // A new record has neither endpoint nor state until someone sets them, so "not known" can be
    // told from a real value.
    EXPECT_FALSE(Device("x").endpoint);
    EXPECT_FALSE(Device("x").state);
}

TEST(EndpointState, MapsToDeviceState) {
    EXPECT_EQ(DeviceStateFromEndpointState(DEVICE_STATE_ACTIVE), DeviceState::active);
    EXPECT_EQ(DeviceStateFromEndpointState(DEVICE_STATE_DISABLED), DeviceState::disabled);
    EXPECT_EQ(DeviceStateFromEndpointState(DEVICE_STATE_NOTPRESENT), DeviceState::disabled);
    EXPECT_EQ(DeviceStateFromEndpointState(DEVICE_STATE_UNPLUGGED), DeviceState::unplugged);
    // The endpoint states are single bits: 1, 2, 4 and 8. Of the others, 0 has no bit set, 3 is
    // active and disabled together, and 16 lies past the last one; none of them may map to a
    // state.
    for (DWORD other : {0u, 3u, 16u}) EXPECT_FALSE(DeviceStateFromEndpointState(other)) << other;
}

// The two directions refuse differently: wide text with a lone surrogate gives an empty string,
// while malformed UTF-8 throws std::range_error. Callers of the first have to test for empty.
TEST(IdConversion, InvalidTextIsRefused) {
    EXPECT_EQ(Kiv::Audio::App::WideToUtf8(u"caf\u00E9 \U0001F50A"), "caf\xC3\xA9 \xF0\x9F\x94\x8A");
    EXPECT_EQ(Kiv::Audio::App::WideToUtf8(std::u16string(1, u'\xD800') + u"x"), "");
    EXPECT_EQ(Kiv::Audio::App::WideToUtf8(std::u16string(1, u'\xDC00')), "");
    EXPECT_EQ(Kiv::Audio::App::Utf8ToWide("caf\xC3\xA9 \xF0\x9F\x94\x8A"), u"caf\u00E9 \U0001F50A");
    // In order: a lead byte with nothing after it, an overlong form of U+0000, the surrogate
    // U+D800, U+110000 just past the Unicode limit, and a continuation byte without a lead.
    for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"})
        EXPECT_THROW(Kiv::Audio::App::Utf8ToWide(bad), std::range_error);
}

class PropertyReaderTests : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(com.Result())); }

    // The device properties of `id`, opened for reading.
    struct Opened {
        // Members are initialised in the order they are declared, and each needs the one before
        // it: the enumerator finds the device, the device opens the store. Reordering them would
        // use an object before it is constructed.
        RAIIDeviceEnumerator enumerator;
        Kiv::Audio::App::RAIIDevice device;
        RAIIPropertyStore store;
        explicit Opened(const std::string& id)
            : device(enumerator.GetDeviceWithId(id)), store(device.Get(), false) {}
    };

    // The root is declared before COM so that it is created first and removed last, after COM has
    // been released.
    Kiv::Testing::TempSystemRoot root;
    ScopedComInit com;
};

// The first endpoint has each property in its proper kind, the second has them in wrong kinds. A
// wrong kind has to read as empty or no value and must not throw; throwing is kept for reads that
// fail.
TEST_F(PropertyReaderTests, RecordsHoldTheTextsOfTheStoreAndNothingForWrongKinds) {
    Endpoint speakers{"{0.0.0.00000000}.{d0000000-0000-0000-0000-000000000001}", DEVICE_STATE_ACTIVE, true,
                      Properties(u"Speakers", Speakers)};
    speakers.properties[K(PKEY_AudioEndpoint_GUID)] = u"{d0000000-0000-0000-0000-000000000001}";
    speakers.properties[K(DEVPKEY_Device_MatchingDeviceId)] = u"HDAUDIO\\FUNC_01&VEN_C0DE&DEV_0C0B";
    Add(speakers);
    Opened s(speakers.id);
    EXPECT_EQ(GetFriendlyNameFromPropertyStore(s.store.Get()), "Speakers");
    EXPECT_EQ(GetInterfaceFriendlyNameFromPropertyStore(s.store.Get()), "Speakers interface");
    EXPECT_EQ(GetDescriptionFromPropertyStore(s.store.Get()), "Speakers description");
    EXPECT_EQ(GetDevicePathFromPropertyStore(s.store.Get()), "\\\\?\\Speakers#path");
    EXPECT_EQ(GetEndpointGuidFromPropertyStore(s.store.Get()), "{d0000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(GetDeviceTypeFromPropertyStore(s.store.Get()), DeviceType::internalSpeaker);
    std::uint16_t vendor = 0, device = 0;
    EXPECT_TRUE(GetHardwareIdsFromPropertyStore(s.store.Get(), vendor, device));
    EXPECT_EQ(vendor, 0xC0DE);
    EXPECT_EQ(device, 0x0C0B);
    EXPECT_EQ(GetDeviceStateFromIMMDevice(s.device.Get()), DeviceState::active);
    // The wrapper has to give back the same id the endpoint was added with, since that id is what
    // the device is looked up by.
    EXPECT_EQ(s.device.GetId(), speakers.id);

    // Every text property as a number, the form factor and matching id as bytes.
    Endpoint wrong{"{0.0.0.00000000}.{d0000000-0000-0000-0000-000000000002}", DEVICE_STATE_NOTPRESENT, true, {}};
    for (const auto& key : {PKEY_Device_FriendlyName, PKEY_DeviceInterface_FriendlyName, PKEY_Device_DeviceDesc,
                            PKEY_Unknown_DevicePath, PKEY_AudioEndpoint_GUID})
        wrong.properties[K(key)] = ULONG{3};
    // These bytes are a little-endian 3, which as a number would be Headphones. The reader
    // therefore has to look at the kind of the value and not just at its memory.
    wrong.properties[K(PKEY_AudioEndpoint_FormFactor)] = std::vector<std::uint8_t>{3, 0, 0, 0};
    wrong.properties[K(DEVPKEY_Device_MatchingDeviceId)] = std::vector<std::uint8_t>{'V', 'E', 'N', '_'};
    Add(wrong);
    Opened w(wrong.id);
    EXPECT_EQ(GetFriendlyNameFromPropertyStore(w.store.Get()), "");
    EXPECT_EQ(GetInterfaceFriendlyNameFromPropertyStore(w.store.Get()), "");
    EXPECT_EQ(GetDescriptionFromPropertyStore(w.store.Get()), "");
    EXPECT_EQ(GetDevicePathFromPropertyStore(w.store.Get()), "");
    EXPECT_EQ(GetEndpointGuidFromPropertyStore(w.store.Get()), "");
    EXPECT_EQ(GetDeviceTypeFromPropertyStore(w.store.Get()), std::nullopt);
    // 5 marks both outputs, to show that a refused matching id leaves the vendor as it was.
    vendor = device = 5;
    EXPECT_FALSE(GetHardwareIdsFromPropertyStore(w.store.Get(), vendor, device));
    EXPECT_EQ(vendor, 5);
    EXPECT_EQ(GetDeviceStateFromIMMDevice(w.device.Get()), DeviceState::disabled);  // not present
}

// Line level counts as an external speaker, and headphones and headsets share one type. Form
// factors without a counterpart give no type instead of a default one.
TEST_F(PropertyReaderTests, FormFactorsGiveDeviceTypes) {
    const std::string id = "{0.0.0.00000000}.{d0000000-0000-0000-0000-000000000003}";
    Add({id, DEVICE_STATE_ACTIVE, true, {}});
    struct Case {
        ULONG formFactor;
        std::optional<DeviceType> type;
    } cases[] = {{RemoteNetworkDevice, std::nullopt},     {Speakers, DeviceType::internalSpeaker},
                 {LineLevel, DeviceType::externalSpeaker}, {Headphones, DeviceType::headphones},
                 {Microphone, std::nullopt},               {Headset, DeviceType::headphones},
                 {Handset, std::nullopt},                  {UnknownFormFactor, std::nullopt}};
    for (const auto& c : cases) {
        SetProperty(id, K(PKEY_AudioEndpoint_FormFactor), c.formFactor);
        // Each pass opens the endpoint again after its form factor was written, so the reader
        // works on a freshly opened store.
        Opened o(id);
        EXPECT_EQ(GetDeviceTypeFromPropertyStore(o.store.Get()), c.type) << c.formFactor;
    }
    Opened none(id);
    SetProperty(id, K(PKEY_AudioEndpoint_FormFactor), std::u16string(u"3"));
    EXPECT_EQ(GetDeviceTypeFromPropertyStore(none.store.Get()), std::nullopt);  // text holds no form factor
}

TEST_F(PropertyReaderTests, FailedReadsThrowTheirMessages) {
    const std::string id = "{0.0.0.00000000}.{d0000000-0000-0000-0000-000000000004}";
    Add({id, DEVICE_STATE_ACTIVE, true, Properties(u"Speakers", Speakers)});
    Opened o(id);
    // Only GetValue fails; opening and the other operations still succeed. The errors below
    // therefore come from the readers and not from the wrappers.
    Kiv::Platform::SetPropertyStoreInterceptor(
        [](Kiv::Platform::StoreOperation op, const Kiv::Platform::PropertyStoreId&, const PROPERTYKEY*,
           const PROPVARIANT*) { return op == Kiv::Platform::StoreOperation::GetValue ? E_FAIL : S_OK; });
    struct Case {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[&] { GetFriendlyNameFromPropertyStore(o.store.Get()); },
         "GetFriendlyNameFromPropertyStore pPropertyStore->GetValue PKEY_Device_FriendlyName failed."},
        {[&] { GetInterfaceFriendlyNameFromPropertyStore(o.store.Get()); },
         "GetInterfaceFriendlyNameFromPropertyStore pPropertyStore->GetValue PKEY_DeviceInterface_FriendlyName "
         "failed."},
        {[&] { GetDescriptionFromPropertyStore(o.store.Get()); },
         "GetDescriptionFromPropertyStore pPropertyStore->GetValue PKEY_Device_DeviceDesc failed."},
        {[&] { GetDevicePathFromPropertyStore(o.store.Get()); },
         "GetDevicePathFromPropertyStore pPropertyStore->GetValue PKEY_Unknown_DevicePath failed."},
        {[&] { GetDeviceTypeFromPropertyStore(o.store.Get()); },
         "GetDeviceTypeFromPropertyStore pPropertyStore->GetValue PKEY_AudioEndpoint_FormFactor failed."},
        {[&] { GetEndpointGuidFromPropertyStore(o.store.Get()); },
         "GetOstrelCombinedDeviceStateFromRegistry pPropertyStore->GetValue PKEY_AudioEndpoint_GUID failed."},
    };
    // An exception of a type not derived from std::runtime_error is not caught here and fails the
    // test by itself. The message is compared whole, so a changed wording in a reader has to be
    // changed here too.
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Unlike the other readers, this one answers a failed read with false and does not throw.
    std::uint16_t vendor = 1, device = 2;
    EXPECT_FALSE(GetHardwareIdsFromPropertyStore(o.store.Get(), vendor, device));
    // The interceptor outlives the test unless it is removed, and would make GetValue fail in
    // tests that run later in this process.
    Kiv::Platform::SetPropertyStoreInterceptor({});
}

TEST_F(PropertyReaderTests, WrappersReportTheirFailures) {
    const std::string unsupported = "{0.0.0.00000000}.{d0000000-0000-0000-0000-000000000005}";
    // State 0 has none of the state bits, so the endpoint can be found but its state cannot be
    // mapped.
    Add({unsupported, 0, true, {}});
    const RAIIDeviceEnumerator enumerator;
    const auto device = enumerator.GetDeviceWithId(unsupported);
    // The inner handler checks the text and then rethrows, because EXPECT_THROW needs the
    // exception to leave the block to see its type.
    EXPECT_THROW(
        {
            try {
                GetDeviceStateFromIMMDevice(device.Get());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetDeviceStateFromIMMDevice DeviceState not supported.");
                throw;
            }
        },
        std::runtime_error);
    try {
        enumerator.GetDeviceWithId("{missing}");
        ADD_FAILURE();
    } catch (const KivAppException& e) {
        EXPECT_STREQ(e.what(), "RAIIDeviceEnumerator GetDeviceWithId failed.");
    }
    {
        // The device was obtained earlier, so only the opening of its store fails. The braces end
        // the failure before the checks that follow.
        const StoreFailures failing({unsupported});
        try {
            RAIIPropertyStore store(device.Get(), false);
            ADD_FAILURE();
        } catch (const KivAppException& e) {
            EXPECT_STREQ(e.what(), "RAIIPropertyStore OpenPropertyStore failed. hr=0x80070015");
        }
    }
    // Having no default device is an ordinary result, an empty optional and an info line, while an
    // unknown id above is an exception.
    LogCapture log;
    EXPECT_FALSE(enumerator.GetDefaultDevice(eRender, eMultimedia));
    EXPECT_TRUE(log.Contains("info: No default device found!"));
    // With the same endpoint made default and set active, the same call now returns it.
    ASSERT_EQ(Kiv::Platform::SetDefaultEndpoint(eRender, eMultimedia, Kiv::Platform::Utf8ToUtf16(unsupported)), S_OK);
    ASSERT_EQ(Kiv::Platform::SetEndpointState(Kiv::Platform::Utf8ToUtf16(unsupported), DEVICE_STATE_ACTIVE), S_OK);
    const auto found = enumerator.GetDefaultDevice(eRender, eMultimedia);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetId(), unsupported);
    // Add registered the class of kProduct for this endpoint, so that store exists. A product
    // without a store and an endpoint that does not exist both give false, without an exception.
    EXPECT_TRUE(HasEffectsPropertyStore(unsupported, kProduct));
    EXPECT_FALSE(HasEffectsPropertyStore(unsupported, KivUuid{}));
    EXPECT_FALSE(HasEffectsPropertyStore("{missing}", kProduct));
}

}  // namespace
