/*
 * Finds the audio endpoint and driver interface through which effect modules on a DSP can be
 * reached, and picks the platform that can drive them. An enumerator yields endpoints, and
 * AttachFirstPlatform offers one to each platform in list order until one reports itself ready.
 * The Intel and AMD platforms walk the Windows device topology from the endpoint to the host
 * device, fetch its IKsControl and probe the driver with raw property requests; the NVIDIA
 * platform builds its control from the device handle the endpoint carries. A successful Attach
 * leaves a control object in the platform, which CreateCommunication then moves out to the caller,
 * so Attach has to come first.
 */
#include <cstring>
#include <set>

#include "kiv/offload/OffloadPlatform.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/SetupApi.h"

namespace Kiv::Offload {
namespace {

// One reference, released on scope exit.
template <typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() { Reset(); }
    // Copying is barred because two Refs on one pointer would each call Release for a single
    // reference.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Drops the held reference before handing out the slot, since COM calls overwrite an out
    // pointer without releasing it. This lets one Ref be refilled on each pass of a loop.
    T** Out() {
        Reset();
        return &m_p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void Reset() {
        if (m_p != nullptr) m_p->Release();
        m_p = nullptr;
    }
    // Takes over a reference the caller already owns and adds none, so a caller with a borrowed
    // pointer must call AddRef first, as SearchUpstream does.
    void Adopt(T* p) {
        Reset();
        m_p = p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

// A task-memory string, freed on scope exit.
struct TaskText {
    WCHAR* text = nullptr;
    ~TaskText() { CoTaskMemFree(text); }
};

// Copies the bytes instead of casting the pointer, because fields inside a byte buffer need not be
// aligned for a 32-bit read.
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

constexpr HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
// Nodes and hops a walk may take before it counts as a loop.
constexpr int kWalkLimit = 64;

// A variable-size get: the size first (success or ERROR_MORE_DATA), then the
// reply in a buffer of that size.
bool SizedGet(IKsControl* control, std::uint8_t* request, std::uint32_t length, std::vector<std::uint8_t>& reply) {
    ULONG needed = 0;
    HRESULT hr = control->KsProperty(reinterpret_cast<PKSPROPERTY>(request), length, nullptr, 0, &needed);
    if (FAILED(hr) && hr != kMoreData) return false;
    // A needed size of 0 still leads to the second call, then with a null buffer and length 0, and
    // can end in success with an empty reply. Callers therefore check the reply's size before they
    // read its header.
    reply.assign(needed, 0);
    ULONG returned = 0;
    hr = control->KsProperty(reinterpret_cast<PKSPROPERTY>(request), length, needed ? reply.data() : nullptr, needed,
                             &returned);
    if (FAILED(hr)) return false;
    // Cuts the reply to what the second call really wrote, so the size callers compute entry
    // counts from doesn't cover zero filler. The minimum keeps a reported length above the buffer
    // size from growing it.
    reply.resize(std::min<std::size_t>(returned, needed));
    return true;
}

// Looks for the ACX target in the driver's target list; false when the query
// itself fails.
bool QueryAcxTarget(IKsControl* control, const GUID& wanted, bool& acx, AcxTarget& target) {
    std::uint8_t request[24] = {};
    std::memcpy(request, &kAcxPropertySet, 16);
    const std::uint32_t idAndFlags[2] = {1, KSPROPERTY_TYPE_GET};
    std::memcpy(request + 16, idAndFlags, 8);
    std::vector<std::uint8_t> reply;
    if (!SizedGet(control, request, sizeof(request), reply)) return false;
    acx = false;
    // A reply too short for the 8-byte header counts as an empty list: the query worked, there is
    // no ACX target, and the caller goes on with plain requests.
    if (reply.size() < 8) return true;
    constexpr std::size_t kEntrySize = 284;
    // The driver's count, in the second header word, is capped by the whole entries that fit. A
    // 576-byte reply holds (576 - 8) / 284 = 2 entries, so a header claiming 5 is read as 2 and
    // the loop stays inside the buffer.
    const std::size_t count = std::min<std::size_t>(Get32(reply.data() + 4), (reply.size() - 8) / kEntrySize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = reply.data() + 8 + i * kEntrySize;
        GUID id;
        std::memcpy(&id, entry, 16);
        if (id != wanted) continue;
        acx = true;
        target.uuid = id;
        target.value = Get32(entry + 16);
        break;
    }
    return true;
}

// The walk from an endpoint to the topology device that hosts the DSP: from
// connector to connector across devices, up through each device's parts,
// until an unconnected host (Software_IO) connector.
class TopologyWalk {
public:
    // With queryNodes set, each connector found is also asked for its node ID, and a failed call
    // on the way to that query ends the branch being searched. Without it the walk just locates
    // the host device and Nodes() stays empty.
    explicit TopologyWalk(bool queryNodes) : m_queryNodes(queryNodes) {}

    bool Run(IMMDevice* device) {
        Ref<IMMEndpoint> endpoint;
        if (FAILED(device->QueryInterface(IID_IMMEndpoint, endpoint.OutVoid()))) return false;
        EDataFlow flow;
        if (FAILED(endpoint->GetDataFlow(&flow))) return false;
        Ref<IDeviceTopology> topology;
        if (FAILED(device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.OutVoid()))) return false;
        // The enumerator must exist before the loop starts, because QueryNode uses it during the
        // search to turn a device ID into a device.
        if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                    m_enumerator.OutVoid())))
            return false;
        Ref<IConnector> current;
        if (FAILED(topology->GetConnector(0, current.Out()))) return false;
        for (int hop = 0;; ++hop) {
            // Hops 0 to 63 are walked; reaching 64 fails the whole walk, so connectors that lead
            // back to each other can't hang it.
            if (hop == kWalkLimit) return false;
            BOOL connected = FALSE;
            ConnectorType type;
            if (FAILED(current->IsConnected(&connected)) || FAILED(current->GetType(&type))) return false;
            if (!connected && type == Software_IO) break;
            TaskText connectorId, deviceId;
            // Neither string is read; the calls serve as checks. An unconnected connector of a
            // type other than Software_IO has no peer to name, so the walk fails here.
            if (FAILED(current->GetConnectorIdConnectedTo(&connectorId.text)) ||
                FAILED(current->GetDeviceIdConnectedTo(&deviceId.text)))
                return false;
            Ref<IConnector> other;
            if (FAILED(current->GetConnectedTo(other.Out()))) return false;
            Ref<IPart> part;
            if (FAILED(other->QueryInterface(IID_IPart, part.OutVoid()))) return false;
            // Cleared on each hop so that the check below can't accept the connector of an earlier
            // hop. After the loop m_found still holds the connector of the last hop, which the
            // signal path test further down starts from.
            m_found.Reset();
            if (!SearchUpstream(part.Get(), 0) || !m_found) return false;
            if (FAILED(m_found->QueryInterface(IID_IConnector, current.OutVoid()))) return false;
        }
        // The host connector's device.
        Ref<IPart> hostPart;
        if (FAILED(current->QueryInterface(IID_IPart, hostPart.OutVoid()))) return false;
        if (FAILED(hostPart->GetTopologyObject(m_hostTopology.Out()))) return false;
        UINT count = 0;
        if (FAILED(m_hostTopology->GetConnectorCount(&count))) return false;
        for (UINT i = 0; i < count; ++i) {
            Ref<IConnector> connector;
            ConnectorType type;
            if (FAILED(m_hostTopology->GetConnector(i, connector.Out())) || FAILED(connector->GetType(&type)))
                return false;
            if (type != Software_IO) continue;
            Ref<IPart> part;
            if (FAILED(connector->QueryInterface(IID_IPart, part.OutVoid()))) return false;
            Ref<IPartsList> path;
            // m_found is empty when the endpoint's own connector was already the unconnected host
            // one. No path is asked for then, and no fallback node is added.
            const bool reached = m_found && SUCCEEDED(m_hostTopology->GetSignalPath(m_found.Get(), part.Get(), TRUE,
                                                                                   path.Out()));
            UINT localId = 0;
            // Fallback for drivers that did not answer the node query: the low 16 bits of the
            // local ID of each reachable host connector stand in as node ID, so 0x00020005 gives
            // 5. One failed query during the walk is enough to turn this on, and the IDs join
            // those already found.
            if (m_queryNodes && reached && m_queryFailed && SUCCEEDED(part->GetLocalId(&localId)))
                m_nodes.insert(localId & 0xFFFFu);
        }
        TaskText hostId;
        if (FAILED(m_hostTopology->GetDeviceId(&hostId.text))) return false;
        Ref<IMMDevice> host;
        if (FAILED(m_enumerator->GetDevice(hostId.text, host.Out()))) return false;
        return SUCCEEDED(host->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, m_control.OutVoid()));
    }

    // The IDs come out ascending and without duplicates because they are gathered in a set, so a
    // node met on several connectors is tried once.
    std::vector<std::uint32_t> Nodes() const { return {m_nodes.begin(), m_nodes.end()}; }
    // The pointer is borrowed and is released with the walk. A platform that keeps it past Attach
    // has to add its own reference.
    IKsControl* Control() const { return m_control.Get(); }

