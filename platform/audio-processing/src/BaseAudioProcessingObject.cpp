/*
 * Carries a processing object through a fixed order of states: Initialize once, then
 * LockForProcess, then UnlockForProcess, after which it can be locked again. Locking checks the
 * connection counts against the registration record, reads each connection's format through
 * IAudioMediaType, and then calls a virtual hook where a derived class caches what it needs. The
 * media types come from the two factory functions at the end, which both store a
 * WAVEFORMATEXTENSIBLE. The registry functions write or delete one key per class id.
 */
#include "kiv/platform/BaseAudioProcessingObject.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <algorithm>

#include "kiv/platform/Utf16.h"

#include "kiv/platform/Com.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SimpleComObject.h"

namespace {

bool IsUncompressedSubtype(const GUID& subtype) {
    return subtype == KSDATAFORMAT_SUBTYPE_PCM || subtype == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Only an exact S_OK counts, so a null type, a compressed format and a failed call all give false,
// and format must not be used then.
bool GetUncompressed(IAudioMediaType* type, UNCOMPRESSEDAUDIOFORMAT& format) {
    return type != nullptr && type->GetUncompressedAudioFormat(&format) == S_OK;
}

// Keeps its own copy of the format in the extensible layout, whatever layout the caller passed.
// Plain formats leave the extension fields zero, so those fields are read only when the tag is
// WAVE_FORMAT_EXTENSIBLE.
class AudioMediaType final : public Kiv::Platform::SimpleComObject<IAudioMediaType> {
public:
    explicit AudioMediaType(const WAVEFORMATEXTENSIBLE& format) : m_format(format) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IAudioMediaType>(iid, IID_IAudioMediaType, object);
    }
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override {
        if (compressed == nullptr) return E_POINTER;
        *compressed = IsUncompressedSubtype(Subtype()) ? FALSE : TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* other, DWORD* flags) override {
        if (other == nullptr || flags == nullptr) return E_POINTER;
        const WAVEFORMATEX* theirs = other->GetAudioFormat();
        *flags = 0;
        // A type without format data is an answer, not an error: unequal, with no flag set.
        if (theirs == nullptr) return S_FALSE;
        if (theirs->wFormatTag == m_format.Format.wFormatTag) *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
        const std::size_t size = sizeof(WAVEFORMATEX) + m_format.Format.cbSize;
        // The cbSize test comes first so that memcmp covers a length the other format declares
        // too. Two 6-channel float types at 48000 Hz with masks 0x3F and 0 share tag and cbSize
        // but differ in the mask bytes, so only the format type flag is set and the result is
        // S_FALSE.
        if (theirs->cbSize == m_format.Format.cbSize && std::memcmp(theirs, &m_format, size) == 0)
            *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
        return (*flags & AUDIOMEDIATYPE_EQUAL_FORMAT_DATA) ? S_OK : S_FALSE;
    }
    // The pointer leads into this object, so it is valid only while the caller holds a reference.
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return &m_format.Format; }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
        if (format == nullptr) return E_POINTER;
        if (!IsUncompressedSubtype(Subtype())) return APOERR_FORMAT_NOT_SUPPORTED;
        const bool extensible = m_format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
        format->guidFormatType = Subtype();
        format->dwSamplesPerFrame = m_format.Format.nChannels;
        format->dwBytesPerSampleContainer = m_format.Format.wBitsPerSample / 8u;
        // Container and valid bits differ only in the extensible layout: 24 valid bits in a 32-bit
        // container give 4 bytes and 24 bits. Plain 16-bit PCM gives 2 bytes and 16 bits, with a
        // channel mask of 0.
        format->dwValidBitsPerSample = extensible ? m_format.Samples.wValidBitsPerSample : m_format.Format.wBitsPerSample;
        format->fFramesPerSecond = static_cast<FLOAT>(m_format.Format.nSamplesPerSec);
        format->dwChannelMask = extensible ? m_format.dwChannelMask : 0;
        return S_OK;
    }

private:
    // Private, so outside code can neither put the object on the stack nor delete it directly; its
    // lifetime runs through the reference count.
    ~AudioMediaType() override = default;
    // Maps the old tags to the subtype GUIDs so that callers compare one kind of value. A tag not
    // listed here matches neither uncompressed subtype and is therefore reported as compressed.
    GUID Subtype() const {
        switch (m_format.Format.wFormatTag) {
            case WAVE_FORMAT_PCM: return KSDATAFORMAT_SUBTYPE_PCM;
            case WAVE_FORMAT_IEEE_FLOAT: return KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
            case WAVE_FORMAT_EXTENSIBLE: return m_format.SubFormat;
            default: return GUID_NULL;
        }
    }
    WAVEFORMATEXTENSIBLE m_format;
};

}  // namespace

