// The audio engine's processing-object interfaces and structures as the
// processing object calls them: initialisation structures told apart by
// their size, media types and uncompressed formats, connection descriptors
// and properties with their buffer flags, notifications, system effects and
// registration properties.
#pragma once

#include "kiv/platform/Guid.h"
#include "kiv/platform/PropVariant.h"
#include "kiv/platform/Unknown.h"

// Fixes the binary contract between an audio engine and its processing objects: constants, plain
// structures and abstract interfaces, with no algorithm of its own. Control starts with an
// initialisation block, moves through format negotiation on media types, and reaches
// LockForProcess, where connection descriptors fix formats and buffer limits. APOProcess then
// receives lighter connection properties each period, until UnlockForProcess ends that stage.
// Notifications and effect lists run beside this path on their own interfaces. Field order,
// packing and method order are all part of the contract, so both sides must agree on them. The
// types declared here without a body are used through pointers, which keeps their headers out.
struct IPropertyStore;
struct IMMDevice;
struct IMMDeviceCollection;
struct IServiceProvider;

using FLOAT = float;
using UINT_PTR = std::uintptr_t;
using HNSTIME = std::int64_t;  // 100-nanosecond units
using LPGUID = GUID*;

// These codes have the top bit set, so they are negative as HRESULT values and FAILED() is true
// for them.
inline constexpr HRESULT APOERR_ALREADY_INITIALIZED = MakeHResult(0x887D0001u);
inline constexpr HRESULT APOERR_NOT_INITIALIZED = MakeHResult(0x887D0002u);
inline constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = MakeHResult(0x887D0003u);
inline constexpr HRESULT APOERR_INVALID_APO_CLSID = MakeHResult(0x887D0004u);
inline constexpr HRESULT APOERR_BUFFERS_OVERLAP = MakeHResult(0x887D0005u);
inline constexpr HRESULT APOERR_ALREADY_UNLOCKED = MakeHResult(0x887D0006u);
inline constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = MakeHResult(0x887D0007u);
inline constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = MakeHResult(0x887D0008u);
inline constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = MakeHResult(0x887D0009u);
inline constexpr HRESULT APOERR_APO_LOCKED = MakeHResult(0x887D000Au);

// A plain Win32 code, not an HRESULT. Returned unchanged it would be positive and count as
// success; HRESULT_FROM_WIN32 turns 1168 (0x490) into 0x80070490.
inline constexpr DWORD ERROR_NOT_FOUND = 1168;

// Formats.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = Kiv::Platform::MakeGuid("00000001-0000-0010-8000-00AA00389B71");
// The first GUID field repeats the classic format tag: 3 here as in WAVE_FORMAT_IEEE_FLOAT, 1 for
// PCM as in WAVE_FORMAT_PCM. The remaining fields are the same in both.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT =
    Kiv::Platform::MakeGuid("00000003-0000-0010-8000-00AA00389B71");
inline constexpr WORD WAVE_FORMAT_PCM = 1;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
// Says that the tag itself does not name the sample type; the reader must go on to SubFormat,
// after checking that cbSize covers the longer structure.
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// Packed to one byte because natural alignment would pad it to 20 bytes and move everything that
// follows it in WAVEFORMATEXTENSIBLE.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    // For uncompressed data this is nSamplesPerSec times nBlockAlign: 48000 frames of 8 bytes give
    // 384000.
    DWORD nAvgBytesPerSec;
    // Bytes in one frame across all channels. Two channels of 32 bits give 2 * 32 / 8 = 8.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes that follow
};
// Format.cbSize has to be at least 22 (40 - 18) before the fields after Format may be read.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        // Significant bits inside the container given by Format.wBitsPerSample, such as 24 valid
        // bits in a 32-bit container. This member applies to uncompressed data; the union reuses
        // its two bytes for other formats.
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One bit per speaker position, with channels stored in order from the lowest set bit. 0x3
    // means front left, then front right.
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18 && sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A flattened view of an uncompressed format, which spares callers from handling both the short
// and the extensible wave layouts.
struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;
    // The channel count, since a frame holds one sample per channel.
    DWORD dwSamplesPerFrame;
    // In bytes, while the next field is in bits: 24-bit samples in 32-bit containers give 4 here
    // and 24 there.
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    // A float, yet the usual whole rates such as 44100 and 48000 are represented exactly.
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;
};