private:
    // Up from `from` to the next connector; subunit selectors are set to the
    // path walked. The connector found is kept in m_found.
    bool SearchUpstream(IPart* from, int depth) {
        // Stops recursion through subunits that feed each other. The depth starts at 0 again for
        // each hop, apart from the hop limit in Run.
        if (depth == kWalkLimit) return false;
        Ref<IPartsList> parts;
        if (FAILED(from->EnumPartsIncoming(parts.Out()))) return false;
        UINT fromId = 0;
        if (FAILED(from->GetLocalId(&fromId))) return false;
        UINT count = 0;
        if (FAILED(parts->GetCount(&count))) return false;
        for (UINT i = 0; i < count; ++i) {
            Ref<IPart> part;
            PartType type;
            if (FAILED(parts->GetPart(i, part.Out())) || FAILED(part->GetPartType(&type))) return false;
            if (type == Subunit) {
                Ref<IAudioInputSelector> input;
                Ref<IAudioOutputSelector> output;
                if (SUCCEEDED(part->Activate(CLSCTX_ALL, IID_IAudioInputSelector, input.OutVoid())))
                    input->SetSelection(fromId, nullptr);
                else if (SUCCEEDED(part->Activate(CLSCTX_ALL, IID_IAudioOutputSelector, output.OutVoid())))
                    output->SetSelection(fromId, nullptr);
                // Depth-first: a subunit whose branch ends without a connector is passed over and
                // the next incoming part is tried, while the first connector found ends the search
                // at every level.
                if (SearchUpstream(part.Get(), depth + 1)) return true;
                continue;
            }
            if (m_queryNodes && !QueryNode(part.Get())) return false;
            // The local Ref releases its reference at the end of this pass, so m_found needs one
            // of its own before it adopts the pointer.
            part->AddRef();
            m_found.Adopt(part.Get());
            return true;
        }
        return false;
    }

    // The KS node of a connector, from its device's driver; false when a
    // call on the way fails (the node query failing only marks it).
    bool QueryNode(IPart* part) {
        Ref<IConnector> connector;
        if (FAILED(part->QueryInterface(IID_IConnector, connector.OutVoid()))) return false;
        Ref<IDeviceTopology> topology;
        if (FAILED(part->GetTopologyObject(topology.Out()))) return false;
        TaskText id;
        if (FAILED(topology->GetDeviceId(&id.text))) return false;
        Ref<IMMDevice> device;
        if (FAILED(m_enumerator->GetDevice(id.text, device.Out()))) return false;
        Ref<IKsControl> control;
        if (FAILED(device->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, control.OutVoid()))) return false;
        UINT localId = 0;
        if (FAILED(part->GetLocalId(&localId))) return false;
        std::uint8_t request[32] = {};
        std::memcpy(request, &kPinNodePropertySet, 16);
        // These words follow the 16-byte set GUID: property 6, the flags, the connector's number
        // from the low half of its local ID, and a zero. Together they fill the 32-byte request.
        const std::uint32_t words[4] = {6, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, localId & 0xFFFFu, 0};
        std::memcpy(request + 16, words, 16);
        std::uint32_t reply[3] = {};
        ULONG returned = 0;
        // The node ID is the second reply word, so at least 8 bytes must have come back. A refusal
        // or short reply still lets the walk go on, as Run can fall back to the host connectors.
        if (SUCCEEDED(control->KsProperty(reinterpret_cast<PKSPROPERTY>(request), sizeof(request), reply,
                                          sizeof(reply), &returned)) &&
            returned >= 8)
            m_nodes.insert(reply[1]);
        else
            m_queryFailed = true;
        return true;
    }

    const bool m_queryNodes;
    Ref<IMMDeviceEnumerator> m_enumerator;
    Ref<IPart> m_found;
    Ref<IDeviceTopology> m_hostTopology;
    Ref<IKsControl> m_control;
    std::set<std::uint32_t> m_nodes;
    bool m_queryFailed = false;
};

