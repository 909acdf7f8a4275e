/*
 * Follows the audio device topology from an endpoint back towards the host until it meets a
 * software I/O connector, and keeps the devices passed on the way. WalkToSoftwareIoConnector
 * resolves the endpoint and starts FindSoftwareIoConnector, which calls itself from part to part
 * and asks CheckSoftwareIoConnector about each part it enters. The collection is the shared state:
 * it holds one reference per distinct device and receives the device index, connector index and
 * offload flag of a match. Those indexes refer to the latest walk, because each walk clears the
 * collection first.
 */
#include "OslMMDeviceCollection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kiv/platform/Com.h"
#include "kiv/platform/KernelStreaming.h"

namespace {

constexpr GUID KSPROPSETID_AudioEngine = Kiv::Platform::MakeGuid("3A2F82DC-886F-4BAA-9EB4-082B9025C536");
constexpr ULONG KSPROPERTY_AUDIOENGINE_DESCRIPTOR = 6;
// Kinds of connector as CheckSoftwareIoConnector reports them in the upper half of its result;
// neither is 0, as 0 stands for no match.
constexpr INT32 kSoftwareIo = 1;
constexpr INT32 kOffloadPin = 2;

struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
// The request goes to the driver as raw bytes, so its layout must be exact: 24 bytes of KSPROPERTY
// and two 4-byte fields.
static_assert(sizeof(KSP_NODE) == 32);

struct KSAUDIOENGINE_DESCRIPTOR {
    UINT nHostPinId;
    UINT nOffloadPinId;
    UINT nLoopbackPinId;
};

// Clears the pointer after the release and accepts null, so the cleanup code can run over pointers
// that a failed call chain did not reach.
template <typename T>
void SafeRelease(T*& object) noexcept {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// The first neighbour along the signal, or none.
IPart* FirstNeighbour(IPart* part, bool outgoing) noexcept {
    // The list is released here, while the part returned carries a reference that the caller must
    // release.
    IPartsList* parts = nullptr;
    if (FAILED(outgoing ? part->EnumPartsOutgoing(&parts) : part->EnumPartsIncoming(&parts))) return nullptr;
    IPart* first = nullptr;
    UINT count = 0;
    if (SUCCEEDED(parts->GetCount(&count)) && count > 0 && FAILED(parts->GetPart(0, &first))) first = nullptr;
    parts->Release();
    return first;
}

}  // namespace

HRESULT COslMMDeviceCollection::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IMMDeviceCollection) return *object = nullptr, E_NOINTERFACE;
    AddRef();
    *object = static_cast<IMMDeviceCollection*>(this);
    return S_OK;
}

ULONG COslMMDeviceCollection::Release() {
    // The new count is kept in a local because the member is gone once the object has deleted
    // itself.
    const LONG count = --m_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT COslMMDeviceCollection::GetCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(m_Devices.size());
    return S_OK;
}

HRESULT COslMMDeviceCollection::Item(UINT index, IMMDevice** device) {
    if (device == nullptr) return E_POINTER;
    if (index >= m_Devices.size() || m_Devices[index] == nullptr) return E_INVALIDARG;
    // The caller receives a reference of its own, so the device stays valid after the collection
    // is cleared.
    m_Devices[index]->AddRef();
    *device = m_Devices[index];
    return S_OK;
}

// Gives back the references taken by Find. Devices and ids are emptied together because an index
// must mean the same entry in both lists.
void COslMMDeviceCollection::Clear() noexcept {
    for (IMMDevice* device : m_Devices)
        if (device != nullptr) device->Release();
    m_Devices.clear();
    m_DeviceIds.clear();
}

