/*
 * Carries the calls of the Windows audio engine over to KivApoBase. Raw COM arguments are checked
 * for null, wrapped in Kiv objects and passed on, and the answers go back as HRESULTs or as arrays
 * from the COM task allocator. LockForProcess and UnlockForProcess frame the streaming phase, in
 * which APOProcess handles the buffers; unlocking also stops the effect chain. The effect-list
 * methods share a stored event handle under m_adapterLock. A macro near the end generates the
 * concrete classes, which differ in names, interface and format rules.
 */
#include "KivApoClasses.h"

#include "KivParameterStorage.h"
#include "KivRtSections.h"
#include "KivSdkPluginCollection.h"
#include "kiv/platform/Synchronization.h"

#include <set>
#include <vector>

KivApoBaseAdapter::KivApoBaseAdapter(const APO_REG_PROPERTIES& registration, const KivApoClassInfo& classInfo) noexcept
    : CBaseAudioProcessingObject(&registration), KivApoBase(classInfo) {}

// The handle is the duplicate made by ReplaceEvent, so the object owns it and closes it here; the
// caller's own handle is not touched.
KivApoBaseAdapter::~KivApoBaseAdapter() {
    if (m_event != nullptr) CloseHandle(m_event);
    m_event = nullptr;
}

// The result is a void pointer, so the static_cast to the exact interface matters: every base
// class sits at its own offset, and a plain `this` would hand out the wrong vtable.
void* KivApoBaseAdapter::FindInterface(REFIID iid) noexcept {
    // IUnknown goes through the same base as IAudioProcessingObject each time, because COM
    // compares IUnknown pointers to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IAudioProcessingObject) return static_cast<IAudioProcessingObject*>(this);
    if (iid == IID_IAudioProcessingObjectRT) return static_cast<IAudioProcessingObjectRT*>(this);
    if (iid == IID_IAudioProcessingObjectConfiguration) return static_cast<IAudioProcessingObjectConfiguration*>(this);
    if (iid == IID_IAudioProcessingObjectNotifications) return static_cast<IAudioProcessingObjectNotifications*>(this);
    // The three interfaces extend one another, so a pointer to the newest also serves callers that
    // ask for an older one.
    if (iid == IID_IAudioSystemEffects || iid == IID_IAudioSystemEffects2 || iid == IID_IAudioSystemEffects3)
        return static_cast<IAudioSystemEffects3*>(this);
    // Null stands for an interface this level does not know. The concrete classes test their own
    // interface id first and come here for the rest.
    return nullptr;
}

KIV_RT_CODE HRESULT KivApoBaseAdapter::GetLatency(HNSTIME* time) {
    if (time == nullptr) return E_POINTER;
    *time = 0;  // the FIFO delay is not reported
    return S_OK;
}

// Neither base result is passed on, and the second initialiser runs whatever the first one made of
// the data.
HRESULT KivApoBaseAdapter::Initialize(UINT32 size, BYTE* data) {
    KivApoBase::Initialize(size, data);
    CBaseAudioProcessingObject::Initialize(size, data);
    return S_OK;
}

namespace {
// Common path of the input and output queries. The opposite format is the one already given for
// the other side, the requested one is under test, and isOutput tells KivApoBase which side is
// being asked about.
HRESULT FormatQuery(KivApoBase& apo, IAudioMediaType* opposite, IAudioMediaType* requested,
                    IAudioMediaType** supported, bool isOutput) {
    if (opposite == nullptr || requested == nullptr || supported == nullptr) {
        KivApoLog(1, apo.GetClassName(),
                  isOutput ? " IsOutputFormatSupported() :: Null argument" : " IsInputFormatSupported() :: Null argument");
        return E_POINTER;
    }
    *supported = nullptr;
    // The wrappers live until the end of the query; apo receives plain pointers through get(), so
    // ownership stays here.
    auto fixed = CreateKivAudioMediaType(opposite);
    auto wanted = CreateKivAudioMediaType(requested);
    std::unique_ptr<IKivAudioMediaType> suggestion;
    const ApoResultCode code = apo.IsFormatSupported(fixed.get(), wanted.get(), suggestion, isOutput);
    // Detach hands the format to the caller, and only with these two codes. With any other code
    // the suggestion is destroyed on return and *supported keeps the null set above.
    if (suggestion && (code == ApoResultCode::Ok || code == ApoResultCode::OkDifferent))
        *supported = suggestion->Detach();
    return ToHresult(code);
}
}  // namespace