// Returns a copy and frees the task-memory string. An empty result means the ID could not be read.
std::u16string DeviceIdOf(IMMDevice* device) {
    WCHAR* id = nullptr;
    if (FAILED(device->GetId(&id)) || id == nullptr) return {};
    std::u16string text(id);
    CoTaskMemFree(id);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoints and enumerators
// ---------------------------------------------------------------------------

KivOffloadEndpointMMDevice::KivOffloadEndpointMMDevice(IMMDevice* device, std::uint32_t flow, std::uint32_t state)
    : m_device(device), m_flow(flow), m_state(state) {
    // Takes its own reference because the enumerator's Ref gives up its reference right after the
    // endpoint is built; the destructor releases it.
    m_device->AddRef();
}

KivOffloadEndpointMMDevice::~KivOffloadEndpointMMDevice() { m_device->Release(); }

std::u16string KivOffloadEndpointMMDevice::GetDeviceId() { return DeviceIdOf(m_device); }

bool KivOffloadEndpointEnumeratorMMDevice::Enumerate(std::uint32_t flow, std::uint32_t state,
                                                     EndpointList& endpoints) {
    endpoints.clear();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Ref<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                enumerator.OutVoid())))
        return false;
    // Both arguments are matched as single values, not as bit masks. Flow 2 is capture, 3 is both,
    // and anything else is render; a state other than 1, 2 or 4 selects endpoints that are not
    // present.
    const EDataFlow dataFlow = flow == 2 ? eCapture : flow == 3 ? eAll : eRender;
    const DWORD mask = state == 1   ? DEVICE_STATE_ACTIVE
                       : state == 2 ? DEVICE_STATE_DISABLED
                       : state == 4 ? DEVICE_STATE_UNPLUGGED
                                    : DEVICE_STATE_NOTPRESENT;
    Ref<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(dataFlow, mask, collection.Out()))) return false;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) return false;
    for (UINT i = 0; i < count; ++i) {
        Ref<IMMDevice> device;
        // A failure part way returns false but leaves the endpoints gathered so far in the list.
        // Find doesn't look at the result and searches whatever is there.
        if (FAILED(collection->Item(i, device.Out()))) return false;
        endpoints.push_back(std::make_unique<KivOffloadEndpointMMDevice>(device.Get(), flow, state));
    }
    return true;
}

