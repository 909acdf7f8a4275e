// Render endpoints under a fresh system root with the device properties the
// device manager reads, and a way to make one endpoint's stores fail.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kiv/device-manager/EndpointPropertyReaders.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"
#include "ProductIdentity.h"

namespace DeviceFixture {

using DeviceManagerTests::kProduct;

// A property value: text, a 32-bit number, or bytes (a wrong kind for every reader).
using Value = std::variant<std::u16string, ULONG, std::vector<std::uint8_t>>;

// Tests fill this by position, as in {id, state, productStore, properties}, so the order of the
// fields matters to callers.
struct Endpoint {
    std::string id;
    DWORD state = DEVICE_STATE_ACTIVE;
    // When true, Add registers the endpoint with the class GUID of kProduct. When false the class
    // list stays empty, which is how a test gets an endpoint that Start must leave out.
    bool productStore = true;
    std::map<std::pair<GUID, DWORD>, Value> properties;
};

// PROPERTYKEY has no ordering of its own, so maps are keyed by the format GUID and pid as a pair.
inline std::pair<GUID, DWORD> K(const PROPERTYKEY& key) { return {key.fmtid, key.pid}; }

// Friendly name, interface name, description, path and form factor.
inline std::map<std::pair<GUID, DWORD>, Value> Properties(const std::u16string& name, ULONG formFactor) {
    using namespace Kiv::Audio::DeviceManager;
    return {{K(PKEY_Device_FriendlyName), name},
            {K(PKEY_DeviceInterface_FriendlyName), name + u" interface"},
            {K(PKEY_Device_DeviceDesc), name + u" description"},
            {K(PKEY_Unknown_DevicePath), u"\\\\?\\" + name + u"#path"},
            {K(PKEY_AudioEndpoint_FormFactor), formFactor}};
}

// A failed ASSERT here returns from this helper only; the calling test goes on unless it checks
// for fatal failures.
inline void SetProperty(const std::string& id, const std::pair<GUID, DWORD>& key, const Value& value) {
    IPropertyStore* store = nullptr;
    ASSERT_EQ(Kiv::Platform::OpenPropertyStore(
                  {Kiv::Platform::Utf8ToUtf16(id), Kiv::Platform::StoreKind::Device, GUID_NULL}, STGM_READWRITE, &store),
              S_OK);
    PROPVARIANT v;
    // A variant holds one alternative at a time, so exactly one of these three branches runs and
    // initialises v. Text goes through c_str and so ends at its first null character.
    if (const auto* text = std::get_if<std::u16string>(&value)) InitPropVariantFromString(text->c_str(), &v);
    if (const auto* number = std::get_if<ULONG>(&value)) InitPropVariantFromUInt32(*number, &v);
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value))
        InitPropVariantFromBuffer(bytes->data(), static_cast<UINT>(bytes->size()), &v);
    EXPECT_EQ(store->SetValue({key.first, key.second}, v), S_OK);
    // The value was allocated here, so it is cleared here, after SetValue has used it.
    PropVariantClear(&v);
    store->Release();
}

// The endpoint has to be registered before the loop, because SetProperty opens its device store by
// id and asserts that this works.
inline void Add(const Endpoint& e) {
    std::vector<GUID> classes;
    if (e.productStore) classes.push_back(KivUuidToGuid(kProduct));
    ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(e.id), eRender, e.state, classes}), S_OK);
    for (const auto& [key, value] : e.properties) SetProperty(e.id, key, value);
}

// The combined-device value of an endpoint GUID in the registry.
inline void SetCombinedDeviceValue(const std::string& endpointGuid, DWORD value, DWORD type = REG_DWORD) {
    // The key is named by the endpoint's bare GUID, such as "{f000...0002}", and not by the full
    // id with its "{0.0.0.00000000}." prefix.
    const std::u16string path = Kiv::Platform::Utf8ToUtf16(
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + endpointGuid + "\\FxProperties");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string name = u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4";
    if (type == REG_DWORD) {
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
    } else {
        // Any type other than REG_DWORD stores this text and ignores the value argument. The 4
        // bytes are two UTF-16 units: the digit and its terminator.
        const std::u16string text = u"1";
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 4),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// Makes every open of the device properties of the named endpoints fail.
class StoreFailures {
public:
    // The interceptor captures this, so the object has to stay alive and in place while it is
    // installed. The destructor installs an empty interceptor instead of restoring an earlier one,
    // so two of these cannot overlap.
    explicit StoreFailures(std::vector<std::string> ids) : m_ids(std::move(ids)) {
        Kiv::Platform::SetPropertyStoreInterceptor([this](Kiv::Platform::StoreOperation op,
                                                          const Kiv::Platform::PropertyStoreId& id, const PROPERTYKEY*,
                                                          const PROPVARIANT*) -> HRESULT {
            // Other operations and other kinds of store pass, so a device store that is already
            // open stays readable.
            if (op != Kiv::Platform::StoreOperation::Open || id.kind != Kiv::Platform::StoreKind::Device) return S_OK;
            for (const auto& failing : m_ids)
                if (Kiv::Platform::Utf8ToUtf16(failing) == id.endpointId) return kFailure;
            return S_OK;
        });
    }
    ~StoreFailures() { Kiv::Platform::SetPropertyStoreInterceptor({}); }
    static constexpr HRESULT kFailure = MakeHResult(0x80070015u);

private:
    std::vector<std::string> m_ids;
};

}  // namespace DeviceFixture