inline constexpr IID IID_IAudioMediaType = Kiv::Platform::MakeGuid("4E997F73-B71F-4798-873B-ED7DFCF15B4D");

struct IAudioMediaType : IUnknown {
    // [any thread]
    STDMETHOD(IsCompressedFormat)(BOOL* compressed) = 0;
    // S_OK when equal in every field; *flags holds AUDIOMEDIATYPE_EQUAL_* bits.
    STDMETHOD(IsEqual)(IAudioMediaType* other, DWORD* flags) = 0;
    // The format owned by the media type.
    STDMETHOD_(const WAVEFORMATEX*, GetAudioFormat)() = 0;
    // APOERR_FORMAT_NOT_SUPPORTED for a compressed format.
    STDMETHOD(GetUncompressedAudioFormat)(UNCOMPRESSEDAUDIOFORMAT* format) = 0;

protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile and
    // lifetime stays with Release. A virtual destructor would add entries to the method table and
    // break the slot order.
    ~IAudioMediaType() = default;
};

// Separate bits, so a partial match can be reported in one DWORD; all three together make 0xE.
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

// Connections.
enum APO_BUFFER_FLAGS : UINT32 { BUFFER_INVALID = 0, BUFFER_VALID = 1, BUFFER_SILENT = 2 };

// Differs from the descriptor signature in the last byte alone (0x4F against 0x4E), so a check
// must compare the whole value to tell the two structures apart.
inline constexpr UINT32 APO_CONNECTION_PROPERTY_SIGNATURE = 0x4150434F;  // 'APCO'
inline constexpr UINT32 APO_CONNECTION_DESCRIPTOR_SIGNATURE = 0x4150434E;

// Per-period state of one connection. It carries no format or capacity, so the object must
// remember those from the descriptor it was given when locked.
struct APO_CONNECTION_PROPERTY {
    // An address held as an integer; it must be cast to the sample type agreed at lock time before
    // use.
    UINT_PTR pBuffer;  // interleaved frames
    // Counts frames, not samples: 480 frames of stereo are 960 samples. It must stay within the
    // u32MaxFrameCount of the matching descriptor.
    UINT32 u32ValidFrameCount;
    // A state to test before reading pBuffer. With BUFFER_SILENT the data must be taken as zeros
    // whatever the memory holds, and an object that passes silence on has to set the flag on its
    // output.
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
};

enum APO_CONNECTION_BUFFER_TYPE : UINT32 {
    APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
    APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
    APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,
};

// Describes a connection for the whole locked period, so sizes and formats can be checked once,
// outside the real-time thread.
struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    UINT_PTR pBuffer;
    // The upper bound for sizing working memory at lock time. With 480 frames, two channels and
    // 4-byte samples, that is 3840 bytes.
    UINT32 u32MaxFrameCount;
    // An interface pointer: an object that keeps it after the call needs its own reference through
    // AddRef.
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

// Registration properties.
enum APO_FLAG : UINT32 {
    APO_FLAG_NONE = 0,
    APO_FLAG_INPLACE = 0x1,
    APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2,
    APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4,
    APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8,
    APO_FLAG_MIXER = 0x10,
    // Combines 0x2, 0x4 and 0x8 into 0xE. In-place processing and mixing are left out and have to
    // be added explicitly.
    APO_FLAG_DEFAULT = APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                       APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
};

// A variable-length record: the interface list runs past the declared end, so sizeof covers a
// single entry. For n entries allocate sizeof plus (n - 1) * 16 bytes; three interfaces need 32
// extra.
struct APO_REG_PROPERTIES {
    CLSID clsid;
    APO_FLAG Flags;
    // Holds 255 characters at most, as the terminator takes one place.
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    // Minimum and maximum bound the accepted connection count; setting both to 1 demands exactly
    // one input.
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    IID iidAPOInterfaceList[1];  // u32NumAPOInterfaces entries
};

// Initialisation structures. The engine tells them apart by cbSize alone.
struct APOInitBaseStruct {
    UINT32 cbSize;
    CLSID clsid;
};

// The common header is the first member, not a base class, so its address is also the address of
// the whole block. Compare cbSize with 56 before casting.
struct APOInitSystemEffects {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
};