// Returns the index of the device with this id, adding it when it is new, or -1 when memory runs
// out. Ids seen as A, B, A give 0, 1, 0, and the repeated A takes no further reference.
INT32 COslMMDeviceCollection::Find(IMMDevice* device, const std::u16string& id) noexcept {
    const auto found = std::find(m_DeviceIds.begin(), m_DeviceIds.end(), id);
    if (found != m_DeviceIds.end()) return static_cast<INT32>(found - m_DeviceIds.begin());
    try {
        m_DeviceIds.push_back(id);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    try {
        m_Devices.push_back(device);
    } catch (const std::bad_alloc&) {
        // Takes the id out again, so that the two lists stay equally long.
        m_DeviceIds.pop_back();
        return -1;
    }
    device->AddRef();
    return static_cast<INT32>(m_Devices.size() - 1);
}

// Returns 0 unless the part is a software I/O connector, else the kind in the upper 16 bits and
// the connector's index in the lower 16. An offload pin at index 3 gives 0x20003.
INT32 CheckSoftwareIoConnector(IMMDevice* device, IPart* part, EDataFlow flow) noexcept {
    PartType type = Subunit;
    if (device == nullptr || part == nullptr || FAILED(part->GetPartType(&type)) || type != Connector) return 0;
    IConnector* connector = nullptr;
    if (FAILED(part->QueryInterface(IID_IConnector, reinterpret_cast<void**>(&connector)))) return 0;
    ConnectorType connectorType = Unknown_Connector;
    const HRESULT typeHr = connector->GetType(&connectorType);
    connector->Release();
    if (FAILED(typeHr) || connectorType != Software_IO) return 0;

    INT32 kind = kSoftwareIo;
    UINT connectorId = 0;
    UINT nodeId = 0;
    // The neighbour on the device's side of the connector, downstream for render and upstream for
    // capture, is the node asked for the audio engine descriptor.
    IPart* node = FirstNeighbour(part, flow == eRender);
    IKsControl* control = nullptr;
    if (node != nullptr && SUCCEEDED(part->GetLocalId(&connectorId)) && SUCCEEDED(node->GetLocalId(&nodeId)) &&
        SUCCEEDED(device->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&control)))) {
        KSP_NODE request{};
        request.Property.Set = KSPROPSETID_AudioEngine;
        request.Property.Id = KSPROPERTY_AUDIOENGINE_DESCRIPTOR;
        request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        // The low 16 bits of a part's local id are the node or pin number that the driver knows;
        // the bits above are masked off here and in the comparison below.
        request.NodeId = nodeId & 0xFFFFu;
        KSAUDIOENGINE_DESCRIPTOR descriptor{};
        ULONG returned = 0;
        // Only a complete descriptor that names this very pin makes it an offload pin. When any
        // step of the query fails, the connector still counts as plain software I/O.
        if (SUCCEEDED(control->KsProperty(&request.Property, sizeof(request), &descriptor, sizeof(descriptor),
                                          &returned)) &&
            returned >= sizeof(descriptor) && descriptor.nOffloadPinId == (connectorId & 0xFFFFu))
            kind = kOffloadPin;
    }
    SafeRelease(control);
    SafeRelease(node);

    // The connector's index in its device topology.
    INT32 index = 0;
    IDeviceTopology* topology = nullptr;
    UINT count = 0;
    if (SUCCEEDED(part->GetLocalId(&connectorId)) && SUCCEEDED(part->GetTopologyObject(&topology)) &&
        SUCCEEDED(topology->GetConnectorCount(&count))) {
        for (UINT k = 0; k < count; ++k) {
            IConnector* candidate = nullptr;
            IPart* candidatePart = nullptr;
            UINT candidateId = 0;
            const bool match =
                SUCCEEDED(topology->GetConnector(k, &candidate)) &&
                SUCCEEDED(candidate->QueryInterface(IID_IPart, reinterpret_cast<void**>(&candidatePart))) &&
                SUCCEEDED(candidatePart->GetLocalId(&candidateId)) && candidateId == connectorId;
            // The outcome is already held in match, so both references can be dropped before the
            // loop ends or goes on.
            SafeRelease(candidatePart);
            SafeRelease(candidate);
            if (match) {
                index = static_cast<INT32>(k);
                break;
            }
        }
    }
    SafeRelease(topology);
    return (kind << 16) | (index & 0xFFFF);
}