HRESULT KivApoBaseAdapter::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                  IAudioMediaType** supported) {
    return FormatQuery(*this, opposite, requested, supported, false);
}

HRESULT KivApoBaseAdapter::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                   IAudioMediaType** supported) {
    return FormatQuery(*this, opposite, requested, supported, true);
}

// Only element 0 of each array is used, and the connection counts are ignored. Once the pointers
// pass the check the result is S_OK.
KIV_RT_CODE HRESULT KivApoBaseAdapter::ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR** inputs,
                                                                      UINT32, APO_CONNECTION_DESCRIPTOR** outputs) {
    if (inputs == nullptr || outputs == nullptr || inputs[0] == nullptr || outputs[0] == nullptr) {
        KivApoLog(1, GetClassName(), ":ValidateAndCacheConnectionInfo(): Null argument");
        return E_POINTER;
    }
    auto input = CreateKivApoConnectionDescriptor(inputs[0]);
    auto output = CreateKivApoConnectionDescriptor(outputs[0]);
    // The wrappers are built before the lock is taken, so that it covers only the update of the
    // cached connection data.
    std::lock_guard lock(m_critSec);
    KivApoBase::ValidateAndCacheConnectionInfo(input.get(), output.get());
    return S_OK;
}

// Runs on the real-time thread, so errors go through KivApoRtLog instead of KivApoLog. The method
// returns nothing: after a null connection it leaves without touching the output.
KIV_RT_CODE void KivApoBaseAdapter::APOProcess(UINT32, APO_CONNECTION_PROPERTY** inputs, UINT32,
                                               APO_CONNECTION_PROPERTY** outputs) {
    if (inputs == nullptr || inputs[0] == nullptr || outputs == nullptr || outputs[0] == nullptr) {
        KivApoRtLog(1, GetClassName(), m_rtThreadId,
                    {KivApoRtLogPart::Text(":APOProcess() received null input or output connection pointer. "
                                           "Returning without processing.")});
        return;
    }
    // Plain local objects wrap the two connections here, unlike the factory-made wrappers of the
    // configuration methods.
    KivApoConnectionProperty input(inputs[0]);
    KivApoConnectionProperty output(outputs[0]);
    ProcessConnections(&input, &output);
}

// Only the arrays themselves are checked here; their elements and the counts are left to the base
// class, whose result is returned unchanged.
HRESULT KivApoBaseAdapter::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                                          APO_CONNECTION_DESCRIPTOR** outputs) {
    if (inputs == nullptr || outputs == nullptr) {
        KivApoLog(1, GetClassName(), " LockForProcess() :: Null argument");
        return E_POINTER;
    }
    const HRESULT hr = CBaseAudioProcessingObject::LockForProcess(inputCount, inputs, outputCount, outputs);
    if (FAILED(hr)) {
        // The conditions are tested from top to bottom and affect only the log text. A code
        // outside the three named ones ends at the last string.
        const char* reason = hr == E_POINTER                          ? ":LockForProcess() Call to LockForProcess has failed - E_POINTER"
                             : hr == APOERR_NUM_CONNECTIONS_INVALID   ? ":LockForProcess() Call to LockForProcess has failed - APOERR_NUM_CONNECTIONS_INVALID"
                             : hr == APOERR_INVALID_CONNECTION_FORMAT ? ":LockForProcess() Call to LockForProcess has failed - APOERR_INVALID_CONNECTION_FORMAT"
                                                                      : ":LockForProcess() Call to LockForProcess has failed -unknown error!";
        KivApoLog(1, GetClassName(), reason);
    }
    return hr;
}

// The clean-up below runs even when the base class reports a failure, and that failure is still
// returned at the end.
KIV_RT_CODE HRESULT KivApoBaseAdapter::UnlockForProcess() {
    const HRESULT hr = CBaseAudioProcessingObject::UnlockForProcess();
    if (FAILED(hr))
        KivApoLog(1, GetClassName(),
                  hr == APOERR_ALREADY_UNLOCKED
                      ? ":LockForProcess() Call to LockForProcess has failed - APOERR_ALREADY_UNLOCKED"
                      : ":LockForProcess() Call to LockForProcess has failed with an unspecified error!");
    // Logged after the base call, so the value shows the lock state which that call left behind.
    KivApoLog(5, GetClassName(), ":UnlockForProcess() has been called", " Value of m_bIsLocked : ", m_bIsLocked);
    // The chain is stopped before the flush, so real-time messages queued up to that point are
    // included in it.
    StopEffectChain();
    KivApoRtLogFlush();
    return hr;
}