std::unique_ptr<IKivOffloadEndpoint> KivOffloadEndpointEnumeratorMMDevice::Find(std::u16string_view id,
                                                                                std::uint32_t, std::uint32_t flow,
                                                                                std::uint32_t state) {
    EndpointList endpoints;
    Enumerate(flow, state, endpoints);
    // The match is on the exact device ID, and the type argument is ignored. The hit is moved out
    // of the list, and the remaining endpoints are destroyed on return.
    for (auto& endpoint : endpoints)
        if (endpoint->GetDeviceId() == id) return std::move(endpoint);
    return nullptr;
}

bool KivOffloadEndpointEnumeratorNvidiaDevice::Enumerate(std::uint32_t flow, std::uint32_t state,
                                                         EndpointList& endpoints) {
    endpoints.clear();
    // Flow 1 with state 1 is the one combination served. For others the list stays empty, which
    // sends the combined enumerator on to the MMDevice one.
    if (flow != 1 || state != 1) return false;
    const HDEVINFO set = SetupDiGetClassDevsA(&kNvidiaInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Index 0 only: the first present interface is used and further ones are not looked at.
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kNvidiaInterfaceClass, 0, &data)) {
        DWORD needed = 0;
        // The first detail call just asks for the size, as the path's length varies. The second
        // then needs cbSize set to the fixed structure size, not to the size of the buffer.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            std::vector<std::uint8_t> storage(needed, 0);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr))
                handle = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    // The handle may still be INVALID_HANDLE_VALUE here, which the validity check in the loop
    // catches. Both components are given this same handle.
    const SharedDeviceHandle device = MakeSharedDeviceHandle(handle);
    static constexpr struct {
        const char16_t* name;
        std::uint32_t type;
    } kComponents[] = {{u"KIVComponentHP0", 1}, {u"KIVComponentSPK0", 2}};
    for (const auto& component : kComponents) {
        std::vector<std::uint8_t> reply;
        // A component becomes an endpoint when it answers a read request; the reply's content is
        // dropped. With no answer the function still returns true, so callers must look at the
        // list and not just at the result.
        if (IsValidDeviceHandle(device) && NvidiaReadRequest(device.get(), component.name, 0, reply, nullptr))
            endpoints.push_back(
                std::make_unique<KivOffloadEndpointNvidiaDevice>(device, component.name, component.type));
    }
    return true;
}

