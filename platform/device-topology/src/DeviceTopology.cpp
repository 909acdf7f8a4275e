/*
 * Stores device topologies as text files and serves them as COM objects for walking parts and
 * sending kernel-streaming properties. AddTopologyFilter writes a description; FindTopologyFilter
 * parses it back, and activation moves the result into a Topology or a KsControl. Each of these
 * keeps its own constant snapshot, so a rewritten file shows up in objects opened later. Topology
 * makes Part objects on request, and every Part holds a reference to its Topology and looks up its
 * data there by local id. Selector settings are the exception to the snapshot: they are read from
 * and written to disk on each call.
 */
#include "kiv/platform/DeviceTopology.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <sstream>

#include "kiv/platform/Com.h"
#include "kiv/platform/KernelStreaming.h"
#include "kiv/platform/SimpleComObject.h"
#include "kiv/platform/SimulatedDspLink.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {
namespace {

// The driver-defined set whose id 6 answers a pin's KS node.
constexpr GUID kPinNodeSet = MakeGuid("3A2F82DC-886F-4BAA-9EB4-082B9025C536");

// Two hex digits per UTF-8 byte turn the id into one plain folder name, even if it holds braces,
// slashes or backslashes. For example \"A.1\" becomes \"412e31\". The byte must be unsigned, or
// the shift could give a negative index.
std::filesystem::path FilterFolder(std::u16string_view deviceId) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const unsigned char c : Utf16ToUtf8(deviceId)) {
        name += kHex[c >> 4];
        name += kHex[c & 15];
    }
    return SystemRoot() / "topology" / name;
}

// The position in the table is the enum value, so the order must match ConnectorType. A value
// outside 0 to 5 is written as \"unknown\". ParseType searches the same table, which keeps writing
// and reading in step.
const char* TypeName(ConnectorType type) {
    static constexpr const char* kNames[] = {"unknown", "physical-internal", "physical-external",
                                             "software-io", "software-fixed", "network"};
    return kNames[static_cast<int>(type) < 6 && static_cast<int>(type) >= 0 ? type : 0];
}

std::optional<ConnectorType> ParseType(const std::string& text) {
    for (int i = 0; i < 6; ++i)
        if (text == TypeName(static_cast<ConnectorType>(i))) return static_cast<ConnectorType>(i);
    return std::nullopt;
}