// Being unable to register is not treated as an error: apart from null arguments, every early exit
// returns S_OK with the null list and zero count set at the top, and the object then simply gets
// no notifications.
KIV_RT_CODE HRESULT KivApoBaseAdapter::GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors,
                                                                          DWORD* count) {
    if (descriptors == nullptr || count == nullptr) {
        KivApoLog(2, GetClassName(), ":GetApoNotificationRegistrationInfo(): Null argument");
        return E_POINTER;
    }
    *descriptors = nullptr;
    *count = 0;
    // In bypass there is no effect whose settings would need watching, so no descriptor is
    // requested.
    if (IsBypassProcessing()) return S_OK;
    if (!m_pDevice) {
        KivApoLog(2, GetClassName(),
                  " :GetApoNotificationRegistrationInfo(): Error:m_pDevice was null - unable to register for notifications! ");
        return S_OK;
    }
    if (!m_pProduct) {
        KivApoLog(2, GetClassName(),
                  " :GetApoNotificationRegistrationInfo(): Error:m_pProduct was null - unable to register for notifications! ");
        return S_OK;
    }
    auto builder = CreateKivApoNotificationDescriptor();
    if (!builder) {
        KivApoLog(2, GetClassName(),
                  " :GetApoNotificationRegistrationInfo(): Could not create KivApoNotificationDescriptor Interface! ");
        return S_OK;
    }
    // The three slots are those filled below: index 0 for system effect properties, 1 for endpoint
    // properties and 2 for the endpoint volume. Another notification needs a larger number here as
    // well.
    if (!builder->Allocate(3)) {
        KivApoLog(2, GetClassName(),
                  " :GetApoNotificationRegistrationInfo(): Error: unable to allocate for pApoNotificationDescriptors - "
                  "unable to register for notifications! ");
        return S_OK;
    }
    // The calls are chained, so the first one that fails skips the others. Nothing has been
    // detached by then, and the caller sees an empty list instead of a partly filled one.
    if (!builder->SetSystemEffectsPropertyChange(m_pDevice.get(), m_pProduct->GetProductUuid(), 0) ||
        !builder->SetEndpointPropertyChange(m_pDevice.get(), 1) || !builder->SetEndpointVolume(m_pDevice.get(), 2))
        return S_OK;
    // Detach passes the array to the caller and writes its length into handed, which then becomes
    // the count.
    std::uint32_t handed = 0;
    *descriptors = builder->Detach(handed);
    *count = handed;
    return S_OK;
}

// Wraps the raw notification and leaves its meaning to HandleStoreNotification, which gets a
// reference and therefore needs the null check on the wrapper.
KIV_RT_CODE void KivApoBaseAdapter::HandleNotification(APO_NOTIFICATION* notification) {
    if (notification == nullptr) {
        KivApoLog(2, GetClassName(), ":HandleNotification(): pApoNotification is null");
        return;
    }
    auto wrapped = CreateKivApoNotification(notification);
    if (!wrapped) {
        KivApoLog(5, GetClassName(), ":HandleNotification(): pApoNotification is nullptr");
        return;
    }
    HandleStoreNotification(*wrapped);
}

// Callers must hold m_adapterLock, since m_event is closed and replaced here while
// SetAudioSystemEffectState may want to signal it.
HRESULT KivApoBaseAdapter::ReplaceEvent(HANDLE event) noexcept {
    constexpr DWORD kEventModifyState = 0x0002;
    // The old handle is closed and cleared first. If the duplication below fails, m_event stays
    // null and cannot refer to a closed handle.
    if (m_event != nullptr) CloseHandle(m_event);
    m_event = nullptr;
    if (event == nullptr) return S_OK;
    HANDLE copy = nullptr;
    // A duplicate stays valid after the caller closes its own handle. It carries only the right to
    // change the event's state, which is all SetEvent needs, and child processes do not inherit
    // it.
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, kEventModifyState, FALSE, 0))
        return HRESULT_FROM_WIN32(GetLastError());
    m_event = copy;
    return S_OK;
}

