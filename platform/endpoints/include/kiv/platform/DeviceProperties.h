// Keys of an endpoint's device properties (IMMDevice::OpenPropertyStore) and
// the endpoint form factors.
#pragma once

#include "kiv/platform/Guid.h"
#include "kiv/platform/PropVariant.h"

// A key is the GUID and the number together. This one shares its GUID with
// PKEY_Device_FriendlyName and differs only in 2 against 14, so a comparison must cover both
// parts.
inline constexpr PROPERTYKEY PKEY_Device_DeviceDesc = {
    Kiv::Platform::MakeGuid("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 2};
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    Kiv::Platform::MakeGuid("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 14};
// Has the number 2 like PKEY_Device_DeviceDesc; here the GUID tells them apart.
inline constexpr PROPERTYKEY PKEY_DeviceInterface_FriendlyName = {
    Kiv::Platform::MakeGuid("026E516E-B814-414B-83CD-856D6FEF4822"), 2};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_FormFactor = {
    Kiv::Platform::MakeGuid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 0};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_GUID = {
    Kiv::Platform::MakeGuid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 4};
inline constexpr PROPERTYKEY DEVPKEY_Device_MatchingDeviceId = {
    Kiv::Platform::MakeGuid("A8B865DD-2E3D-4094-AD97-E593A70C75D6"), 8};

// Values of PKEY_AudioEndpoint_FormFactor, stored as plain numbers. They follow the Windows
// definition and must not be renumbered.
enum EndpointFormFactor {
    RemoteNetworkDevice = 0,
    Speakers = 1,
    LineLevel = 2,
    Headphones = 3,
    Microphone = 4,
    Headset = 5,
    Handset = 6,
    UnknownDigitalPassthrough = 7,
    SPDIF = 8,
    DigitalAudioDisplayDevice = 9,
    UnknownFormFactor = 10,
};
