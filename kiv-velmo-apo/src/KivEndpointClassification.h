// Which kind of endpoint a processing object serves: asked of three
// classifiers in a fixed order, the first non-zero answer wins; 0 means
// unsupported (the object then passes audio through).
#pragma once

#include <memory>

#include "KivApoWrappers.h"
#include "KivProductModel.h"

class IKivEndpointClassifier {
public:
    virtual ~IKivEndpointClassifier() = default;
    // [configuration thread] endpointGuid is the endpoint's PKEY_AudioEndpoint_GUID;
    // store is the endpoint device's property store, opened for reading. Changes nothing.
    virtual EndpointType Classify(const GUID& endpointGuid, IKivPropertyStore* store) = 0;
};

// The speaker aggregates by their matching device id, classified by form factor.
std::unique_ptr<IKivEndpointClassifier> CreateKivCirrusEndpointClassifier() noexcept;
// The codec vendor's DWORD under the endpoint's FxProperties key: 0 speakers, 1 headphones.
std::unique_ptr<IKivEndpointClassifier> CreateKivOsTrelEndpointClassifier() noexcept;
// The endpoint form factor: speakers 2, headphones and headset 1, anything else 0.
std::unique_ptr<IKivEndpointClassifier> CreateKivGenericEndpointClassifier() noexcept;

EndpointType ClassifyEndpoint(const GUID& endpointGuid, IKivPropertyStore* store) noexcept;

// Matching device ids of the speaker aggregates, compared whole and with case.
inline constexpr const char* kAggregateSpeakerDeviceIds[] = {"SOUNDWIRE\\AGGREGATEDSPEAKER", "SDCA\\DynamicEnumChild"};
inline constexpr const char* kOsTrelFxPropertiesRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
inline constexpr const char* kOsTrelEndpointTypeValue = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4";