// Lists the enabled effects only, each type once. For example, the pairs (3, on), (1, off), (3,
// on), (2, on) give the set {2, 3}, so two GUIDs are returned, type 2 first.
HRESULT KivApoBaseAdapter::GetEffectsList(LPGUID* effects, UINT* count, HANDLE event) {
    if (effects == nullptr || count == nullptr) return E_POINTER;
    *effects = nullptr;
    *count = 0;
    std::lock_guard lock(m_adapterLock);
    // The event is stored before the list is built, so it stays in place even if a later step
    // fails.
    if (const HRESULT hr = ReplaceEvent(event); FAILED(hr)) return hr;
    // The set removes duplicates and sorts by type number, so the result does not depend on the
    // order in which ListSystemEffects reports.
    std::set<std::uint32_t> types;
    try {
        if (!m_pProduct) {
            KivApoLog(2, GetClassName(), ":GetEffectsList(): m_pProduct is null");
        } else {
            for (const auto& [type, enabled] : ListSystemEffects())
                if (enabled) types.insert(type);
        }
    } catch (const std::exception&) {
        // Standard exceptions, such as a failed allocation in the set, must not cross the COM
        // boundary and are turned into an HRESULT.
        return E_OUTOFMEMORY;
    }
    if (types.empty()) return S_OK;
    // The count is handed out as a 32-bit value, so a larger size would be cut off by the cast
    // below.
    if (types.size() > 0xFFFFFFFFu) return E_FAIL;
    // The caller takes over this array and frees it with CoTaskMemFree, so it must come from the
    // COM task allocator and not from new.
    auto* list = static_cast<GUID*>(CoTaskMemAlloc(types.size() * sizeof(GUID)));
    if (list == nullptr) return E_OUTOFMEMORY;
    std::size_t i = 0;
    for (const std::uint32_t type : types) list[i++] = SystemEffectTypeToGuid(type);
    *effects = list;
    *count = static_cast<UINT>(types.size());
    return S_OK;
}

// Unlike GetEffectsList, this keeps disabled effects, duplicates and the reported order: the pairs
// (3, on), (1, off) give two entries, the second with the state OFF. Both methods write to the
// same stored event, so the handle from the latest call replaces the earlier one.
HRESULT KivApoBaseAdapter::GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, UINT* count, HANDLE event) {
    if (effects == nullptr) {
        KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): ppEffects is nullptr");
        return E_POINTER;
    }
    if (count == nullptr) {
        KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): pNumEffects is nullptr");
        return E_POINTER;
    }
    *effects = nullptr;
    *count = 0;
    std::lock_guard lock(m_adapterLock);
    if (const HRESULT hr = ReplaceEvent(event); FAILED(hr)) {
        KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): Error obtaining event handle");
        return hr;
    }
    std::vector<std::pair<std::uint32_t, bool>> pairs;
    try {
        if (!m_pProduct)
            KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): m_pProduct is null");
        else
            pairs = ListSystemEffects();
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    if (pairs.empty()) return S_OK;
    if (pairs.size() > 0xFFFFFFFFu) {
        KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): Too many effects to return");
        return E_FAIL;
    }
    auto* list = static_cast<AUDIO_SYSTEMEFFECT*>(CoTaskMemAlloc(pairs.size() * sizeof(AUDIO_SYSTEMEFFECT)));
    if (list == nullptr) {
        KivApoLog(2, GetClassName(), ":GetControllableSystemEffectsList(): OUTOFMEMORY Error allocating pAudioEffects!");
        return E_OUTOFMEMORY;
    }
    // The FALSE in the middle is the canSetState member: it tells the client that it may show the
    // effect's state but not change it.
    for (std::size_t i = 0; i < pairs.size(); ++i)
        list[i] = {SystemEffectTypeToGuid(pairs[i].first), FALSE,
                   pairs[i].second ? AUDIO_SYSTEMEFFECT_STATE_ON : AUDIO_SYSTEMEFFECT_STATE_OFF};
    *effects = list;
    *count = static_cast<UINT>(pairs.size());
    return S_OK;
}

