#include "KivApoNames.h"

#include <cstring>

#include "KivRtSections.h"

namespace {

constexpr APO_REG_PROPERTIES MakeRegistration(const CLSID& clsid, const char16_t* name, const IID& iid) {
    APO_REG_PROPERTIES properties{};
    properties.clsid = clsid;
    properties.Flags = APO_FLAG_NONE;
    for (int i = 0; name[i] != 0; ++i) properties.szFriendlyName[i] = name[i];
    constexpr const char16_t* copyright = u"Copyright (c) KIV audio suite. All rights reserved.";
    for (int i = 0; copyright[i] != 0; ++i) properties.szCopyrightInfo[i] = copyright[i];
    properties.u32MajorVersion = 2026;
    properties.u32MinorVersion = 2;
    properties.u32MinInputConnections = 1;
    properties.u32MaxInputConnections = 1;
    properties.u32MinOutputConnections = 1;
    properties.u32MaxOutputConnections = 1;
    properties.u32MaxInstances = 0xFFFFFFFF;
    properties.u32NumAPOInterfaces = 1;
    properties.iidAPOInterfaceList[0] = iid;
    return properties;
}

KIV_RT_DATA const APO_REG_PROPERTIES kRegistrations[] = {
    MakeRegistration(CLSID_KivApoSFXCOM, u"KivTamsaSFX", IID_IKivApoSFX),
    MakeRegistration(CLSID_KivApoMFXCOM, u"KivTamsaMFX", IID_IKivApoMFX),
    MakeRegistration(CLSID_KivApoEFXCOM, u"KivTamsaEFX", IID_IKivApoEFX),
    MakeRegistration(CLSID_KivApoOSFXCOM, u"KivTamsaOSFX", IID_IKivApoOSFX),
    MakeRegistration(CLSID_KivApoOMFXCOM, u"KivTamsaOMFX", IID_IKivApoOMFX),
};

}  // namespace

const APO_REG_PROPERTIES& KivApoRegistration(std::uint32_t apoType) noexcept {
    return kRegistrations[apoType < 5 ? apoType : 0];
}

GUID SystemEffectTypeToGuid(std::uint32_t index) noexcept {
    static constexpr GUID kTypes[] = {
        AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION, AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL,
        AUDIO_EFFECT_TYPE_BASS_BOOST, AUDIO_EFFECT_TYPE_BASS_MANAGEMENT, AUDIO_EFFECT_TYPE_BEAMFORMING,
        AUDIO_EFFECT_TYPE_CONSTANT_TONE_REMOVAL, AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION,
        AUDIO_EFFECT_TYPE_ENVIRONMENTAL_EFFECTS, AUDIO_EFFECT_TYPE_EQUALIZER, AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
        AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION, AUDIO_EFFECT_TYPE_ROOM_CORRECTION,
        AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION, AUDIO_EFFECT_TYPE_SPEAKER_FILL,
        AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION, AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES,
        AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND};
    return index < std::size(kTypes) ? kTypes[index] : GUID_NULL;
}

std::u16string ProcessingModeName(std::int32_t index) {
    switch (index) {
        case 0: return u"AUDIO_SIGNALPROCESSINGMODE_DEFAULT";
        case 1: return u"AUDIO_SIGNALPROCESSINGMODE_RAW";
        case 2: return u"AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS";
        case 3: return u"AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION";
        case 4: return u"AUDIO_SIGNALPROCESSINGMODE_MEDIA";
        case 6: return u"AUDIO_SIGNALPROCESSINGMODE_SPEECH";
        default: return u"ERROR";
    }
}