// Keeps the pointer, not a copy. With a null record GetRegistrationProperties fails with E_FAIL,
// and LockForProcess skips the connection counts and the matching flags.
CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration) noexcept
    : m_pRegProperties(registration) {}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() = default;

// The base adds no delay; a derived class that holds audio back has to override this.
HRESULT CBaseAudioProcessingObject::GetLatency(HNSTIME* time) {
    if (time == nullptr) return E_POINTER;
    *time = 0;
    return S_OK;
}

// Returns a copy from CoTaskMemAlloc, which the caller frees with CoTaskMemFree. On failure the
// output is null.
HRESULT CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** properties) {
    if (properties == nullptr) return E_POINTER;
    *properties = nullptr;
    if (m_pRegProperties == nullptr) return E_FAIL;
    // The structure already contains one interface id, so only the others add to the size: three
    // interfaces need 2 * sizeof(IID) more. Zero is raised to one because 0 - 1 would wrap to
    // 4294967295.
    const UINT32 interfaces = m_pRegProperties->u32NumAPOInterfaces == 0 ? 1 : m_pRegProperties->u32NumAPOInterfaces;
    const std::size_t size = sizeof(APO_REG_PROPERTIES) + (interfaces - 1) * sizeof(IID);
    auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(size));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, m_pRegProperties, size);
    *properties = copy;
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::Initialize(UINT32, BYTE*) {
    std::lock_guard lock(m_critSec);
    // Tested before the initialised flag because a locked object is also initialised, and the
    // caller should learn of the lock.
    if (m_bIsLocked) return APOERR_APO_LOCKED;
    if (m_bIsInitialized) return APOERR_ALREADY_INITIALIZED;
    m_bIsInitialized = true;
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                           IAudioMediaType** supported) {
    // Both directions go through the virtual IsFormatSupported, so a derived class changes the
    // rule for input and output with one override.
    return IsFormatSupported(opposite, requested, supported);
}

HRESULT CBaseAudioProcessingObject::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                            IAudioMediaType** supported) {
    return IsFormatSupported(opposite, requested, supported);
}

HRESULT CBaseAudioProcessingObject::GetInputChannelCount(UINT32* count) {
    if (count == nullptr) return E_POINTER;
    *count = m_u32SamplesPerFrame;
    return S_OK;
}

// Accepts or refuses the requested type as it is and never proposes another; on refusal *supported
// stays null. The opposite side's format plays no part.
HRESULT CBaseAudioProcessingObject::IsFormatSupported(IAudioMediaType*, IAudioMediaType* requested,
                                                      IAudioMediaType** supported) {
    if (requested == nullptr || supported == nullptr) return E_POINTER;
    *supported = nullptr;
    UNCOMPRESSEDAUDIOFORMAT format{};
    if (!GetUncompressed(requested, format) || format.guidFormatType != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ||
        format.dwBytesPerSampleContainer != 4)
        return APOERR_FORMAT_NOT_SUPPORTED;
    // The caller receives the same object, not a copy, so it needs a reference of its own to
    // release.
    requested->AddRef();
    *supported = requested;
    return S_OK;
}