std::unique_ptr<IKivOffloadEndpoint> KivOffloadEndpointEnumeratorNvidiaDevice::Find(std::u16string_view,
                                                                                    std::uint32_t type,
                                                                                    std::uint32_t flow,
                                                                                    std::uint32_t state) {
    EndpointList endpoints;
    Enumerate(flow, state, endpoints);
    // Matches on the endpoint type alone and ignores the ID. Type 2 finds KIVComponentSPK0,
    // provided it answered during enumeration.
    for (auto& endpoint : endpoints)
        if (endpoint->GetEndpointType() == type) return std::move(endpoint);
    return nullptr;
}

bool KivOffloadEndpointEnumerator::Enumerate(std::uint32_t flow, std::uint32_t state, EndpointList& endpoints) {
    endpoints.clear();
    const bool result = m_nvidia.Enumerate(flow, state, endpoints);
    // Any NVIDIA endpoint hides the MMDevice ones. When there are none, the first result is
    // dropped and the MMDevice enumeration decides.
    if (!endpoints.empty()) return result;
    return m_mmdevice.Enumerate(flow, state, endpoints);
}

std::unique_ptr<IKivOffloadEndpoint> KivOffloadEndpointEnumerator::Find(std::u16string_view id, std::uint32_t type,
                                                                        std::uint32_t flow, std::uint32_t state) {
    // The NVIDIA lookup doesn't compare IDs, so for flow 1 and state 1 a match by type here wins
    // over an MMDevice endpoint with the requested ID.
    if (auto found = m_nvidia.Find(id, type, flow, state)) return found;
    return m_mmdevice.Find(id, type, flow, state);
}

// ---------------------------------------------------------------------------
// Kernel-streaming platforms
// ---------------------------------------------------------------------------

KivOffloadKsPlatform::~KivOffloadKsPlatform() { Release(); }

// Clears both pointers after releasing them, so it can run again: Hold calls it on each new
// attachment and the destructor calls it at the end.
void KivOffloadKsPlatform::Release() {
    if (m_control != nullptr) m_control->Release();
    m_control = nullptr;
    if (m_device != nullptr) m_device->Release();
    m_device = nullptr;
}

// Shared first step of the Intel and AMD Attach. An endpoint of another kind, or null, is refused
// before anything changes. Otherwise the old attachment is dropped and m_ready falls to 0, so an
// Attach that gives up later leaves the platform not ready. Attaching the same device again works
// because the endpoint holds its own reference while the old one is released.
bool KivOffloadKsPlatform::Hold(IKivOffloadEndpoint* endpoint) {
    auto* mmdevice = dynamic_cast<KivOffloadEndpointMMDevice*>(endpoint);
    if (mmdevice == nullptr) return false;
    Release();
    m_device = mmdevice->Device();
    m_device->AddRef();
    m_deviceId = mmdevice->GetDeviceId();
    m_ready = 0;
    m_offloadControl.reset();
    return true;
}

// ---------------------------------------------------------------------------
// Intel
// ---------------------------------------------------------------------------

void KivOffloadPlatformIntel::Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) {
    if (!Hold(endpoint)) return;
    std::memset(m_stateReply, 0, sizeof(m_stateReply));
    m_stateValid = 0;

    // Node IDs are wanted here because the module requests are addressed to a node. The walk owns
    // the control until this method returns.
    TopologyWalk walk(true);
    if (!walk.Run(m_device)) return;
    IKsControl* control = walk.Control();
    if (!QueryAcxTarget(control, kIntelAcxTarget, m_acx, m_acxTarget)) return;
    DiscoverModules(control, walk.Nodes(), wanted);
}