// Keeps the layout of APOInitSystemEffects up to pDeviceCollection and appends fields, growing
// from 56 to 88 bytes.
struct APOInitSystemEffects2 {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
    // Index into pDeviceCollection, usable when that collection is present.
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    // Nonzero when the object is created to be queried about its abilities and not to process a
    // stream, so costly streaming resources can be left alone.
    BOOL InitializeForDiscoveryOnly;
};

// Not an extension of APOInitSystemEffects2. Offset 32 holds a service provider instead of a
// property store, and pDeviceCollection moves from offset 48 to 40. It is also smaller, 80 bytes
// against 88, so testing for cbSize "at least" some size would choose the wrong layout; test for
// equality.
struct APOInitSystemEffects3 {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IServiceProvider* pServiceProvider;
    IMMDeviceCollection* pDeviceCollection;
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    BOOL InitializeForDiscoveryOnly;
};
// These sizes assume 8-byte pointers. The 20-byte header is padded to 24, and four pointers bring
// the first structure to 56; a 32-bit build stops here.
static_assert(sizeof(APOInitSystemEffects) == 56 && sizeof(APOInitSystemEffects2) == 88 &&
              sizeof(APOInitSystemEffects3) == 80);

// Processing modes.
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT =
    Kiv::Platform::MakeGuid("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = Kiv::Platform::MakeGuid("9E90EA20-B493-4FD1-A1A8-7E1361A956CF");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS =
    Kiv::Platform::MakeGuid("98951333-B9CD-48B1-A0A3-FF40682D73F7");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION =
    Kiv::Platform::MakeGuid("9CF2A70B-F377-403B-BD6B-360863E0355C");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA =
    Kiv::Platform::MakeGuid("4780004E-7133-41D8-8C74-660DADD2C0EE");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE =
    Kiv::Platform::MakeGuid("B26FEB0D-EC94-477C-9494-D1AB8E753F6E");
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH =
    Kiv::Platform::MakeGuid("FC1CFC9B-B9D6-4CFA-B5E0-4BB2166878B2");

// System effect types reported by GetEffectsList (the stand-in's identifiers).
inline constexpr GUID AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION =
    Kiv::Platform::MakeGuid("6F64ADBE-8211-11E2-8C70-2C27D7F001FA");
// The effect identifiers run from 6F64ADBE to 6F64ADCE in the first field and share the rest, so
// comparing only the later fields would confuse them.
inline constexpr GUID AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION =
    Kiv::Platform::MakeGuid("6F64ADBF-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL =
    Kiv::Platform::MakeGuid("6F64ADC0-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_BEAMFORMING = Kiv::Platform::MakeGuid("6F64ADC1-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_CONSTANT_TONE_REMOVAL =
    Kiv::Platform::MakeGuid("6F64ADC2-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_EQUALIZER = Kiv::Platform::MakeGuid("6F64ADC3-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER =
    Kiv::Platform::MakeGuid("6F64ADC4-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_BASS_BOOST = Kiv::Platform::MakeGuid("6F64ADC5-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND =
    Kiv::Platform::MakeGuid("6F64ADC6-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES =
    Kiv::Platform::MakeGuid("6F64ADC7-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_FILL = Kiv::Platform::MakeGuid("6F64ADC8-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_ROOM_CORRECTION =
    Kiv::Platform::MakeGuid("6F64ADC9-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_BASS_MANAGEMENT =
    Kiv::Platform::MakeGuid("6F64ADCA-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_ENVIRONMENTAL_EFFECTS =
    Kiv::Platform::MakeGuid("6F64ADCB-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION =
    Kiv::Platform::MakeGuid("6F64ADCC-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION =
    Kiv::Platform::MakeGuid("6F64ADCD-8211-11E2-8C70-2C27D7F001FA");
inline constexpr GUID AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION =
    Kiv::Platform::MakeGuid("6F64ADCE-8211-11E2-8C70-2C27D7F001FA");

enum AUDIO_SYSTEMEFFECT_STATE : UINT32 { AUDIO_SYSTEMEFFECT_STATE_OFF = 0, AUDIO_SYSTEMEFFECT_STATE_ON = 1 };

// One entry of the controllable list: canSetState tells whether a state change may be requested,
// while state gives the current setting.
struct AUDIO_SYSTEMEFFECT {
    GUID id;
    BOOL canSetState;
    AUDIO_SYSTEMEFFECT_STATE state;
};

// Notifications.
enum APO_NOTIFICATION_TYPE : UINT32 {
    APO_NOTIFICATION_TYPE_NONE = 0,
    APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME = 1,
    APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE = 2,
    APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE = 3,
};

enum AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE : UINT32 {
    AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_DEFAULT = 0,
    AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_USER = 1,
    AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_VOLATILE = 2,
};

struct AUDIO_ENDPOINT_VOLUME_APO_NOTIFICATION_DESCRIPTOR {
    IMMDevice* device;
};
struct AUDIO_ENDPOINT_PROPERTY_CHANGE_APO_NOTIFICATION_DESCRIPTOR {
    IMMDevice* device;
};
struct AUDIO_SYSTEMEFFECTS_PROPERTY_CHANGE_APO_NOTIFICATION_DESCRIPTOR {
    IMMDevice* device;
    GUID propertyStoreContext;
};

// Asks for one kind of notification. The type selects the union member to fill in; the other
// members overlay the same bytes.
struct APO_NOTIFICATION_DESCRIPTOR {
    APO_NOTIFICATION_TYPE type;
    union {
        AUDIO_ENDPOINT_VOLUME_APO_NOTIFICATION_DESCRIPTOR audioEndpointVolume;
        AUDIO_ENDPOINT_PROPERTY_CHANGE_APO_NOTIFICATION_DESCRIPTOR audioEndpointPropertyChange;
        AUDIO_SYSTEMEFFECTS_PROPERTY_CHANGE_APO_NOTIFICATION_DESCRIPTOR audioSystemEffectsPropertyChange;
    };
};
// Checks the array stride: 4 bytes of type, 4 of padding and the largest member at 8 + 16 = 24.
static_assert(sizeof(APO_NOTIFICATION_DESCRIPTOR) == 32);

struct AUDIO_ENDPOINT_VOLUME_CHANGE_NOTIFICATION {
    IMMDevice* endpoint;
    void* volume;  // the engine's volume record; not read by the system
};
struct AUDIO_ENDPOINT_PROPERTY_CHANGE_NOTIFICATION {
    IMMDevice* endpoint;
    IPropertyStore* propertyStore;
    PROPERTYKEY propertyKey;
};
struct AUDIO_SYSTEMEFFECTS_PROPERTY_CHANGE_NOTIFICATION {
    IMMDevice* endpoint;
    GUID propertyStoreContext;
    AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE propertyStoreType;
    IPropertyStore* propertyStore;
    PROPERTYKEY propertyKey;
};

// The delivered counterpart of APO_NOTIFICATION_DESCRIPTOR, using the same type values. Check type
// before touching the union: 1 selects the volume member, 2 the endpoint property and 3 the system
// effects property.
struct APO_NOTIFICATION {
    APO_NOTIFICATION_TYPE type;
    union {
        AUDIO_ENDPOINT_VOLUME_CHANGE_NOTIFICATION audioEndpointVolumeChange;
        AUDIO_ENDPOINT_PROPERTY_CHANGE_NOTIFICATION audioEndpointPropertyChange;
        AUDIO_SYSTEMEFFECTS_PROPERTY_CHANGE_NOTIFICATION audioSystemEffectsPropertyChange;
    };
};

// Interfaces of a processing object, in slot order.
inline constexpr IID IID_IAudioProcessingObject = Kiv::Platform::MakeGuid("FD7F2B29-24D0-4B5C-B177-592C39F9CA10");
inline constexpr IID IID_IAudioProcessingObjectRT = Kiv::Platform::MakeGuid("9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C");
inline constexpr IID IID_IAudioProcessingObjectConfiguration =
    Kiv::Platform::MakeGuid("0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8");
inline constexpr IID IID_IAudioProcessingObjectNotifications =
    Kiv::Platform::MakeGuid("56B0C76F-02FD-4B21-A52E-9F8219FC86E4");
inline constexpr IID IID_IAudioSystemEffects = Kiv::Platform::MakeGuid("5FA00F27-ADD6-499A-8A9D-6B98521FA75B");
inline constexpr IID IID_IAudioSystemEffects2 = Kiv::Platform::MakeGuid("BAFE99D2-7436-44CE-9E0E-4D89AFBFFF56");
inline constexpr IID IID_IAudioSystemEffects3 = Kiv::Platform::MakeGuid("C58B31CD-FC6A-4255-BC1F-AD29BB0A4A17");

// Identity, setup and format negotiation. Initialize comes first, and format questions are settled
// before the object is locked through IAudioProcessingObjectConfiguration.
struct IAudioProcessingObject : IUnknown {
    // [configuration thread]
    STDMETHOD(Reset)() = 0;
    // Reported in 100-nanosecond units, so a delay of 480 frames at 48000 Hz is 10 ms, or 100000.
    STDMETHOD(GetLatency)(HNSTIME* time) = 0;
    // *properties is CoTaskMemAlloc'ed; the caller frees it.
    STDMETHOD(GetRegistrationProperties)(APO_REG_PROPERTIES** properties) = 0;
    // The size argument and the cbSize inside data describe the same block; both need checking
    // before data is cast to one of the initialisation structures.
    STDMETHOD(Initialize)(UINT32 size, BYTE* data) = 0;
    // *supported holds a reference the caller releases (S_OK or S_FALSE).
    STDMETHOD(IsInputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                      IAudioMediaType** supported) = 0;
    // Mirrors the input query: here the opposite format is the one on the input side.
    STDMETHOD(IsOutputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                       IAudioMediaType** supported) = 0;
    STDMETHOD(GetInputChannelCount)(UINT32* count) = 0;

protected:
    ~IAudioProcessingObject() = default;
};

// Runs under the engine's deadline, so implementations must not block, allocate or page.
// APOProcess returns nothing, which means errors have to be caught at lock time.
struct IAudioProcessingObjectRT : IUnknown {
    // [real-time thread] One engine period.
    STDMETHOD_(void, APOProcess)(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                                 APO_CONNECTION_PROPERTY** outputs) = 0;
    // [real-time thread]
    STDMETHOD_(UINT32, CalcInputFrames)(UINT32 outputFrames) = 0;
    // The inverse question to CalcInputFrames; an object that keeps the frame rate and buffers
    // nothing can return its argument in both.
    STDMETHOD_(UINT32, CalcOutputFrames)(UINT32 inputFrames) = 0;

protected:
    ~IAudioProcessingObjectRT() = default;
};

// Brackets real-time work: resources are prepared in LockForProcess, used by APOProcess and given
// up after UnlockForProcess.
struct IAudioProcessingObjectConfiguration : IUnknown {
    // [configuration thread]
    STDMETHOD(LockForProcess)(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                              APO_CONNECTION_DESCRIPTOR** outputs) = 0;
    STDMETHOD(UnlockForProcess)() = 0;

protected:
    ~IAudioProcessingObjectConfiguration() = default;
};

struct IAudioProcessingObjectNotifications : IUnknown {
    // [configuration thread] *descriptors is CoTaskMemAlloc'ed and taken over by the engine.
    STDMETHOD(GetApoNotificationRegistrationInfo)(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) = 0;
    // [notification thread]
    STDMETHOD_(void, HandleNotification)(APO_NOTIFICATION* notification) = 0;

protected:
    ~IAudioProcessingObjectNotifications() = default;
};

// Adds no methods; answering QueryInterface for its IID is the whole signal that the object is a
// system effect.
struct IAudioSystemEffects : IUnknown {
protected:
    ~IAudioSystemEffects() = default;
};

struct IAudioSystemEffects2 : IAudioSystemEffects {
    // [configuration thread] *effects is CoTaskMemAlloc'ed; the caller frees it.
    STDMETHOD(GetEffectsList)(LPGUID* effects, UINT* count, HANDLE event) = 0;

protected:
    ~IAudioSystemEffects2() = default;
};

// Single inheritance keeps the older slots first, so a pointer to this interface also works as the
// two earlier ones. QueryInterface still has to recognise each IID separately.
struct IAudioSystemEffects3 : IAudioSystemEffects2 {
    STDMETHOD(GetControllableSystemEffectsList)(AUDIO_SYSTEMEFFECT** effects, UINT* count, HANDLE event) = 0;
    STDMETHOD(SetAudioSystemEffectState)(GUID effectId, AUDIO_SYSTEMEFFECT_STATE state) = 0;

protected:
    ~IAudioSystemEffects3() = default;
};