HRESULT KivApoBaseAdapter::SetAudioSystemEffectState(GUID effectId, AUDIO_SYSTEMEFFECT_STATE state) {
    if (effectId == m_controllableEffect.id) {
        std::lock_guard lock(m_adapterLock);
        if (state != m_controllableEffect.state && m_event != nullptr) SetEvent(m_event);
        return S_OK;
    }
    KivApoLog(2, GetClassName(), ":SetAudioSystemEffectState():Requested effect ID: ", effectId, " not found!");
    // Win32 code 1168 becomes the HRESULT 0x80070490, which FAILED recognises; the bare code would
    // be positive and count as success.
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

namespace {

// Comparing floats with == works here because these whole numbers are represented exactly. A rate
// of 192000 is refused, and so is a format with 24 valid bits.
bool IsFloat32AtSupportedRate(const UNCOMPRESSEDAUDIOFORMAT& format) {
    const float rate = format.fFramesPerSecond;
    return format.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && format.dwValidBitsPerSample == 32 &&
           (rate == 44100.0f || rate == 48000.0f || rate == 88200.0f || rate == 96000.0f);
}
bool StereoRule(const UNCOMPRESSEDAUDIOFORMAT& format) {
    return IsFloat32AtSupportedRate(format) && format.dwSamplesPerFrame == 2;
}
// Accepts 2, 6 or 8 channels for the classes that may change the channel count; 4 channels at
// 48000 are refused.
bool StreamRule(const UNCOMPRESSEDAUDIOFORMAT& format) {
    const DWORD channels = format.dwSamplesPerFrame;
    return IsFloat32AtSupportedRate(format) && (channels == 2 || channels == 6 || channels == 8);
}

}  // namespace

// Defines the members that KIV_APO_CLASS declares in the header, so both macros must change
// together. Short has to be a string literal because it is joined to its neighbours. With
// AnyChannels true the channel comparison is skipped; with false, 6 channels in and 2 out do not
// match. FindInterface tests the class's own interface first, since the adapter does not know it.
#define KIV_APO_CLASS_BODY(ClassName, Interface, InterfaceId, Info, Short, FriendlyName, Rule, AnyChannels)          \
    KIV_RT_CODE ClassName::ClassName() noexcept : KivApoBaseAdapter(KivApoRegistration(Info.apoType), Info) {          \
        KivApoLog(5, FriendlyName, ":" #ClassName "(): " Short " Constructor called");                                \
    }                                                                                                                \
    const char16_t* ClassName::GetClassName() const noexcept { return FriendlyName; }                                 \
    bool ClassName::IsFormatSupportedByClass(const UNCOMPRESSEDAUDIOFORMAT& format) const noexcept {                  \
        return Rule(format);                                                                                         \
    }                                                                                                                \
    bool ClassName::ChannelCountsMatch(const UNCOMPRESSEDAUDIOFORMAT& input,                                          \
                                       const UNCOMPRESSEDAUDIOFORMAT& output) const noexcept {                        \
        return AnyChannels || input.dwSamplesPerFrame == output.dwSamplesPerFrame;                                    \
    }                                                                                                                \
    void* ClassName::FindInterface(REFIID iid) noexcept {                                                            \
        if (iid == InterfaceId) return static_cast<Interface*>(this);                                                \
        return KivApoBaseAdapter::FindInterface(iid);                                                                \
    }

// The two stream classes take StreamRule and any pairing of its channel counts, so 8 in and 2 out
// is possible; the other three are stereo on both sides.
KIV_APO_CLASS_BODY(KivApoSfx, IKivApoSFX, IID_IKivApoSFX, kKivApoSfxInfo, "SFX", u"KivTamsaSFX", StreamRule, true)
KIV_APO_CLASS_BODY(KivApoMfx, IKivApoMFX, IID_IKivApoMFX, kKivApoMfxInfo, "MFX", u"KivTamsaMFX", StereoRule, false)
KIV_APO_CLASS_BODY(KivApoEfx, IKivApoEFX, IID_IKivApoEFX, kKivApoEfxInfo, "EFX", u"KivTamsaEFX", StereoRule, false)
KIV_APO_CLASS_BODY(KivApoOsfx, IKivApoOSFX, IID_IKivApoOSFX, kKivApoOsfxInfo, "OSFX", u"KivTamsaOSFX", StreamRule, true)
KIV_APO_CLASS_BODY(KivApoOmfx, IKivApoOMFX, IID_IKivApoOMFX, kKivApoOmfxInfo, "OMFX", u"KivTamsaOMFX", StereoRule, false)

void KivApoReleaseSharedObjectsAtUnload() noexcept {
    // The function is noexcept, so an escaping exception would end the process. Catching it here
    // also lets the plug-in state be released after a failed storage.
    try {
        ReleaseParameterStorage();
    } catch (...) {
        // a storage that fails to close is dropped with the library
    }
    KivReleasePluginScanStateAtUnload();
}
