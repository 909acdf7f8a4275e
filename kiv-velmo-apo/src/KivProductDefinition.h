// What one processing object serves and runs: the product uuid and the store
// keys derived from it, the automatic content-mode tables, and the SDK chains
// of the object's endpoint type, read once from the platform configuration
// document when the object is created.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KivApoNames.h"
#include "KivGuidText.h"
#include "KivProductModel.h"
#include "kiv/platform/PropVariant.h"

class IKivProductDefinition {
public:
    // [configuration and notification threads] Read-only after creation.
    virtual GUID GetProductUuid() = 0;
    // None when the document gives no offload platform or its uuid is null.
    virtual std::optional<GUID> GetOffloadPlatformUuid() = 0;
    virtual PROPERTYKEY GetActiveContentModeKey() = 0;
    virtual PROPERTYKEY GetStateDescriptorKey() = 0;
    virtual PROPERTYKEY GetBasicAutoModeKey() = 0;
    virtual PROPERTYKEY GetAutoModeEnabledKey() = 0;
    // The null uuid for index 7 and for modes the document does not map.
    virtual GUID GetContentModeForProcessingMode(std::int32_t processingModeIndex) = 0;
    // The null uuid for 999 and for modes the document does not map.
    virtual GUID GetContentModeForOslMode(std::int32_t oslMode) = 0;
    // Appends the SDK of every entry of the object's chain; untouched without an implementation.
    virtual void GetSdkEffectsLists(std::vector<SdkDescriptor>& out) = 0;
    // Replaces the list with the object's chain; untouched without an implementation.
    virtual void GetSdkInstanceDescriptors(std::vector<SdkChainEntry>& out) = 0;
    virtual std::u16string GetPluginFolder() = 0;
    virtual GUID GetOslApoClsid() = 0;
    virtual PROPERTYKEY GetOslAutoModeValueKey() = 0;
    // Selects the chains of the object's endpoint type; false when there are none.
    virtual bool LoadProductImplementation() = 0;
    virtual bool IsLoaded() = 0;
    virtual void UnloadProductImplementation() = 0;
    virtual ~IKivProductDefinition() = default;
    // The selected implementation or none; owned by the definition.
    virtual const KivProductImplementation* GetProductImplementation() = 0;
};

// [configuration thread] Reads the document on the calling thread (which it
// initialises for COM for its lifetime); none when allocation fails.
std::unique_ptr<IKivProductDefinition> CreateKivProductDefinition(const KivApoClassInfo& classInfo,
                                                                  const GUID& endpointGuid,
                                                                  EndpointType endpointType) noexcept;

// The document the installation names: platform-configuration.xml when it
// exists, else the Path of the first configuration INI file (resolved below
// the Config folder when relative). A Windows path; none when there is none.
std::optional<std::string> SelectConfigurationFile();

inline constexpr GUID kOslApoClsid = Kiv::Platform::MakeGuid("12325C6D-6D93-4AB3-BFF6-D04968D361DD");
inline constexpr PROPERTYKEY kOslAutoModeValuePropertyKey = {
    Kiv::Platform::MakeGuid("C4F6B0FA-FD32-4C99-8050-8F8A193A7E48"), 0};