void KivOffloadPlatformIntel::DiscoverModules(IKsControl* control, const std::vector<std::uint32_t>& nodes,
                                              const std::vector<GUID>& wanted) {
    constexpr std::uint32_t kAcx = 48;
    for (const std::uint32_t node : nodes) {
        m_nodeId = node;
        // Room for an optional 48-byte ACX prefix, a 32-byte node request and a 16-byte section
        // GUID. The plain request starts at offset 48 with ACX and at 0 without, so the code below
        // fills it the same way in both cases.
        std::uint8_t request[kAcx + 48] = {};
        std::uint8_t* plain = request + (m_acx ? kAcx : 0);
        if (m_acx) {
            std::memcpy(request, &kAcxPropertySet, 16);
            const std::uint32_t words[2] = {2, 1};
            std::memcpy(request + 16, words, 8);
            std::memcpy(request + 24, &m_acxTarget.uuid, 16);
            std::memcpy(request + 40, &m_acxTarget.value, 4);
        }
        std::memcpy(plain, &kIntelPropertySet, 16);
        const std::uint32_t head[4] = {0, KSPROPERTY_TYPE_GET, node, 0};
        std::memcpy(plain + 16, head, 16);
        // The module's state.
        std::uint8_t state[5] = {};
        ULONG returned = 0;
        // The state query leaves out the section GUID: 32 bytes, or 80 with the prefix. The table
        // query sends 48 or 96.
        const std::uint32_t stateLength = (m_acx ? kAcx : 0) + 32;
        if (FAILED(control->KsProperty(reinterpret_cast<PKSPROPERTY>(request), stateLength, state, sizeof(state),
                                       &returned))) {
            // A node that doesn't answer marks the stored state invalid and the next one is tried,
            // so the state kept at the end belongs to the last node asked.
            m_stateValid = 0;
            continue;
        }
        std::memcpy(m_stateReply, state, sizeof(state));
        m_stateValid = 1;
        if (state[0] == 0) return;  // the driver has offload switched off: no node is tried after it
        // The module table.
        const std::uint32_t tableId = 1;
        // The buffer is reused: the property ID changes from 0 to 1 while the flags and node
        // written above stay in place, and the section GUID goes behind them.
        std::memcpy(plain + 16, &tableId, 4);
        std::memcpy(plain + 32, &kIntelModuleSection, 16);
        std::vector<std::uint8_t> table;
        if (!SizedGet(control, request, (m_acx ? kAcx : 0) + 48, table)) continue;
        if (table.size() < 8) continue;
        constexpr std::size_t kEntrySize = 148;
        // Capped like the ACX list: a 304-byte table holds (304 - 8) / 148 = 2 entries, whatever
        // larger count its header gives. An entry is a 4-byte instance ID, a 16-byte GUID and two
        // 64-byte texts.
        const std::size_t count = std::min<std::size_t>(Get32(table.data() + 4), (table.size() - 8) / kEntrySize);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = table.data() + 8 + i * kEntrySize;
            GUID uuid;
            std::memcpy(&uuid, entry + 4, 16);
            const auto* name = reinterpret_cast<const char*>(entry + 20);
            const auto* second = reinterpret_cast<const char*>(entry + 84);
            // A text that fills its 64 bytes has no terminator, hence the bounded length. Both
            // names are stored before the GUID is compared, so without a match they describe the
            // last entry read.
            m_moduleName.assign(name, strnlen(name, 64));
            m_moduleString.assign(second, strnlen(second, 64));
            // The first table entry that matches any wanted GUID wins, so the table's order
            // decides and not the order of the wanted list.
            for (const GUID& id : wanted) {
                if (id != uuid) continue;
                m_moduleInstanceId = Get32(entry);
                m_moduleUuid = id;
                // The walk releases its reference when Attach returns. This one keeps m_control
                // alive until Release.
                control->AddRef();
                m_control = control;
                if (m_acx)
                    m_offloadControl = std::make_unique<KivOffloadControlIntelAcx>(control, node, id,
                                                                                   m_moduleInstanceId, m_acxTarget);
                else
                    m_offloadControl =
                        std::make_unique<KivOffloadControlIntel>(control, node, id, m_moduleInstanceId);
                m_ready = 1;
                return;
            }
        }
    }
}