// Makes a terminated copy that the caller frees with CoTaskMemFree. The extra element is for the
// terminator: 3 characters need 4 * sizeof(WCHAR) bytes. Null means the allocation failed, which
// callers report as E_OUTOFMEMORY.
WCHAR* TaskString(std::u16string_view text) {
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

template <typename... Interfaces>
using Com = SimpleComObject<Interfaces...>;

class Topology;

class PartsList final : public Com<IPartsList> {
public:
    // Takes over the references the vector carries; the caller must not release them after the
    // list is built. The destructor gives them back.
    explicit PartsList(std::vector<IPart*> parts) : m_parts(std::move(parts)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IPartsList>(iid, IID_IPartsList, object);
    }
    HRESULT GetCount(UINT* count) override { return CollectionCount(count, m_parts.size()); }
    HRESULT GetPart(UINT index, IPart** part) override {
        if (const HRESULT hr = CollectionItemCheck(part, index, m_parts.size()); hr != S_OK) return hr;
        // The list keeps its own reference, so the caller needs a separate one that it can release
        // at any time, even after the list is gone.
        m_parts[index]->AddRef();
        *part = m_parts[index];
        return S_OK;
    }

private:
    ~PartsList() override {
        for (IPart* part : m_parts) part->Release();
    }
    std::vector<IPart*> m_parts;  // one reference each
};

// Declared ahead because a part reaches into another device's topology in GetConnectedTo. On
// success the caller owns one reference to the result.
HRESULT OpenTopology(std::u16string_view deviceId, Topology** topology);

// One part of a topology; holds its topology alive.
class Part final : public Com<IPart, IConnector, IAudioInputSelector, IAudioOutputSelector> {
public:
    Part(Topology* topology, UINT localId);
    HRESULT QueryInterface(REFIID iid, void** object) override;

    HRESULT GetLocalId(UINT* id) override {
        if (id == nullptr) return E_POINTER;
        *id = m_localId;
        return S_OK;
    }
    HRESULT GetPartType(PartType* type) override {
        if (type == nullptr) return E_POINTER;
        *type = IsConnector() ? Connector : Subunit;
        return S_OK;
    }
    HRESULT EnumPartsIncoming(IPartsList** parts) override { return Neighbours(true, parts); }
    HRESULT EnumPartsOutgoing(IPartsList** parts) override { return Neighbours(false, parts); }
    HRESULT GetTopologyObject(IDeviceTopology** topology) override;
    HRESULT Activate(DWORD, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Connectors have no unit, so they are refused here. For a subunit the selector kind must
        // match the requested interface: an input selector asked for IID_IAudioOutputSelector
        // answers E_NOINTERFACE. These interfaces are handed out here and not by QueryInterface.
        const auto* unit = Unit();
        if (unit == nullptr) return E_NOINTERFACE;
        if (iid == IID_IAudioInputSelector && unit->selector == TopologyFilter::Selector::Input) {
            AddRef();
            *object = static_cast<IAudioInputSelector*>(this);
            return S_OK;
        }
        if (iid == IID_IAudioOutputSelector && unit->selector == TopologyFilter::Selector::Output) {
            AddRef();
            *object = static_cast<IAudioOutputSelector*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT GetType(ConnectorType* type) override {
        if (type == nullptr) return E_POINTER;
        *type = Pin()->type;
        return S_OK;
    }
    HRESULT GetDataFlow(DataFlow* flow) override {
        if (flow == nullptr) return E_POINTER;
        *flow = Pin()->flow;
        return S_OK;
    }
    HRESULT IsConnected(BOOL* connected) override {
        if (connected == nullptr) return E_POINTER;
        *connected = Pin()->connectedDevice.empty() ? FALSE : TRUE;
        return S_OK;
    }
    HRESULT GetConnectedTo(IConnector** other) override;
    HRESULT GetConnectorIdConnectedTo(WCHAR** id) override {
        if (id == nullptr) return E_POINTER;
        *id = nullptr;
        // The number given out is the plain connector number on the other device, without the
        // 0x10000 base, as decimal text: 3 becomes \"3\".
        if (Pin()->connectedDevice.empty()) return E_TOPOLOGY_NOTFOUND;
        *id = TaskString(Utf8ToUtf16(std::to_string(Pin()->connectedNumber)));
        return *id == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT GetDeviceIdConnectedTo(WCHAR** id) override {
        if (id == nullptr) return E_POINTER;
        *id = nullptr;
        if (Pin()->connectedDevice.empty()) return E_TOPOLOGY_NOTFOUND;
        *id = TaskString(Pin()->connectedDevice);
        return *id == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    // This one body overrides the method of both selector interfaces, because their signatures are
    // the same. The same goes for SetSelection.
    HRESULT GetSelection(UINT* localId) override;
    HRESULT SetSelection(UINT localId, const GUID*) override;

private:
    ~Part() override;
    // The upper 16 bits of a local id tell the kind and the lower 16 the number: 0x10003 is
    // connector 3 and 0x20003 is subunit 3. Part numbers must therefore fit in 16 bits.
    bool IsConnector() const noexcept { return (m_localId & 0xFFFF0000u) == kConnectorIdBase; }
    const TopologyFilter::Pin* Pin() const noexcept;
    const TopologyFilter::Unit* Unit() const noexcept;
    HRESULT Neighbours(bool incoming, IPartsList** parts);

    // A counted reference, taken in the constructor and dropped in the destructor. The topology
    // keeps no pointers to its parts, so no reference cycle arises.
    Topology* const m_topology;
    const UINT m_localId;
};

class Topology final : public Com<IDeviceTopology> {
public:
    explicit Topology(TopologyFilter filter) : m_filter(std::move(filter)) {}
    const TopologyFilter& Filter() const noexcept { return m_filter; }

    // Separates ids the description declares from those that merely have the right form. An id
    // with another base, such as 0 or 0x30001, is no part.
    bool HasPart(UINT localId) const noexcept {
        const UINT number = localId & 0xFFFFu;
        if ((localId & 0xFFFF0000u) == kConnectorIdBase)
            return std::any_of(m_filter.connectors.begin(), m_filter.connectors.end(),
                               [&](const auto& c) { return c.number == number; });
        if ((localId & 0xFFFF0000u) == kSubunitIdBase)
            return std::any_of(m_filter.subunits.begin(), m_filter.subunits.end(),
                               [&](const auto& s) { return s.number == number; });
        return false;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IDeviceTopology>(iid, IID_IDeviceTopology, object);
    }
    HRESULT GetConnectorCount(UINT* count) override { return CollectionCount(count, m_filter.connectors.size()); }
    HRESULT GetConnector(UINT index, IConnector** connector) override {
        if (const HRESULT hr = CollectionItemCheck(connector, index, m_filter.connectors.size()); hr != S_OK) return hr;
        // The index is a position in the description, while the id is built from the connector's
        // own number. With connectors numbered 4 and 7, index 1 gives 0x10007. A new Part is made
        // on each call, so compare parts by local id and not by pointer.
        auto* part = new (std::nothrow) Part(this, kConnectorIdBase | m_filter.connectors[index].number);
        if (part == nullptr) return E_OUTOFMEMORY;
        *connector = static_cast<IConnector*>(part);
        return S_OK;
    }
    HRESULT GetPartById(UINT localId, IPart** part) override {
        if (part == nullptr) return E_POINTER;
        *part = nullptr;
        if (!HasPart(localId)) return E_TOPOLOGY_NOTFOUND;
        auto* made = new (std::nothrow) Part(this, localId);
        if (made == nullptr) return E_OUTOFMEMORY;
        *part = static_cast<IPart*>(made);
        return S_OK;
    }
    HRESULT GetDeviceId(WCHAR** id) override {
        if (id == nullptr) return E_POINTER;
        *id = TaskString(m_filter.deviceId);
        return *id == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT GetSignalPath(IPart* from, IPart* to, BOOL, IPartsList** parts) override {
        if (from == nullptr || to == nullptr || parts == nullptr) return E_POINTER;
        *parts = nullptr;
        UINT start = 0, end = 0;
        // Just the local ids of the two parts are used, and both are looked up in this topology.
        if (FAILED(from->GetLocalId(&start)) || FAILED(to->GetLocalId(&end))) return E_INVALIDARG;
        if (!HasPart(start) || !HasPart(end)) return E_INVALIDARG;
        // Breadth-first along the links, in either direction of travel.
        std::vector<std::vector<UINT>> frontier{{start}};
        // Marks parts when they are queued, not when they are visited. Each part thus enters the
        // frontier at most once, which ends the search even when links form a loop.
        std::set<UINT> seen{start};
        for (std::size_t i = 0; i < frontier.size(); ++i) {
            // A copy, not a reference: the push_back below may reallocate frontier while this path
            // is still in use.
            const std::vector<UINT> path = frontier[i];
            // Paths are queued in order of length, so the first to reach the end has the fewest
            // links. If start and end are the same part, the list holds that one part.
            if (path.back() == end) {
                std::vector<IPart*> found;
                for (const UINT id : path) {
                    IPart* part = nullptr;
                    if (FAILED(GetPartById(id, &part))) {
                        // The parts gathered so far are not yet owned by a list, so their
                        // references have to be dropped here.
                        for (IPart* p : found) p->Release();
                        return E_OUTOFMEMORY;
                    }
                    found.push_back(part);
                }
                auto* list = new (std::nothrow) PartsList(std::move(found));
                if (list == nullptr) return E_OUTOFMEMORY;
                *parts = list;
                return S_OK;
            }
            for (const auto& [a, b] : m_filter.links) {
                // Picks the far end of a link that touches the path's last part, or 0, which no
                // part id uses. With links 0x10000 to 0x20001 and 0x20001 to 0x10001, a search
                // from 0x10001 to 0x10000 goes back through 0x20001 and lists the three parts in
                // the order travelled.
                const UINT next = a == path.back() ? b : b == path.back() ? a : 0;
                if (next != 0 && seen.insert(next).second) {
                    auto longer = path;
                    longer.push_back(next);
                    frontier.push_back(std::move(longer));
                }
            }
        }
        return E_TOPOLOGY_NOTFOUND;
    }

private:
    const TopologyFilter m_filter;
};

Part::Part(Topology* topology, UINT localId) : m_topology(topology), m_localId(localId) { m_topology->AddRef(); }
Part::~Part() { m_topology->Release(); }

HRESULT Part::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is reachable through four bases, so a single one has to stand for the object's
    // identity; IPart is used for both ids. A subunit refuses IConnector, which keeps the
    // connector methods away from parts without a pin.
    if (iid == IID_IUnknown || iid == IID_IPart)
        *object = static_cast<IPart*>(this);
    else if (iid == IID_IConnector && IsConnector())
        *object = static_cast<IConnector*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

const TopologyFilter::Pin* Part::Pin() const noexcept {
    // The pointer refers into the topology's constant filter and stays valid as long as this part
    // holds its reference. An id without a match gets a shared default pin that is unconnected, so
    // callers can use the result without a null check.
    for (const auto& c : m_topology->Filter().connectors)
        if ((kConnectorIdBase | c.number) == m_localId) return &c;
    static const TopologyFilter::Pin kNone{};
    return &kNone;
}

const TopologyFilter::Unit* Part::Unit() const noexcept {
    for (const auto& s : m_topology->Filter().subunits)
        if ((kSubunitIdBase | s.number) == m_localId) return &s;
    return nullptr;
}

// Collects the far ends of the links that touch this part on the chosen side. With a link from
// 0x10000 to 0x20001, part 0x20001 has 0x10000 as incoming, and that link adds nothing to its
// outgoing parts.
HRESULT Part::Neighbours(bool incoming, IPartsList** parts) {
    if (parts == nullptr) return E_POINTER;
    *parts = nullptr;
    std::vector<IPart*> found;
    for (const auto& [from, to] : m_topology->Filter().links) {
        const UINT mine = incoming ? to : from;
        const UINT other = incoming ? from : to;
        // Links naming an undeclared part are passed over, so the list holds no part that
        // GetPartById would refuse.
        if (mine != m_localId || !m_topology->HasPart(other)) continue;
        auto* part = new (std::nothrow) Part(m_topology, other);
        if (part == nullptr) {
            for (IPart* p : found) p->Release();
            return E_OUTOFMEMORY;
        }
        found.push_back(part);
    }
    // Having no neighbours is reported as an error code with a null list, not as an empty list, so
    // a walk must treat this code as its end.
    if (found.empty()) return E_TOPOLOGY_NOTFOUND;
    auto* list = new (std::nothrow) PartsList(std::move(found));
    if (list == nullptr) return E_OUTOFMEMORY;
    *parts = list;
    return S_OK;
}

HRESULT Part::GetTopologyObject(IDeviceTopology** topology) {
    if (topology == nullptr) return E_POINTER;
    m_topology->AddRef();
    *topology = m_topology;
    return S_OK;
}

HRESULT Part::GetConnectedTo(IConnector** other) {
    if (other == nullptr) return E_POINTER;
    *other = nullptr;
    const auto* pin = Pin();
    if (pin->connectedDevice.empty()) return E_TOPOLOGY_NOTFOUND;
    Topology* topology = nullptr;
    // Reads the other device's description anew from disk. If that device has none, its
    // E_TOPOLOGY_NOTFOUND is passed on.
    const HRESULT hr = OpenTopology(pin->connectedDevice, &topology);
    if (FAILED(hr)) return hr;
    IPart* part = nullptr;
    HRESULT result = topology->GetPartById(kConnectorIdBase | pin->connectedNumber, &part);
    // The part holds its own reference to the topology, so this one can go at once, whether or not
    // the lookup succeeded.
    topology->Release();
    if (FAILED(result)) return result;
    // QueryInterface adds the caller's reference; the Release after it drops the one from
    // GetPartById, leaving the caller with exactly one.
    result = part->QueryInterface(IID_IConnector, reinterpret_cast<void**>(other));
    part->Release();
    return result;
}

// Sits in the same folder as filter.txt but apart from it, so replacing the topology leaves a
// stored selection in place.
std::filesystem::path SelectionFile(std::u16string_view deviceId, UINT number) {
    return FilterFolder(deviceId) / ("selection-" + std::to_string(number));
}

HRESULT Part::GetSelection(UINT* localId) {
    if (localId == nullptr) return E_POINTER;
    // The mask strips the subunit base, since the file is named by the plain number. Without a
    // stored setting the caller gets S_OK and 0, which is not a valid part id.
    const auto setting = GetSelectorSetting(m_topology->Filter().deviceId, m_localId & 0xFFFFu);
    *localId = setting.value_or(0);
    return S_OK;
}

HRESULT Part::SetSelection(UINT localId, const GUID*) {
    // The id is stored whole, base included, in decimal: connector 2 is saved as 65538.
    if (!m_topology->HasPart(localId)) return E_INVALIDARG;
    std::ofstream file(SelectionFile(m_topology->Filter().deviceId, m_localId & 0xFFFFu), std::ios::trunc);
    file << localId << '\n';
    return file.flush() ? S_OK : E_FAIL;
}

// The driver side of IKsControl: the pin-node query from the topology, the
// rest from the device's simulated DSP.
class KsControl final : public Com<IKsControl> {
public:
    explicit KsControl(TopologyFilter filter) : m_filter(std::move(filter)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return QueryOne<IKsControl>(iid, IID_IKsControl, object);
    }
    HRESULT KsProperty(PKSPROPERTY property, ULONG propertyLength, void* propertyData, ULONG dataLength,
                       ULONG* bytesReturned) override {
        if (property == nullptr || bytesReturned == nullptr || propertyLength < sizeof(KSPROPERTY)) return E_POINTER;
        if (dataLength != 0 && propertyData == nullptr) return E_POINTER;
        *bytesReturned = 0;
        KSPROPERTY head;
        std::memcpy(&head, property, sizeof(head));
        // Answered from the description before the DSP name is looked at, so the pin query works
        // for a device that has no DSP.
        if (head.Set == kPinNodeSet && head.Id == 6) return PinNode(property, propertyLength, propertyData, dataLength,
                                                                   bytesReturned);
        if (m_filter.dspName.empty()) return E_KS_SET_NOT_FOUND;
        try {
            // Layout: call kind, device id length and bytes, property length and bytes, buffer
            // size, payload length and bytes. The DSP must read it in this order. For a get with a
            // 3-byte id and a 32-byte property that is 4 + 4 + 3 + 4 + 32 + 4 + 4 = 55 bytes.
            std::vector<std::uint8_t> request;
            Append(request, kDspCallKsProperty);
            const std::string device = Utf16ToUtf8(m_filter.deviceId);
            Append(request, static_cast<std::uint32_t>(device.size()));
            request.insert(request.end(), device.begin(), device.end());
            Append(request, propertyLength);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(property);
            request.insert(request.end(), bytes, bytes + propertyLength);
            Append(request, dataLength);
            const bool set = (head.Flags & KSPROPERTY_TYPE_SET) != 0;
            // The buffer size has just been sent as room for an answer; this second length counts
            // the bytes that follow. It is 0 for a get, whose buffer is output and is not sent.
            Append(request, set ? dataLength : 0u);
            if (set && dataLength != 0) {
                const auto* data = static_cast<const std::uint8_t*>(propertyData);
                request.insert(request.end(), data, data + dataLength);
            }
            std::vector<std::uint8_t> reply;
            if (!CallSimulatedDsp(m_filter.dspName, request, reply) || reply.size() < 8)
                return E_KS_DEVICE_NOT_CONNECTED;
            // A reply starts with the result code and a byte count, then any data. The count is
            // passed on even with a failing code, because a too small buffer is answered with the
            // size needed.
            HRESULT hr;
            std::uint32_t returned;
            std::memcpy(&hr, reply.data(), 4);
            std::memcpy(&returned, reply.data() + 4, 4);
            *bytesReturned = returned;
            const std::size_t carried = reply.size() - 8;
            if (!set && carried != 0) {
                // The data must fit the caller's buffer, or the copy would write past its end; a
                // larger reply is treated like a lost connection.
                if (carried > dataLength) return E_KS_DEVICE_NOT_CONNECTED;
                std::memcpy(propertyData, reply.data() + 8, carried);
            }
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT KsMethod(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT KsEvent(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    // Adds the value in the machine's own byte order. Copying bytes avoids an aligned write, as
    // the position after a device id can be odd.
    static void Append(std::vector<std::uint8_t>& out, std::uint32_t value) {
        const std::size_t at = out.size();
        out.resize(at + 4);
        std::memcpy(out.data() + at, &value, 4);
    }

    // KSP_NODE: the property, then the node id (here the pin's number).
    HRESULT PinNode(PKSPROPERTY property, ULONG propertyLength, void* data, ULONG dataLength,
                    ULONG* bytesReturned) const {
        // The pin number follows the property header directly, so the request must be at least 4
        // bytes longer than KSPROPERTY.
        if (propertyLength < sizeof(KSPROPERTY) + 4) return E_INVALIDARG;
        std::uint32_t number;
        std::memcpy(&number, reinterpret_cast<const std::uint8_t*>(property) + sizeof(KSPROPERTY), 4);
        for (const auto& pin : m_filter.connectors) {
            if (pin.number != number || !pin.node) continue;
            *bytesReturned = 12;
            // The size is already set at this point, so a caller can ask with an empty buffer,
            // learn that 12 bytes are needed and ask again.
            if (dataLength < 12) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
            // For pin 2 with node 5 the answer is the three numbers 2, 5, 0.
            const std::uint32_t reply[3] = {number, *pin.node, 0};
            std::memcpy(data, reply, 12);
            return S_OK;
        }
        return E_KS_SET_NOT_FOUND;
    }

    const TopologyFilter m_filter;
};

HRESULT OpenTopology(std::u16string_view deviceId, Topology** topology) {
    auto filter = FindTopologyFilter(deviceId);
    if (!filter) return E_TOPOLOGY_NOTFOUND;
    *topology = new (std::nothrow) Topology(std::move(*filter));
    return *topology == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Writes 0x20003 as \"s3\" and 0x10000 as \"c0\"; ParseLocalId turns them back into the same ids.
std::string LocalIdText(UINT id) {
    std::string text((id & 0xFFFF0000u) == kSubunitIdBase ? "s" : "c");
    text += std::to_string(id & 0xFFFFu);
    return text;
}

std::optional<UINT> ParseLocalId(const std::string& text) {
    if (text.size() < 2 || (text[0] != 'c' && text[0] != 's')) return std::nullopt;
    try {
        return (text[0] == 's' ? kSubunitIdBase : kConnectorIdBase) | static_cast<UINT>(std::stoul(text.substr(1)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// filter.txt, one item a line:
//   device <id>
//   dsp <name>
//   connector <number> <type> <in|out> <node|-> <connected number|-> [<connected device id>]
//   subunit <number> <none|input|output>
//   link <c|s><number> <c|s><number>
HRESULT AddTopologyFilter(const TopologyFilter& filter) {
    try {
        const auto folder = FilterFolder(filter.deviceId);
        std::filesystem::create_directories(folder);
        // The whole text is built in memory first, so an exception while formatting leaves an
        // existing file untouched.
        std::ostringstream text;
        text << "device " << Utf16ToUtf8(filter.deviceId) << '\n';
        if (!filter.dspName.empty()) text << "dsp " << filter.dspName << '\n';
        for (const auto& c : filter.connectors) {
            // A dash stands for a missing node, which keeps the field count fixed for the reader.
            // An unconnected outgoing connector 2 gives \"connector 2 physical-external out - -\".
            text << "connector " << c.number << ' ' << TypeName(c.type) << ' ' << (c.flow == In ? "in" : "out") << ' '
                 << (c.node ? std::to_string(*c.node) : "-") << ' ';
            if (c.connectedDevice.empty())
                text << "-\n";
            else
                text << c.connectedNumber << ' ' << Utf16ToUtf8(c.connectedDevice) << '\n';
        }
        for (const auto& s : filter.subunits)
            text << "subunit " << s.number << ' '
                 << (s.selector == TopologyFilter::Selector::Input    ? "input"
                     : s.selector == TopologyFilter::Selector::Output ? "output"
                                                                      : "none")
                 << '\n';
        for (const auto& [from, to] : filter.links) text << "link " << LocalIdText(from) << ' ' << LocalIdText(to) << '\n';
        std::ofstream file(folder / "filter.txt", std::ios::trunc);
        file << text.str();
        return file.flush() ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

std::optional<TopologyFilter> FindTopologyFilter(std::u16string_view deviceId) {
    std::ifstream file(FilterFolder(deviceId) / "filter.txt");
    if (!file) return std::nullopt;
    TopologyFilter filter;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "device") {
            std::string id;
            // Takes the rest of the line, since an id may contain spaces. For the same reason the
            // connected device id comes last on a connector line.
            std::getline(words >> std::ws, id);
            filter.deviceId = Utf8ToUtf16(id);
        } else if (kind == "dsp") {
            words >> filter.dspName;
        } else if (kind == "connector") {
            TopologyFilter::Pin pin;
            std::string type, flow, node, connected;
            words >> pin.number >> type >> flow >> node >> connected;
            const auto parsed = ParseType(type);
            // All five fields are required and the type must be known; otherwise the whole
            // description is rejected. Reading the last word up to the end of the line does not
            // count as a failure.
            if (!words || !parsed) return std::nullopt;
            pin.type = *parsed;
            pin.flow = flow == "in" ? In : Out;
            if (node != "-") pin.node = static_cast<ULONG>(std::stoul(node));
            if (connected != "-") {
                pin.connectedNumber = static_cast<UINT>(std::stoul(connected));
                std::string device;
                std::getline(words >> std::ws, device);
                pin.connectedDevice = Utf8ToUtf16(device);
            }
            filter.connectors.push_back(std::move(pin));
        } else if (kind == "subunit") {
            TopologyFilter::Unit unit;
            std::string selector;
            words >> unit.number >> selector;
            unit.selector = selector == "input"    ? TopologyFilter::Selector::Input
                            : selector == "output" ? TopologyFilter::Selector::Output
                                                   : TopologyFilter::Selector::None;
            filter.subunits.push_back(unit);
        } else if (kind == "link") {
            std::string from, to;
            words >> from >> to;
            const auto a = ParseLocalId(from);
            const auto b = ParseLocalId(to);
            // One malformed link end rejects the description, while a line of an unknown kind is
            // ignored.
            if (!a || !b) return std::nullopt;
            filter.links.emplace_back(*a, *b);
        }
    }
    // The file must name the device it was looked up for. This also turns down a file without a
    // device line, unless the id asked for is empty.
    if (filter.deviceId != deviceId) return std::nullopt;
    return filter;
}

std::optional<UINT> GetSelectorSetting(std::u16string_view deviceId, UINT subunitNumber) {
    std::ifstream file(SelectionFile(deviceId, subunitNumber));
    UINT value = 0;
    // A missing file and one that does not start with a number both count as no selection.
    if (!(file >> value)) return std::nullopt;
    return value;
}

HRESULT ActivateTopologyInterface(std::u16string_view deviceId, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Checked before the disk is touched, so an unsupported id gets E_NOINTERFACE whether or not
    // the device has a topology.
    if (iid != IID_IDeviceTopology && iid != IID_IKsControl) return E_NOINTERFACE;
    try {
        auto filter = FindTopologyFilter(deviceId);
        if (!filter) return E_TOPOLOGY_NOTFOUND;
        // The new object's first reference passes to the caller. The cast to the interface comes
        // before the store into void*, so the caller receives a pointer of the type it asked for.
        if (iid == IID_IKsControl) {
            auto* control = new KsControl(std::move(*filter));
            *object = static_cast<IKsControl*>(control);
        } else {
            auto* topology = new Topology(std::move(*filter));
            *object = static_cast<IDeviceTopology*>(topology);
        }
        return S_OK;
    } catch (...) {
        // The function is noexcept, so an exception escaping from the parsing or the allocations
        // would end the process; it becomes an error code here.
        return E_OUTOFMEMORY;
    }
}

}  // namespace Kiv::Platform
