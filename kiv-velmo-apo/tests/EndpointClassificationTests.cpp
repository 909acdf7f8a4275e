/*
 * Checks how an audio endpoint is sorted into speakers, headphones or unsupported from its form
 * factor, its matching id and a vendor value in the registry. The table test fills a fake property
 * store, writes the vendor value under a temporary system root and asks ClassifyEndpoint for the
 * combined answer. The second test calls single classifiers directly, to pin down what each
 * answers when it has nothing to go on. The temporary root must exist before a vendor value is
 * written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "KivEndpointClassification.h"
#include "KivGuidText.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace EndpointClassificationTests {

using ValueMaker = std::function<void(PROPVARIANT*)>;

// An endpoint device store holding the values a test gives, by key.
class FakeEndpointStore final : public IKivPropertyStore {
public:
    // Searched front to back, so the first entry for a key wins. It holds makers rather than
    // finished variants, so each GetValue call builds a fresh one that the caller owns.
    std::vector<std::pair<PROPERTYKEY, ValueMaker>> values;

    bool SetValue(const PROPERTYKEY&, IKivPropertyVariant*) override { return false; }
    // Returns null for a key that was not added, which is a different input from a variant holding
    // an unexpected type; the table covers both.
    std::unique_ptr<IKivPropertyVariant> GetValue(const PROPERTYKEY& key) override {
        for (const auto& [stored, make] : values) {
            if (stored != key) continue;
            auto variant = CreateKivPropertyVariant();
            make(variant->Clear());
            return variant;
        }
        return nullptr;
    }
    bool IsEmpty() const override { return false; }
    bool GetAt(std::uint32_t, PROPERTYKEY&) override { return false; }
};

ValueMaker UInt32(ULONG value) {
    return [value](PROPVARIANT* v) { InitPropVariantFromUInt32(value, v); };
}
// Gives the same number as UInt32 but with a signed variant type, so a case can show that the type
// counts: Int32(1) is not taken for speakers.
ValueMaker Int32(LONG value) {
    return [value](PROPVARIANT* v) { InitPropVariantFromInt32(value, v); };
}
ValueMaker Text(const char* value) {
    const std::u16string text = Kiv::Platform::Utf8ToUtf16(value);
    // The lambda keeps its own copy of the UTF-16 text, because it runs long after Text has
    // returned and c_str() must still be valid then.
    return [text](PROPVARIANT* v) { InitPropVariantFromString(text.c_str(), v); };
}

const PROPERTYKEY kFormFactor = MakeEndpointPropertyKey(2);
const PROPERTYKEY kMatchingId = MakeEndpointPropertyKey(3);
constexpr GUID kEndpoint = Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");

// Creates the endpoint's key or opens an existing one, so a second call replaces the value. The
// size is in bytes. A failed ASSERT leaves just this helper; the calling test carries on.
void SetVendorValue(const GUID& endpoint, DWORD type, const void* data, DWORD size) {
    const std::u16string key = Kiv::Platform::Utf8ToUtf16(std::string(kOsTrelFxPropertiesRoot) +
                                                          GuidToBracedText(endpoint) + "\\FxProperties");
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string name = Kiv::Platform::Utf8ToUtf16(kOsTrelEndpointTypeValue);
    ASSERT_EQ(RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(handle);
}

TEST(EndpointClassification, ClassifiersInOrder) {
    constexpr std::uint32_t kSpeakers = 1, kLineLevel = 2, kHeadphones = 3, kHeadset = 5, kSpdif = 8, kUnknown = 10;
    // An empty optional means the property or registry value is absent, which differs from a
    // present 0: vendor 0 yields speakers even without a form factor.
    const struct {
        const char* what;
        std::optional<ValueMaker> formFactor;
        std::optional<ValueMaker> matchingId;
        std::optional<DWORD> vendorValue;
        EndpointType expected;
    } cases[] = {
        {"speakers", UInt32(kSpeakers), {}, {}, kEndpointSpeakers},
        {"headphones", UInt32(kHeadphones), {}, {}, kEndpointHeadphones},
        {"headset", UInt32(kHeadset), {}, {}, kEndpointHeadphones},
        {"line level", UInt32(kLineLevel), {}, {}, kEndpointUnsupported},
        {"spdif", UInt32(kSpdif), {}, {}, kEndpointUnsupported},
        {"unknown form factor 0", UInt32(0), {}, {}, kEndpointUnsupported},
        {"unknown form factor 10", UInt32(kUnknown), {}, {}, kEndpointUnsupported},
        {"form factor 11", UInt32(11), {}, {}, kEndpointUnsupported},
        {"form factor of another type", Int32(kSpeakers), {}, {}, kEndpointUnsupported},
        {"no form factor", {}, {}, {}, kEndpointUnsupported},
        {"vendor 1 over speakers", UInt32(kSpeakers), Text("HDAUDIO\\FUNC_01"), 1, kEndpointHeadphones},
        {"vendor 0 over headset", UInt32(kHeadset), {}, 0, kEndpointSpeakers},
        {"vendor 0 without form factor", {}, {}, 0, kEndpointSpeakers},
        {"vendor 2 falls through", UInt32(kHeadset), {}, 2, kEndpointHeadphones},
        {"vendor 2 then unsupported", UInt32(kLineLevel), {}, 2, kEndpointUnsupported},
        {"aggregate speakers skip the vendor value", UInt32(kSpeakers), Text("SOUNDWIRE\\AGGREGATEDSPEAKER"), 1,
         kEndpointSpeakers},
        {"enumerated child", UInt32(kHeadphones), Text("SDCA\\DynamicEnumChild"), 0, kEndpointHeadphones},
        {"aggregate at line level asks the vendor", UInt32(kLineLevel), Text("SOUNDWIRE\\AGGREGATEDSPEAKER"), 1,
         kEndpointHeadphones},
        {"aggregate at line level without vendor value", UInt32(kLineLevel), Text("SOUNDWIRE\\AGGREGATEDSPEAKER"), {},
         kEndpointUnsupported},
        {"id in another letter case is no aggregate", UInt32(kSpeakers), Text("soundwire\\aggregatedspeaker"), 1,
         kEndpointHeadphones},
        {"id that only contains an aggregate id", UInt32(kSpeakers), Text("SOUNDWIRE\\AGGREGATEDSPEAKER2"), 1,
         kEndpointHeadphones},
        {"empty id", UInt32(kSpeakers), Text(""), 1, kEndpointHeadphones},
        {"id of another type", UInt32(kSpeakers), UInt32(7), 1, kEndpointHeadphones},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case keeps vendor values apart. The line level aggregate without a
        // vendor value expects unsupported, but a leftover 1 from the case before would make it
        // headphones.
        Kiv::Testing::TempSystemRoot root;
        FakeEndpointStore store;
        if (c.formFactor) store.values.emplace_back(kFormFactor, *c.formFactor);
        if (c.matchingId) store.values.emplace_back(kMatchingId, *c.matchingId);
        if (c.vendorValue) SetVendorValue(kEndpoint, REG_DWORD, &*c.vendorValue, sizeof(DWORD));
        // Speakers with an exact aggregate id are settled before the vendor value is asked.
        // Otherwise vendor 1 gives headphones and 0 speakers, while 2 leaves the choice to the
        // form factor, so a headset still ends as headphones.
        EXPECT_EQ(ClassifyEndpoint(kEndpoint, &store), c.expected);
    }
}

TEST(EndpointClassification, VendorValueIsReadForThatEndpointOnly) {
    Kiv::Testing::TempSystemRoot root;
    FakeEndpointStore store;
    const DWORD headphones = 1;
    SetVendorValue(kEndpoint, REG_DWORD, &headphones, sizeof(headphones));
    // Called on its own, this classifier has no form factor fallback behind it, so unsupported
    // here means that it found no usable vendor value.
    auto vendor = CreateKivOsTrelEndpointClassifier();
    EXPECT_EQ(vendor->Classify(kEndpoint, &store), kEndpointHeadphones);
    // This GUID differs from kEndpoint in its last digit alone, and no value was written for it.
    EXPECT_EQ(vendor->Classify(Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814427"), &store),
              kEndpointUnsupported);
    // A value stored as text is no DWORD.
    const std::u16string text = u"1";
    // Four bytes are one UTF-16 unit plus its terminator, the same length as a DWORD, so the size
    // does not give the text away. It replaces the 1 stored above.
    SetVendorValue(kEndpoint, REG_SZ, text.c_str(), 4);
    EXPECT_EQ(vendor->Classify(kEndpoint, &store), kEndpointUnsupported);
    // Without a store, the store's classifiers answer 0.
    EXPECT_EQ(CreateKivGenericEndpointClassifier()->Classify(kEndpoint, nullptr), kEndpointUnsupported);
    EXPECT_EQ(CreateKivCirrusEndpointClassifier()->Classify(kEndpoint, nullptr), kEndpointUnsupported);
}

}  // namespace EndpointClassificationTests
}  // namespace