// Accepts every connection that passed the checks in LockForProcess; derived classes override it
// to cache buffers or formats.
HRESULT CBaseAudioProcessingObject::ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                                                   APO_CONNECTION_DESCRIPTOR**) {
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs) {
    if (inputs == nullptr || outputs == nullptr) return E_POINTER;
    {
        // The mutex is let go before the hook runs. It is not recursive, and a derived class takes
        // it while caching, so holding it across that call would deadlock.
        std::lock_guard lock(m_critSec);
        if (m_bIsLocked) return APOERR_APO_LOCKED;
        if (!m_bIsInitialized) return APOERR_NOT_INITIALIZED;
    }
    if (m_pRegProperties != nullptr &&
        (inputCount < m_pRegProperties->u32MinInputConnections ||
         inputCount > m_pRegProperties->u32MaxInputConnections ||
         outputCount < m_pRegProperties->u32MinOutputConnections ||
         outputCount > m_pRegProperties->u32MaxOutputConnections))
        return APOERR_NUM_CONNECTIONS_INVALID;
    // Holds the format of connection 0, which the later ones are compared with. That is the first
    // input, or the first output when there are no inputs.
    UNCOMPRESSEDAUDIOFORMAT first{};
    for (UINT32 i = 0; i < inputCount + outputCount; ++i) {
        // Runs through inputs and outputs as one sequence: with 1 input and 1 output, i = 0 is
        // inputs[0] and i = 1 is outputs[0].
        APO_CONNECTION_DESCRIPTOR* descriptor = i < inputCount ? inputs[i] : outputs[i - inputCount];
        if (descriptor == nullptr) return E_POINTER;
        UNCOMPRESSEDAUDIOFORMAT format{};
        if (!GetUncompressed(descriptor->pFormat, format) || descriptor->u32MaxFrameCount == 0)
            return APOERR_INVALID_CONNECTION_FORMAT;
        if (i == 0) {
            first = format;
            continue;
        }
        const APO_FLAG flags = m_pRegProperties ? m_pRegProperties->Flags : APO_FLAG_NONE;
        // Each property is compared only if its flag is registered. A 2-channel input with a
        // 6-channel output is refused under APO_FLAG_SAMPLESPERFRAME_MUST_MATCH and passes this
        // test without it.
        if (((flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) && format.dwSamplesPerFrame != first.dwSamplesPerFrame) ||
            ((flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) && format.fFramesPerSecond != first.fFramesPerSecond) ||
            ((flags & APO_FLAG_BITSPERSAMPLE_MUST_MATCH) && format.dwValidBitsPerSample != first.dwValidBitsPerSample))
            return APOERR_INVALID_CONNECTION_FORMAT;
    }
    const HRESULT hr = ValidateAndCacheConnectionInfo(inputCount, inputs, outputCount, outputs);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(m_critSec);
    // The loop above has already read inputs[0] successfully, so the result of GetUncompressed is
    // not tested again. Without inputs the channel count is 0.
    m_u32SamplesPerFrame = inputCount > 0 ? [&] {
        UNCOMPRESSEDAUDIOFORMAT format{};
        GetUncompressed(inputs[0]->pFormat, format);
        return format.dwSamplesPerFrame;
    }()
                                          : 0;
    // Set last, after the hook has succeeded, so that each earlier return leaves the object
    // unlocked.
    m_bIsLocked = true;
    return S_OK;
}

// Clears only the lock flag. The object stays initialised, so it can be locked again without
// Initialize, and the channel count keeps its last value.
HRESULT CBaseAudioProcessingObject::UnlockForProcess() {
    std::lock_guard lock(m_critSec);
    if (!m_bIsLocked) return APOERR_ALREADY_UNLOCKED;
    m_bIsLocked = false;
    return S_OK;
}

namespace {

std::u16string AudioEngineKey(REFCLSID clsid) {
    return u"AudioEngine\\AudioProcessingObjects\\" + Kiv::Platform::GuidToU16String(clsid);
}

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// REG_SZ data is sized in bytes and includes the terminator: "Test APO" has 8 characters, so (8 +
// 1) * 2 = 18 bytes.
LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Stops at the terminator or at capacity, whichever comes first, so a name that fills its array
// without a terminator is not read past the end.
std::u16string Bounded(const WCHAR* text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return std::u16string(text, n);
}

}  // namespace