INT32 FindSoftwareIoConnector(IMMDeviceEnumerator* enumerator, IPart* part, WalkPath& path, EDataFlow flow,
                              COslMMDeviceCollection& collection) noexcept {
    if (enumerator == nullptr || part == nullptr) return 0;
    UINT localId = 0;
    IDeviceTopology* topology = nullptr;
    WCHAR* deviceId = nullptr;
    IMMDevice* device = nullptr;
    INT32 index = -1;
    if (SUCCEEDED(part->GetLocalId(&localId)) && SUCCEEDED(part->GetTopologyObject(&topology)) &&
        SUCCEEDED(topology->GetDeviceId(&deviceId)) && SUCCEEDED(enumerator->GetDevice(deviceId, &device))) {
        // Building the string may throw, and this function is noexcept, so an uncaught exception
        // would end the process.
        try {
            index = collection.Find(device, std::u16string(deviceId));
        } catch (const std::bad_alloc&) {
            index = -1;
        }
    }
    // GetDeviceId allocates the string with the COM task allocator, and the caller has to free it.
    if (deviceId != nullptr) CoTaskMemFree(deviceId);
    SafeRelease(topology);
    if (index < 0) {
        SafeRelease(device);
        return 0;
    }
    // A local id is unique only within one device topology, so a step needs the device index as
    // well.
    const std::pair<INT32, UINT32> step{index, localId};
    // A part already on the current path means a loop in the topology; stopping here keeps the
    // recursion finite. Steps are removed on the way back, so another branch may still pass
    // through the same part.
    if (std::find(path.begin(), path.end(), step) != path.end()) {
        device->Release();
        return 0;
    }
    try {
        path.push_back(step);
    } catch (const std::bad_alloc&) {
        device->Release();
        return 0;
    }

    INT32 result = 0;
    const INT32 check = CheckSoftwareIoConnector(device, part, flow);
    // The collection keeps its own reference from Find, so the local one is no longer needed.
    device->Release();
    const INT32 kind = check >> 16;
    if (kind == kOffloadPin || kind == kSoftwareIo) {
        collection.m_nSoftwareIoDevice = static_cast<UINT32>(index);
        collection.m_nSoftwareIoConnector = check & 0xFFFF;
        collection.m_bOffload = kind == kOffloadPin ? 1 : 0;
        // This early return has to remove its own step too, so that the path is again what the
        // caller passed in.
        path.pop_back();
        return 1;
    }

    IPartsList* parts = nullptr;
    // Against the signal for render and along it for capture; in both cases this leads from the
    // endpoint towards the host side.
    const HRESULT enumHr = flow == eRender ? part->EnumPartsIncoming(&parts) : part->EnumPartsOutgoing(&parts);
    if (SUCCEEDED(enumHr)) {
        UINT count = 0;
        if (SUCCEEDED(parts->GetCount(&count))) {
            for (UINT k = 0; k < count; ++k) {
                IPart* next = nullptr;
                if (FAILED(parts->GetPart(k, &next))) continue;
                result = FindSoftwareIoConnector(enumerator, next, path, flow, collection);
                next->Release();
                if (result != 0 && collection.m_bOffload != 0) break;
            }
        }
        parts->Release();
    } else {
        // A connector at the edge of its device: on to the one it is connected to.
        IConnector* connector = nullptr;
        IConnector* other = nullptr;
        IPart* otherPart = nullptr;
        // GetConnectedTo crosses into the topology of the neighbouring device, so the nested call
        // may add a new device to the collection.
        if (SUCCEEDED(part->QueryInterface(IID_IConnector, reinterpret_cast<void**>(&connector))) &&
            SUCCEEDED(connector->GetConnectedTo(&other)) &&
            SUCCEEDED(other->QueryInterface(IID_IPart, reinterpret_cast<void**>(&otherPart))))
            result = FindSoftwareIoConnector(enumerator, otherPart, path, flow, collection);
        SafeRelease(otherPart);
        SafeRelease(other);
        SafeRelease(connector);
    }
    path.pop_back();
    return result;
}

// Returns 0 when any step from the enumerator to the first part fails, with the collection left
// empty.
INT32 WalkToSoftwareIoConnector(const std::u16string& endpointId, COslMMDeviceCollection& collection) noexcept {
    collection.Clear();
    INT32 found = 0;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* endpoint = nullptr;
    IMMEndpoint* endpointInfo = nullptr;
    IDeviceTopology* topology = nullptr;
    IConnector* connector = nullptr;
    IPart* part = nullptr;
    EDataFlow flow = eRender;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        SUCCEEDED(enumerator->GetDevice(endpointId.c_str(), &endpoint)) &&
        SUCCEEDED(endpoint->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&endpointInfo))) &&
        SUCCEEDED(endpointInfo->GetDataFlow(&flow)) &&
        SUCCEEDED(endpoint->Activate(IID_IDeviceTopology, CLSCTX_INPROC_SERVER, nullptr,
                                     reinterpret_cast<void**>(&topology))) &&
        SUCCEEDED(topology->GetConnector(0, &connector)) &&
        SUCCEEDED(connector->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part)))) {
        WalkPath path;
        found = FindSoftwareIoConnector(enumerator, part, path, flow, collection);
    }
    // Runs on success and on failure alike; pointers behind the step that failed are still null
    // and are skipped.
    SafeRelease(part);
    SafeRelease(connector);
    SafeRelease(topology);
    SafeRelease(endpointInfo);
    SafeRelease(endpoint);
    SafeRelease(enumerator);
    return found;
}
