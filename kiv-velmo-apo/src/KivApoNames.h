// Identities of the five processing-object classes and the constant name
// tables shared with the platform configuration.
#pragma once

#include <string>

#include "KivApoWrappers.h"
#include "kiv/platform/AudioProcessing.h"

struct KivApoClassInfo {
    CLSID clsid;          // also the bus uuid of the class's parameter store
    std::uint32_t apoType;  // KivApoType index
    std::uint8_t isOffload;
};

enum KivApoType : std::uint32_t { kApoSfx = 0, kApoMfx = 1, kApoEfx = 2, kApoOsfx = 3, kApoOmfx = 4, kApoDsp = 5 };

inline constexpr CLSID CLSID_KivApoSFXCOM = Kiv::Platform::MakeGuid("5AE158DB-FBB2-4428-8840-92E6C23F9FF8");
inline constexpr CLSID CLSID_KivApoMFXCOM = Kiv::Platform::MakeGuid("C2B0A001-8789-47C9-B1C6-D51E111BAB92");
inline constexpr CLSID CLSID_KivApoEFXCOM = Kiv::Platform::MakeGuid("2A64EC02-CC41-4D84-AA4C-04DB823998D0");
inline constexpr CLSID CLSID_KivApoOSFXCOM = Kiv::Platform::MakeGuid("9B3B42FC-B1EF-410B-B9D6-21AA92A382FC");
inline constexpr CLSID CLSID_KivApoOMFXCOM = Kiv::Platform::MakeGuid("ABA50C18-7F12-4339-A680-9D2368A087B9");

inline constexpr IID IID_IKivApoSFX = Kiv::Platform::MakeGuid("AE8CA9D6-E3CD-48BB-A182-EECDBF116270");
inline constexpr IID IID_IKivApoMFX = Kiv::Platform::MakeGuid("278C207F-0963-4FD3-BBE6-41D895D59798");
inline constexpr IID IID_IKivApoEFX = Kiv::Platform::MakeGuid("BD7E4C49-EFA4-4C72-9064-371A2B7E3263");
inline constexpr IID IID_IKivApoOSFX = Kiv::Platform::MakeGuid("B616734E-E657-47BC-A073-6BD7661267B9");
inline constexpr IID IID_IKivApoOMFX = Kiv::Platform::MakeGuid("A60ADE75-5138-4224-A680-1B34C223E811");

inline constexpr GUID LIBID_KivApoDlllib = Kiv::Platform::MakeGuid("B9DDD6D7-EE37-4395-AF64-5B55E6142E9F");
inline constexpr GUID APPID_KivApoDll = Kiv::Platform::MakeGuid("71B1CC47-E1B3-4C58-A51C-1D356256CE4B");

inline constexpr KivApoClassInfo kKivApoSfxInfo{CLSID_KivApoSFXCOM, kApoSfx, 0};
inline constexpr KivApoClassInfo kKivApoMfxInfo{CLSID_KivApoMFXCOM, kApoMfx, 0};
inline constexpr KivApoClassInfo kKivApoEfxInfo{CLSID_KivApoEFXCOM, kApoEfx, 0};
inline constexpr KivApoClassInfo kKivApoOsfxInfo{CLSID_KivApoOSFXCOM, kApoOsfx, 1};
inline constexpr KivApoClassInfo kKivApoOmfxInfo{CLSID_KivApoOMFXCOM, kApoOmfx, 1};

// Registration records of the five classes, in the order Sfx, Mfx, Efx, Osfx, Omfx.
const APO_REG_PROPERTIES& KivApoRegistration(std::uint32_t apoType) noexcept;

// Name tables (indexes as the platform configuration and the object use them).
inline constexpr const char* KivApoTypeNames[] = {"sfx", "mfx", "efx", "osfx", "omfx", "dsp"};
inline constexpr const char* SystemEffectTypeNames[] = {
    "acoustic-echo-cancellation", "automatic-gain-control", "bass-boost", "bass-management", "beam-forming",
    "constant-tone-removal", "dynamic-range-compression", "environmental-effects", "equalizer",
    "loudness-equalizer", "noise-suppression", "room-correction", "speaker-compensation", "speaker-fill",
    "speaker-protection", "virtual-headphones", "virtual-surround"};
inline constexpr const char* ProcessingModeNames[] = {"default", "raw", "communications", "notification",
                                                      "media", "movie", "speech"};
inline constexpr const char* ContentModeNames[] = {"music", "movie", "voice", "only-playback-voice"};
inline constexpr const char* BusNames[] = {"sfx", "mfx", "efx", "osfx", "omfx", "dsp"};
inline constexpr const char* PlatformNames[] = {"cpu", "offload"};
inline constexpr const char* kHeadphonesWord = "headphones";  // endpoint type 1
inline constexpr const char* kSpeakersWord = "speakers";      // endpoint type 2

// The Windows effect type of a system-effect index; GUID_NULL for any other.
GUID SystemEffectTypeToGuid(std::uint32_t index) noexcept;

// Wide name of a processing-mode index for log lines; "ERROR" for 5, 7 and others.
std::u16string ProcessingModeName(std::int32_t index);

// Fixed locations.
inline constexpr const char16_t* kKivApoConfigFolder = u"C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\Config\\";
inline constexpr const char16_t* kKivApoPlatformConfigurationFile =
    u"C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\PlatformConfiguration\\platform-configuration.xml";
inline constexpr const char16_t* kKivApoPluginFolder = u"C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\sdks\\";
inline constexpr const char* kOslAutoModeValueKey = "{C4F6B0FA-FD32-4C99-8050-8F8A193A7E48},0";
