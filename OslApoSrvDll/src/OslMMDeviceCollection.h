// The devices a topology walk from a capture or render endpoint crossed, in
// order of first visit, and which of them carries the software IO connector
// the walk found (the audio engine's, where the DSP is bound).
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "AdaptiveAuEffSwitch.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/MMDevice.h"

class COslMMDeviceCollection final : public IMMDeviceCollection {
public:
    COslMMDeviceCollection() = default;
    COslMMDeviceCollection(const COslMMDeviceCollection&) = delete;
    COslMMDeviceCollection& operator=(const COslMMDeviceCollection&) = delete;
    // The owner may destroy it directly; every device is released.
    virtual ~COslMMDeviceCollection() { Clear(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override;

    void Clear() noexcept;
    // The index of the device with that id (exact comparison), appended with
    // one reference of its own when new; -1 when it cannot be kept.
    INT32 Find(IMMDevice* device, const std::u16string& id) noexcept;

    UINT32 m_nSoftwareIoDevice = 0;
    INT32 m_nSoftwareIoConnector = 0;
    INT32 m_bOffload = 0;

private:
    std::atomic<LONG> m_cRef{0};
    std::vector<IMMDevice*> m_Devices;
    std::vector<std::u16string> m_DeviceIds;
};

using WalkPath = std::vector<std::pair<INT32, UINT32>>;

// Walks from one part along the signal (upstream for render, downstream for
// capture), across connected devices, to a software IO connector; 1 found.
// The result is left in the collection's last three fields.
INT32 FindSoftwareIoConnector(IMMDeviceEnumerator* enumerator, IPart* part, WalkPath& path, EDataFlow flow,
                              COslMMDeviceCollection& collection) noexcept;

// (kind << 16) | connector index: kind 0 not a software IO connector, 1 a
// software IO connector, 2 that connector is the offload pin of its node.
INT32 CheckSoftwareIoConnector(IMMDevice* device, IPart* part, EDataFlow flow) noexcept;

// Empties the collection and walks from the endpoint's first connector; 1
// found. The collection stays empty when the endpoint cannot be reached.
INT32 WalkToSoftwareIoConnector(const std::u16string& endpointId, COslMMDeviceCollection& collection) noexcept;