std::unique_ptr<IKivOffloadCommunication> KivOffloadPlatformIntel::CreateCommunication() {
    if (!m_offloadControl) return nullptr;
    // Moves the control out, so a second call returns null until another Attach succeeds.
    return std::make_unique<KivOffloadCommunicationIntel>(std::move(m_offloadControl));
}

// ---------------------------------------------------------------------------
// AMD
// ---------------------------------------------------------------------------

void KivOffloadPlatformAmd::Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) {
    if (!Hold(endpoint)) return;

    // No node IDs are collected, since the AMD controls are built from the module GUID alone, plus
    // the ACX target where there is one.
    TopologyWalk walk(false);
    if (!walk.Run(m_device)) return;
    IKsControl* control = walk.Control();
    if (!QueryAcxTarget(control, kAmdAcxTarget, m_acx, m_acxTarget)) return;
    // Here the wanted list sets the priority: modules are probed in its order and the first that
    // reports a nonzero status is taken. The probe itself becomes the platform's control; rejected
    // ones are destroyed on the way.
    for (const GUID& id : wanted) {
        std::unique_ptr<KivOffloadControlAmd> probe;
        if (m_acx)
            probe = std::make_unique<KivOffloadControlAmdAcx>(control, id, m_acxTarget);
        else
            probe = std::make_unique<KivOffloadControlAmd>(control, id);
        std::uint32_t present = 0;
        if (!probe->QueryModuleStatus(&present) || present == 0) continue;
        control->AddRef();
        m_control = control;
        m_ready = 1;
        m_offloadControl = std::move(probe);
        return;
    }
}

std::unique_ptr<IKivOffloadCommunication> KivOffloadPlatformAmd::CreateCommunication() {
    if (!m_offloadControl) return nullptr;
    return std::make_unique<KivOffloadCommunicationAmd>(std::move(m_offloadControl));
}

// ---------------------------------------------------------------------------
// NVIDIA
// ---------------------------------------------------------------------------

void KivOffloadPlatformNvidia::Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>&) {
    auto* nvidia = dynamic_cast<KivOffloadEndpointNvidiaDevice*>(endpoint);
    // An endpoint of another kind drops any control from an earlier Attach. The wanted modules
    // play no part on this platform.
    if (nvidia == nullptr) {
        m_control.reset();
        return;
    }
    m_control = std::make_unique<KivOffloadControlNvidia>(nvidia->Handle(), nvidia->GetDeviceId());
}

std::unique_ptr<IKivOffloadCommunication> KivOffloadPlatformNvidia::CreateCommunication() {
    if (!m_control) return nullptr;
    return std::make_unique<KivOffloadCommunicationNvidia>(std::move(m_control));
}

// ---------------------------------------------------------------------------

std::unique_ptr<IKivOffloadEndpointEnumerator> CreateEndpointEnumerator() {
    return std::make_unique<KivOffloadEndpointEnumerator>();
}

// The order matters, as AttachFirstPlatform tries platforms from the front. Intel and AMD accept
// MMDevice endpoints and NVIDIA its own kind, so for an MMDevice endpoint Intel is asked before
// AMD.
PlatformList CreatePlatformList() {
    PlatformList platforms;
    platforms.push_back(std::make_unique<KivOffloadPlatformIntel>());
    platforms.push_back(std::make_unique<KivOffloadPlatformAmd>());
    platforms.push_back(std::make_unique<KivOffloadPlatformNvidia>());
    return platforms;
}

// Returns 0 with the ready platform in attached, or 1 with attached null, which is also the result
// for an empty list. The list is used up either way: platforms that don't become ready are
// destroyed as they are tried, and the rest are cleared on success, so another attempt needs a new
// list.
std::uint32_t AttachFirstPlatform(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted,
                                  PlatformList& platforms, std::unique_ptr<IKivOffloadPlatform>& attached) {
    attached.reset();
    while (!platforms.empty()) {
        std::unique_ptr<IKivOffloadPlatform> platform = std::move(platforms.front());
        platforms.erase(platforms.begin());
        platform->Attach(endpoint, wanted);
        if (platform->IsReady() != 0) {
            attached = std::move(platform);
            platforms.clear();
            return 0;
        }
    }
    return 1;
}

}  // namespace Kiv::Offload
