// The five processing-object classes over one shared implementation.
#pragma once

#include <mutex>

#include "KivApoBase.h"
#include "kiv/platform/BaseAudioProcessingObject.h"
#include "kiv/platform/ComServer.h"

// Custom interfaces of the classes: nothing beyond IUnknown.
struct IKivApoSFX : IUnknown {};
// The empty interfaces are separate types so that each concrete class has a base of its own to
// return for its own interface id.
struct IKivApoMFX : IUnknown {};
struct IKivApoEFX : IUnknown {};
struct IKivApoOSFX : IUnknown {};
struct IKivApoOMFX : IUnknown {};

// Joins the COM side and the Kiv side in one object: the engine calls the interface methods, which
// check and wrap the arguments and forward them to KivApoBase. It stays abstract in use, as the
// concrete classes supply the name, the format rules and the IUnknown methods.
class KivApoBaseAdapter : public Kiv::Platform::ComObjectRoot,
                          public CBaseAudioProcessingObject,
                          public IAudioProcessingObjectNotifications,
                          public IAudioSystemEffects3,
                          public KivApoBase {
public:
    // The registration goes to the COM base class and the class info to KivApoBase; both must
    // describe the same class.
    KivApoBaseAdapter(const APO_REG_PROPERTIES& registration, const KivApoClassInfo& classInfo) noexcept;
    ~KivApoBaseAdapter() override;

    // IAudioProcessingObject [configuration thread]
    STDMETHOD(GetLatency)(HNSTIME* time) override;
    // Always S_OK: a failed initialisation only makes the object pass audio through.
    STDMETHOD(Initialize)(UINT32 size, BYTE* data) override;
    // The format returned in `supported` belongs to the caller; it is null unless the query
    // succeeds with a suggestion.
    STDMETHOD(IsInputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                      IAudioMediaType** supported) override;
    STDMETHOD(IsOutputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                       IAudioMediaType** supported) override;
    // Reads the first input and the first output descriptor only and updates the cached data under
    // m_critSec.
    HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                                           APO_CONNECTION_DESCRIPTOR** outputs) override;

    // IAudioProcessingObjectRT [real-time thread]
    STDMETHOD_(void, APOProcess)(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                                 APO_CONNECTION_PROPERTY** outputs) override;

    // IAudioProcessingObjectConfiguration [configuration thread]
    STDMETHOD(LockForProcess)(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                              APO_CONNECTION_DESCRIPTOR** outputs) override;
    // Also stops the effect chain and flushes the real-time log, whatever the base class returns.
    STDMETHOD(UnlockForProcess)() override;

    // IAudioProcessingObjectNotifications
    STDMETHOD(GetApoNotificationRegistrationInfo)(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) override;
    STDMETHOD_(void, HandleNotification)(APO_NOTIFICATION* notification) override;

    // IAudioSystemEffects3
    STDMETHOD(GetEffectsList)(LPGUID* effects, UINT* count, HANDLE event) override;
    // The caller owns the returned array. The event is duplicated, so the caller may close its own
    // handle afterwards; passing null drops the stored one.
    STDMETHOD(GetControllableSystemEffectsList)(AUDIO_SYSTEMEFFECT** effects, UINT* count, HANDLE event) override;
    // An effect id that is not known here gives the HRESULT form of ERROR_NOT_FOUND.
    STDMETHOD(SetAudioSystemEffectState)(GUID effectId, AUDIO_SYSTEMEFFECT_STATE state) override;

protected:
    // Returns null for an unknown id. An override must pass on the ids it does not handle, or the
    // common interfaces can no longer be reached.
    void* FindInterface(REFIID iid) noexcept override;

private:
    // Closes the stored event and keeps a duplicate of `event` (none for null).
    HRESULT ReplaceEvent(HANDLE event) noexcept;

    // Guards m_event in the IAudioSystemEffects3 methods and is held while the effects are listed.
    // It is not recursive, so code running under it must not call those methods again. Connection
    // data has a different lock, m_critSec.
    std::mutex m_adapterLock;
    // Owned duplicate of the client's event, or null when there is none. It is replaced by
    // ReplaceEvent and closed at the latest in the destructor.
    HANDLE m_event = nullptr;
    AUDIO_SYSTEMEFFECT m_controllableEffect{};
};

// Declares one concrete class; KIV_APO_CLASS_BODY in the source file defines its members. The
// IUnknown methods belong in this class because Interface brings in a further IUnknown base, whose
// pure methods the sibling KivApoBaseAdapter cannot override.
#define KIV_APO_CLASS(ClassName, Interface)                                                           \
    class ClassName final : public KivApoBaseAdapter, public Interface {                               \
    public:                                                                                           \
        ClassName() noexcept;                                                                         \
        KIV_COM_UNKNOWN_METHODS                                                                       \
        const char16_t* GetClassName() const noexcept override;                                       \
        bool IsFormatSupportedByClass(const UNCOMPRESSEDAUDIOFORMAT& format) const noexcept override; \
        bool ChannelCountsMatch(const UNCOMPRESSEDAUDIOFORMAT& input,                                 \
                                const UNCOMPRESSEDAUDIOFORMAT& output) const noexcept override;       \
                                                                                                      \
    protected:                                                                                        \
        void* FindInterface(REFIID iid) noexcept override;                                            \
    };

// A class added here also needs its KIV_APO_CLASS_BODY line, and a registry script and an object
// map entry in KivApoDll.cpp, before COM can create it.
KIV_APO_CLASS(KivApoSfx, IKivApoSFX)
KIV_APO_CLASS(KivApoMfx, IKivApoMFX)
KIV_APO_CLASS(KivApoEfx, IKivApoEFX)
KIV_APO_CLASS(KivApoOsfx, IKivApoOSFX)
KIV_APO_CLASS(KivApoOmfx, IKivApoOMFX)

#undef KIV_APO_CLASS

// [library unload] Releases what the processing objects of the process share:
// the parameter storages and the plug-in registry.
void KivApoReleaseSharedObjectsAtUnload() noexcept;