HRESULT RegisterAPO(const APO_REG_PROPERTIES* properties) noexcept {
    if (properties == nullptr) return E_POINTER;
    try {
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, AudioEngineKey(properties->clsid).c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        const std::pair<const char16_t*, DWORD> numbers[] = {
            {u"Flags", properties->Flags},
            {u"MajorVersion", properties->u32MajorVersion},
            {u"MinorVersion", properties->u32MinorVersion},
            {u"MinInputConnections", properties->u32MinInputConnections},
            {u"MaxInputConnections", properties->u32MaxInputConnections},
            {u"MinOutputConnections", properties->u32MinOutputConnections},
            {u"MaxOutputConnections", properties->u32MaxOutputConnections},
            {u"MaxInstances", properties->u32MaxInstances},
            {u"NumAPOInterfaces", properties->u32NumAPOInterfaces},
        };
        status = SetText(key, u"FriendlyName", Bounded(properties->szFriendlyName, 256));
        if (status == ERROR_SUCCESS) status = SetText(key, u"Copyright", Bounded(properties->szCopyrightInfo, 256));
        // Once a write fails the remaining ones are skipped, and status keeps the first error for
        // the return value.
        for (const auto& [name, value] : numbers)
            if (status == ERROR_SUCCESS) status = SetDword(key, name, value);
        for (UINT32 i = 0; i < properties->u32NumAPOInterfaces && status == ERROR_SUCCESS; ++i) {
            // Values are numbered from zero: APOInterface0, APOInterface1 and so on, up to
            // NumAPOInterfaces - 1.
            const std::u16string name = u"APOInterface" + Kiv::Platform::Utf8ToUtf16(std::to_string(i));
            status = SetText(key, name.c_str(), Kiv::Platform::GuidToU16String(properties->iidAPOInterfaceList[i]));
        }
        // Also reached after a failed write, because the steps above skip instead of returning.
        RegCloseKey(key);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    } catch (...) {
        // Building the strings can throw, and an exception leaving a noexcept function would end
        // the process.
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterAPO(REFCLSID clsid) noexcept {
    try {
        // Removes the key with everything below it. A class that is not registered yields
        // ERROR_FILE_NOT_FOUND as an HRESULT; ERROR_SUCCESS maps to S_OK.
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, AudioEngineKey(clsid).c_str());
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** mediaType) noexcept {
    if (format == nullptr || mediaType == nullptr) return E_POINTER;
    *mediaType = nullptr;
    // The first test makes sure that cbSize lies within the caller's buffer before the second one
    // reads it.
    if (size < sizeof(WAVEFORMATEX) || size < sizeof(WAVEFORMATEX) + format->cbSize) return E_INVALIDARG;
    WAVEFORMATEXTENSIBLE copy{};
    // Capped at the local structure so that memcpy cannot overrun it; a shorter format leaves the
    // rest zero.
    const std::size_t used = std::min<std::size_t>(sizeof(copy), sizeof(WAVEFORMATEX) + format->cbSize);
    std::memcpy(&copy, format, used);
    // The extension takes 22 bytes: 2 for the valid bits, 4 for the channel mask and 16 for the
    // subtype GUID. With fewer, Subtype() would return a GUID the caller did not fully supply.
    if (copy.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize < 22) return E_INVALIDARG;
    auto* created = new (std::nothrow) AudioMediaType(copy);
    if (created == nullptr) return E_OUTOFMEMORY;
    *mediaType = created;
    return S_OK;
}

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType) noexcept {
    if (format == nullptr || mediaType == nullptr) return E_POINTER;
    *mediaType = nullptr;
    // The channel count has to fit the WORD nChannels. Writing the rate test as !(rate > 0) also
    // refuses NaN, which a rate <= 0 test would let through.
    if (!IsUncompressedSubtype(format->guidFormatType) || format->dwSamplesPerFrame == 0 ||
        format->dwSamplesPerFrame > 0xFFFF || format->dwBytesPerSampleContainer == 0 ||
        format->dwBytesPerSampleContainer > 8 || !(format->fFramesPerSecond > 0))
        return E_INVALIDARG;
    WAVEFORMATEXTENSIBLE extensible{};
    // Uses the extensible layout even for simple formats, because only that layout keeps the
    // channel mask and separate valid bits for reading back.
    extensible.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    extensible.Format.nChannels = static_cast<WORD>(format->dwSamplesPerFrame);
    extensible.Format.nSamplesPerSec = static_cast<DWORD>(format->fFramesPerSecond);
    extensible.Format.wBitsPerSample = static_cast<WORD>(format->dwBytesPerSampleContainer * 8);
    // Six channels of 4 bytes give a block of 24 bytes, and at 48000 frames per second 1152000
    // bytes per second.
    extensible.Format.nBlockAlign = static_cast<WORD>(format->dwSamplesPerFrame * format->dwBytesPerSampleContainer);
    extensible.Format.nAvgBytesPerSec = extensible.Format.nSamplesPerSec * extensible.Format.nBlockAlign;
    extensible.Format.cbSize = 22;
    extensible.Samples.wValidBitsPerSample = static_cast<WORD>(format->dwValidBitsPerSample);
    extensible.dwChannelMask = format->dwChannelMask;
    extensible.SubFormat = format->guidFormatType;
    auto* created = new (std::nothrow) AudioMediaType(extensible);
    if (created == nullptr) return E_OUTOFMEMORY;
    *mediaType = created;
    return S_OK;
}
