// The base-class behaviour that processing objects build on: registration
// properties, the initialised and locked states, connection checks at lock
// time, frame counts that pass through, and the helpers that register a class
// with the audio engine and make media types.
#pragma once

#include <mutex>

#include "kiv/platform/AudioProcessing.h"

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
public:
    // The record is static data of the class and outlives the object.
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration) noexcept;

    // IAudioProcessingObject
    STDMETHOD(Reset)() override { return S_OK; }
    STDMETHOD(GetLatency)(HNSTIME* time) override;
    STDMETHOD(GetRegistrationProperties)(APO_REG_PROPERTIES** properties) override;
    // Marks the object initialised; APOERR_ALREADY_INITIALIZED the second time,
    // APOERR_APO_LOCKED while locked.
    STDMETHOD(Initialize)(UINT32 size, BYTE* data) override;
    STDMETHOD(IsInputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                      IAudioMediaType** supported) override;
    STDMETHOD(IsOutputFormatSupported)(IAudioMediaType* opposite, IAudioMediaType* requested,
                                       IAudioMediaType** supported) override;
    // The channel count of the locked input connection.
    STDMETHOD(GetInputChannelCount)(UINT32* count) override;

    virtual ~CBaseAudioProcessingObject();
    // [configuration thread] Called by LockForProcess after its checks; a
    // failure leaves the object unlocked.
    virtual HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs);
    // Default rule: uncompressed IEEE float of 32 bits.
    virtual HRESULT IsFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                      IAudioMediaType** supported);

    // IAudioProcessingObjectRT
    STDMETHOD_(UINT32, CalcInputFrames)(UINT32 outputFrames) override { return outputFrames; }
    STDMETHOD_(UINT32, CalcOutputFrames)(UINT32 inputFrames) override { return inputFrames; }

    // IAudioProcessingObjectConfiguration. LockForProcess: E_POINTER for missing
    // arrays or descriptors, APOERR_APO_LOCKED when locked, APOERR_NOT_INITIALIZED
    // before Initialize, APOERR_NUM_CONNECTIONS_INVALID outside the registered
    // counts, APOERR_INVALID_CONNECTION_FORMAT for a missing, compressed or
    // mismatched format or a zero maximum frame count.
    STDMETHOD(LockForProcess)(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                              APO_CONNECTION_DESCRIPTOR** outputs) override;
    // APOERR_ALREADY_UNLOCKED when not locked.
    STDMETHOD(UnlockForProcess)() override;

protected:
    const APO_REG_PROPERTIES* m_pRegProperties;
    std::mutex m_critSec;  // held by the derived class while it caches a connection
    bool m_bIsLocked = false;
    bool m_bIsInitialized = false;
    UINT32 m_u32SamplesPerFrame = 0;
};

// Writes the record under HKCR\AudioEngine\AudioProcessingObjects\{clsid}.
HRESULT RegisterAPO(const APO_REG_PROPERTIES* properties) noexcept;
HRESULT UnregisterAPO(REFCLSID clsid) noexcept;

// New media types; *mediaType holds a reference the caller releases.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** mediaType) noexcept;
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType) noexcept;
