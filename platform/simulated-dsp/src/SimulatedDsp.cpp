// A simulated audio DSP: the driver side of the offload transports. It serves
// the kernel-streaming property sets (Intel, AMD, each plain or wrapped for
// audio class extension drivers) or the NVIDIA I/O controls, reassembles the
// chunked messages it receives, keeps each effect module's enabled state and
// compiled images, serves the module list on channel 1, and logs what it
// received to "<root>/dsp/<name>.log".
//
//   kiv-simulated-dsp --config <file>
//
// The configuration, one item a line:
//   name <dsp name>
//   family intel|amd|nvidia
//   acx 0|1
//   module <uuid> <instance id>       the DSP module the drivers address
//   node <KS node> <state byte> <has module table 0|1>   (intel)
//   component <name>                   (nvidia)
//   effect <uuid> <major.minor.patch.build> <feature image version>
//          <compiled version> <rate> <frames> <channels> <available> <enabled>
//          [<output rate> <output frames> <output channels>]
//                                      (the output format: the input's when left out)
//   exit-after-chunks <n>              dies on the n-th chunk written to it
// It runs until SIGTERM.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/platform/Guid.h"
#include "kiv/platform/SimulatedDspLink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr GUID kIntelSet = Kiv::Platform::MakeGuid("BAE9CE37-AA99-4BC7-9BDF-4CBF3D23E1B9");
constexpr GUID kAmdSet = Kiv::Platform::MakeGuid("8207FCBD-C81A-441B-96B5-4A0CF08665AD");
constexpr GUID kAcxSet = Kiv::Platform::MakeGuid("C034FDB0-FF75-47C8-AA3C-EE46716B50C6");
constexpr GUID kIntelAcxTarget = Kiv::Platform::MakeGuid("59FC0C0E-147E-4DEA-8E01-911023EBFC15");
constexpr GUID kAmdAcxTarget = Kiv::Platform::MakeGuid("4A0B7506-F537-4BA7-809A-5DC134E0D7DE");
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80070492u);      // set not found
constexpr std::int32_t kMoreData = static_cast<std::int32_t>(0x800700EAu);  // ERROR_MORE_DATA
constexpr std::int32_t kBadRequest = static_cast<std::int32_t>(0x80070057u);

// Copied with memcpy because fields can sit at unaligned offsets, such as the length at byte 73 of
// a wrapped Intel write.
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
void Put32(Bytes& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
GUID GetGuid(const std::uint8_t* at) {
    GUID g;
    std::memcpy(&g, at, 16);
    return g;
}
void PutBytes(Bytes& b, const std::uint8_t* p, std::size_t n) {
    // The data() of an empty vector may be null, and memcpy must not get a null pointer even for 0
    // bytes.
    if (n == 0) return;
    const std::size_t at = b.size();
    b.resize(at + n);
    std::memcpy(b.data() + at, p, n);
}
void PutGuid(Bytes& b, const GUID& g) {
    const std::size_t at = b.size();
    b.resize(at + 16);
    std::memcpy(b.data() + at, &g, 16);
}

// CRC-32 of IEEE 802.3, bit by bit: the DSP's own, independent of the host's.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is mixed in without a branch. The text "123456789" gives CBF43926.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

struct Effect {
    GUID id{};
    std::uint32_t version[4] = {};
    std::uint32_t featureVersion = 0, compiledVersion = 0;
    std::uint32_t rate = 0, frames = 0, channels = 0;
    std::uint32_t available = 0, enabled = 0;
    std::uint32_t outputRate = 0, outputFrames = 0, outputChannels = 0;
};

struct Node {
    std::uint32_t id = 0;
    std::uint8_t state = 1;
    bool table = false;
};

// One piece of a message. State 0 is a whole message, 1 the first piece, 2 the last and 3 one
// between; position holds the message's full size in states 0 and 1, and the piece's offset in the
// others.
struct Chunk {
    std::uint32_t channel, state, position;
    Bytes payload;
};

class Dsp {
public:
    // Skips lines with an unknown key. Fails when the file cannot be opened or gives no name,
    // since both the log and the listener need it.
    bool Load(const char* path) {
        std::ifstream in(path);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string key;
            w >> key;
            if (key == "name") w >> m_name;
            else if (key == "family") w >> m_family;
            else if (key == "acx") w >> m_acx;
            else if (key == "exit-after-chunks") w >> m_exitAfter;
            else if (key == "component") { std::string c; w >> c; m_components.push_back(c); }
            else if (key == "module") {
                std::string id;
                w >> id >> m_instance;
                m_module = Kiv::Platform::ParseGuid(id).value_or(GUID{});
            } else if (key == "node") {
                Node n;
                // Read as numbers first: extracting into a uint8_t would take the character, so
                // "3" would become 51.
                unsigned state = 1, table = 0;
                w >> n.id >> state >> table;
                n.state = static_cast<std::uint8_t>(state);
                n.table = table != 0;
                m_nodes.push_back(n);
            } else if (key == "effect") {
                Effect e;
                std::string id, version;
                w >> id >> version >> e.featureVersion >> e.compiledVersion >> e.rate >> e.frames >> e.channels >>
                    e.available >> e.enabled;
                // The output format is taken whole or not at all: if one of the three numbers is
                // missing, all three come from the input, for example 48000 480 2.
                if (!(w >> e.outputRate >> e.outputFrames >> e.outputChannels)) {
                    e.outputRate = e.rate;
                    e.outputFrames = e.frames;
                    e.outputChannels = e.channels;
                }
                e.id = Kiv::Platform::ParseGuid(id).value_or(GUID{});
                // Parts left out stay 0: "1.2" becomes 1, 2, 0, 0.
                std::sscanf(version.c_str(), "%u.%u.%u.%u", &e.version[0], &e.version[1], &e.version[2],
                            &e.version[3]);
                m_effects.push_back(e);
            }
        }
        if (m_name.empty()) return false;
        m_log.open(Kiv::Platform::SimulatedDspFolder() / (m_name + ".log"), std::ios::app);
        return true;
    }

    const std::string& Name() const { return m_name; }

    // The first word picks the transport. A request that is too short or of an unknown kind still
    // gets an answer.
    Bytes Handle(const Bytes& request) {
        if (request.size() < 4) return Reply(kBadRequest);
        const std::uint32_t kind = Get32(request.data());
        if (kind == Kiv::Platform::kDspCallKsProperty) return KsProperty(request);
        if (kind == Kiv::Platform::kDspCallDeviceIoControl) return IoControl(request);
        return Reply(kBadRequest);
    }

private:
    // Lays out an answer as status word, returned byte count, then data. The property calls use 0
    // for success and an error code otherwise; IoControl uses 1 for success and 0 for failure.
    static Bytes Reply(std::int32_t hr, std::uint32_t returned = 0, const Bytes& data = {}) {
        Bytes out;
        Put32(out, static_cast<std::uint32_t>(hr));
        Put32(out, returned);
        PutBytes(out, data.data(), data.size());
        return out;
    }
    // A get whose reply must fit `capacity`: the size when it does not.
    static Bytes Sized(const Bytes& data, std::uint32_t capacity) {
        // Too small a buffer gets no data but the size needed, so a caller can ask with capacity 0
        // and then again with the right one. The target list of an ACX driver, for example, needs
        // 292 bytes (8 + 284).
        if (capacity < data.size()) return Reply(kMoreData, static_cast<std::uint32_t>(data.size()));
        return Reply(kOk, static_cast<std::uint32_t>(data.size()), data);
    }

    void Log(const std::string& line) {
        m_log << line << '\n';
        // Flushed at once so a reader in another process sees the line, and because _exit in
        // Written would drop what is still buffered.
        m_log.flush();
    }

    // Walks the request with a running offset, since the device id, the property and the data vary
    // in length. With a 10-byte device id, its length is at byte 4, the property's length at 18
    // and the property at 22.
    Bytes KsProperty(const Bytes& r) {
        // kind, device id, request, data capacity, data in
        std::size_t at = 4;
        if (r.size() < at + 4) return Reply(kBadRequest);
        at += 4 + Get32(&r[at]);
        if (r.size() < at + 4) return Reply(kBadRequest);
        const std::uint32_t length = Get32(&r[at]);
        at += 4;
        // A property has at least a 16-byte set GUID, an id word and a flags word. The further 8
        // bytes are the capacity and data length behind it.
        if (r.size() < at + length + 8 || length < 24) return Reply(kBadRequest);
        const Bytes property(r.begin() + at, r.begin() + at + length);
        at += length;
        const std::uint32_t capacity = Get32(&r[at]);
        const std::uint32_t inLength = Get32(&r[at + 4]);
        at += 8;
        if (r.size() < at + inLength) return Reply(kBadRequest);
        const Bytes data(r.begin() + at, r.begin() + at + inLength);

        const GUID set = GetGuid(property.data());
        const std::uint32_t id = Get32(&property[16]);
        // Answered for plain drivers too, with an empty list, so the two kinds can be told apart.
        if (set == kAcxSet && id == 1) return AcxTargets(capacity);
        if (set == kAcxSet && id == 2) {
            if (!m_acx || property.size() < 48) return Reply(kFail);
            // The wrapper takes 48 bytes; what follows is the driver's own request. AmdAcx gets no
            // data argument because its writes carry the chunk inside that request.
            const Bytes inner(property.begin() + 48, property.end());
            return m_family == "amd" ? AmdAcx(inner, capacity) : Intel(inner, data, capacity, true);
        }
        if (m_acx) return Reply(kFail);  // an ACX driver takes wrapped requests only
        if (set == kIntelSet && m_family == "intel") return Intel(property, data, capacity, false);
        if (set == kAmdSet && m_family == "amd") return Amd(property, data, capacity);
        return Reply(kFail);
    }

    Bytes AcxTargets(std::uint32_t capacity) {
        Bytes list;
        Put32(list, 0);
        Put32(list, m_acx ? 1 : 0);
        if (m_acx) {
            Bytes entry;
            PutGuid(entry, m_family == "amd" ? kAmdAcxTarget : kIntelAcxTarget);
            Put32(entry, 7);
            entry.resize(284, 0);
            list.insert(list.end(), entry.begin(), entry.end());
        }
        return Sized(list, capacity);
    }

    const Node* FindNode(std::uint32_t id) const {
        for (const auto& n : m_nodes)
            if (n.id == id) return &n;
        return nullptr;
    }

    // The instance id is at byte 48 and the GUID at 52 to 67. The size test must come first, as it
    // guards both reads.
    bool AddressesModule(const Bytes& p) const {
        return p.size() >= 68 && Get32(&p[48]) == m_instance && GetGuid(&p[52]) == m_module;
    }

    // Serves plain and wrapped Intel requests, which differ in where a set carries its value: in
    // data when plain, behind the module address in p when wrapped. Ids 0 and 1 concern a node and
    // are answered before the module address is checked; the ids after them need a request that
    // names this module.
    Bytes Intel(const Bytes& p, const Bytes& data, std::uint32_t capacity, bool acx) {
        if (p.size() < 32) return Reply(kBadRequest);
        const std::uint32_t id = Get32(&p[16]);
        const std::uint32_t flags = Get32(&p[20]);
        const Node* node = FindNode(Get32(&p[24]));
        const bool set = (flags & 2) != 0;
        if (node == nullptr) return Reply(kFail);
        if (id == 0) {  // module state of a node
            Log("state-query node=" + std::to_string(node->id));
            Bytes reply{node->state, 0, 0, 0, 0};
            return capacity < 5 ? Reply(kBadRequest) : Reply(kOk, 5, reply);
        }
        if (id == 1) {  // module table
            if (!node->table) return Reply(kFail);
            Bytes table;
            Put32(table, 0);
            Put32(table, 1);
            Bytes entry;
            Put32(entry, m_instance);
            PutGuid(entry, m_module);
            entry.resize(148, 0);
            std::memcpy(&entry[20], "KIV offload module", 18);
            std::memcpy(&entry[84], "simulated", 9);
            table.insert(table.end(), entry.begin(), entry.end());
            return Sized(table, capacity);
        }
        if (!AddressesModule(p)) return Reply(kFail);
        if (id == 3 && set) {  // write chunk
            const std::uint8_t* chunk = nullptr;
            std::uint32_t length = 0;
            if (acx) {
                // The 4-byte length and the 12-byte chunk header must both be there. A chunk with
                // 100 payload bytes has length 112 and needs a request of at least 189 bytes (77 +
                // 112).
                if (p.size() < 73 + 16) return Reply(kBadRequest);
                length = Get32(&p[73]);
                if (length < 12 || 77 + length > p.size()) return Reply(kBadRequest);
                chunk = &p[77];
            } else {
                if (data.size() < 16) return Reply(kBadRequest);
                length = Get32(data.data());
                if (length < 12 || 4 + length > data.size()) return Reply(kBadRequest);
                chunk = &data[4];
            }
            return Written(chunk, length);
        }
        // A request too short to hold a channel counts as channel 0, which Read refuses. With
        // length word and header, a reply is at most 3100 bytes (4 + 12 + 3084).
        if (id == 3) return Read(p.size() >= 72 ? Get32(&p[68]) : 0, capacity, 3084, true);
        if (id == 2 && !set) return capacity < 1 ? Reply(kBadRequest) : Reply(kOk, 1, Bytes{m_state});
        if (id == 2) {
            const bool carried = acx ? p.size() > 69 : !data.empty();
            if (!carried) return Reply(kBadRequest);
            m_state = acx ? p[69] : data[0];
            Log("set-state " + std::to_string(m_state));
            return Reply(kOk);
        }
        if (id == 6) return capacity < 1 ? Reply(kBadRequest) : Reply(kOk, 1, Bytes{0x5A});
        if (id == 4 || id == 5) {
            Log(id == 4 ? "register-event" : "unregister-event");
            return Reply(kOk);
        }
        return Reply(kFail);
    }

    // A probe (id 1) is answered for a foreign module too, with 0 in the first word; reads and
    // writes for one fail.
    Bytes Amd(const Bytes& p, const Bytes& data, std::uint32_t capacity) {
        if (p.size() < 48) return Reply(kBadRequest);
        const std::uint32_t id = Get32(&p[16]);
        const bool set = (Get32(&p[20]) & 2) != 0;
        const bool mine = GetGuid(&p[24]) == m_module;
        if (id == 1) {  // module status
            Bytes reply;
            Put32(reply, mine ? 1 : 0);
            Put32(reply, 0);
            Log(std::string("probe ") + (mine ? "1" : "0"));
            return capacity < 8 ? Reply(kBadRequest) : Reply(kOk, 8, reply);
        }
        if (!mine || id != 0) return Reply(kFail);
        if (set) {
            if (data.size() < 16) return Reply(kBadRequest);
            const std::uint32_t length = Get32(data.data());
            if (length < 12 || length > 2044) return Reply(kBadRequest);
            return Written(&data[4], length);
        }
        // Length word, header and payload together fill at most 2048 bytes, so 2032 are left for
        // payload.
        return Read(Get32(&p[44]), capacity, 2048 - 4 - 12, true);
    }

    // The unwrapped request starts with the module GUID, so a foreign module fails here instead of
    // being answered 0 as in Amd. Reads have no length word, so 4096 bytes hold the header and
    // 4084 of payload.
    Bytes AmdAcx(const Bytes& p, std::uint32_t capacity) {
        if (p.size() < 24 || GetGuid(p.data()) != m_module || Get32(&p[16]) != 3) return Reply(kFail);
        const std::uint32_t operation = Get32(&p[20]);
        if (operation == 3) {
            Bytes reply;
            Put32(reply, 1);
            Put32(reply, 0);
            Log("probe 1");
            return capacity < 8 ? Reply(kBadRequest) : Reply(kOk, 8, reply);
        }
        if (operation == 1) return p.size() < 28 ? Reply(kBadRequest) : Read(Get32(&p[24]), capacity, 4096 - 12, false);
        if (operation == 2) {
            if (p.size() < 32 + 12) return Reply(kBadRequest);
            const std::uint32_t length = Get32(&p[28]);
            if (length < 12 || 32 + length > p.size()) return Reply(kBadRequest);
            return Written(&p[32], length);
        }
        return Reply(kFail);
    }

    Bytes IoControl(const Bytes& r) {
        if (r.size() < 16) return Reply(0);
        const std::uint32_t code = Get32(&r[4]);
        const std::uint32_t inSize = Get32(&r[8]);
        // 520 bytes of input are the fixed part: a count, 256 UTF-16 units of component name, and
        // two 16-bit words for channel and length at 516 and 518.
        if (r.size() < 16 + inSize || inSize < 520) return Reply(0);
        const std::uint8_t* in = &r[12];
        const std::uint32_t outSize = Get32(&r[12 + inSize]);
        const std::uint32_t units = std::min<std::uint32_t>(Get32(in), 256);
        std::string name;
        // Keeps the low byte of each UTF-16 unit, which is exact for ASCII names.
        for (std::uint32_t i = 0; i < units; ++i) name += static_cast<char>(in[4 + 2 * i]);
        if (m_family != "nvidia" || std::find(m_components.begin(), m_components.end(), name) == m_components.end())
            return Reply(0);
        std::uint16_t channel, length;
        std::memcpy(&channel, in + 516, 2);
        std::memcpy(&length, in + 518, 2);
        if (code == 0x222190) {
            if (length < 12 || 520u + length > inSize) return Reply(0);
            Bytes reply = Written(in + 520, length);
            // Written answers 0 for success as the property calls do; here that becomes 1.
            return Reply(Get32(reply.data()) == 0 ? 1 : 0);
        }
        if (code != 0x222194 || outSize < 520) return Reply(0);
        // A read of another channel is the component probe: an empty whole chunk.
        Bytes chunk;
        if (channel == 1) {
            Bytes read = Read(1, 65536 + 16, 65536 - 12, false);
            chunk.assign(read.begin() + 8, read.end());
        } else {
            for (const std::uint32_t word : {std::uint32_t{channel}, 0u, 0u}) Put32(chunk, word);
        }
        Bytes out(520, 0);
        std::memcpy(out.data(), in, 516);
        const auto size = static_cast<std::uint16_t>(chunk.size());
        std::memcpy(&out[516], &channel, 2);
        std::memcpy(&out[518], &size, 2);
        out.insert(out.end(), chunk.begin(), chunk.end());
        return Reply(1, static_cast<std::uint32_t>(out.size()), out);
    }

    // One chunk written by the host: header and payload of `length` bytes.
    Bytes Written(const std::uint8_t* at, std::uint32_t length) {
        // Callers have checked that length is at least 12; less would put the payload's end before
        // its start.
        Chunk c{Get32(at), Get32(at + 4), Get32(at + 8), Bytes(at + 12, at + length)};
        Log("chunk " + std::to_string(c.channel) + " " + std::to_string(c.state) + " " + std::to_string(c.position) +
            " " + std::to_string(c.payload.size()));
        // The chunk is already in the log when the process dies, followed by "exit". With
        // exit-after-chunks 2 the first chunk is handled as usual; 0 turns this off.
        if (m_exitAfter != 0 && ++m_chunks >= m_exitAfter) {
            Log("exit");
            ::_exit(3);  // dies mid-request: the host sees its call fail
        }
        if (c.state == 0) {
            // Takes position bytes of the payload, so padding behind the message is dropped; min
            // keeps the end inside the payload.
            Message(Bytes(c.payload.begin(), c.payload.begin() + std::min<std::size_t>(c.position, c.payload.size())));
        } else if (c.state == 1) {
            // A first chunk replaces an unfinished message. A 5000-byte message may come as state
            // 1, position 5000 with 3084 bytes, then state 2, position 3084 with 1916: the
            // position matches the bytes collected, and the total matches m_expected.
            m_partial = std::move(c.payload);
            m_expected = c.position;
        } else if (c.position != m_partial.size() || m_expected == 0) {
            // The message collected so far is discarded, and later pieces of it fail too. The host
            // still gets kOk; the log alone tells.
            Log("error chunk out of order");
            m_partial.clear();
            m_expected = 0;
        } else {
            m_partial.insert(m_partial.end(), c.payload.begin(), c.payload.end());
            if (c.state == 2) {
                if (m_partial.size() == m_expected) Message(m_partial);
                else Log("error message length");
                m_partial.clear();
                m_expected = 0;
            }
        }
        return Reply(kOk);
    }

    // A whole message: an enable command or a compiled image.
    void Message(const Bytes& m) {
        char crc[16];
        std::snprintf(crc, sizeof(crc), "%08X", Crc32(m.data(), m.size()));
        // An enable command is 48 bytes: a 24-byte header whose first 20 bytes are covered by the
        // CRC at 20, then GUID and flag covered by the CRC at 44. If a check fails, the message
        // falls through to the plain log line at the end.
        if (m.size() == 48 && std::memcmp(&m[8], "DSPI", 4) == 0 && Get32(&m[12]) == 1 &&
            Crc32(m.data(), 20) == Get32(&m[20]) && Crc32(&m[24], 20) == Get32(&m[44])) {
            const GUID id = GetGuid(&m[24]);
            const std::uint32_t flag = Get32(&m[40]);
            // An id may occur in several configuration lines; all that are available are switched.
            // The log line below is written even when none matched.
            for (auto& e : m_effects)
                if (e.id == id && e.available != 0) e.enabled = flag;
            Log("enable " + Kiv::Platform::GuidToString(id) + " " + std::to_string(flag));
            return;
        }
        if (m.size() >= 40 && std::memcmp(&m[8], "COMP", 4) == 0) {
            const GUID id = GetGuid(&m[12]);
            m_images[id] = m;
            Log("image " + Kiv::Platform::GuidToString(id) + " " + std::to_string(m.size()) + " " + crc);
            return;
        }
        Log("message " + std::to_string(m.size()) + " " + crc);
    }

    // The next chunk of the channel's outgoing message, at most `limit` payload bytes.
    Bytes Read(std::uint32_t channel, std::uint32_t capacity, std::uint32_t limit, bool lengthWord) {
        if (channel != 1) return Reply(kFail);
        // The list is a snapshot taken when the queue is empty. An enable that arrives between two
        // pieces shows up in the next list, not in the rest of this one.
        if (m_outgoing.empty()) {
            const Bytes list = ModuleList();
            Log("list " + std::to_string(m_effects.size()));
            if (list.size() <= limit) {
                m_outgoing.push_back({1, 0, static_cast<std::uint32_t>(list.size()), list});
            } else {
                // A list takes 32 bytes plus 80 per effect. With a limit of 2032, 25 effects fit
                // whole; 26 make 2112 bytes, sent as state 1, position 2112 with 2032 bytes, then
                // state 2, position 2032 with 80.
                for (std::size_t offset = 0; offset < list.size(); offset += limit) {
                    const std::size_t n = std::min<std::size_t>(limit, list.size() - offset);
                    const std::uint32_t state = offset == 0 ? 1 : offset + n == list.size() ? 2 : 3;
                    m_outgoing.push_back({0, state,
                                          offset == 0 ? static_cast<std::uint32_t>(list.size())
                                                      : static_cast<std::uint32_t>(offset),
                                          Bytes(list.begin() + offset, list.begin() + offset + n)});
                }
            }
        }
        Chunk c = std::move(m_outgoing.front());
        m_outgoing.erase(m_outgoing.begin());
        Bytes out;
        if (lengthWord) Put32(out, static_cast<std::uint32_t>(12 + c.payload.size()));
        Put32(out, c.channel);
        Put32(out, c.state);
        Put32(out, c.position);
        out.insert(out.end(), c.payload.begin(), c.payload.end());
        if (out.size() > capacity) return Reply(kBadRequest);
        return Reply(kOk, static_cast<std::uint32_t>(out.size()), out);
    }

    // Frames the list like an enable command: a 24-byte header with its own CRC, then a payload
    // with its CRC behind it. The payload is built first because the header holds the total size.
    Bytes ModuleList() const {
        Bytes payload;
        Put32(payload, static_cast<std::uint32_t>(m_effects.size()));
        std::uint32_t index = 0;
        for (const auto& e : m_effects) {
            Put32(payload, 0);
            PutGuid(payload, e.id);
            for (const auto v : e.version) Put32(payload, v);
            Put32(payload, e.featureVersion);
            Put32(payload, e.compiledVersion);
            // The order sent is frames, channels, rate, unlike the configuration's rate, frames,
            // channels.
            Put32(payload, e.frames);
            Put32(payload, e.channels);
            Put32(payload, e.rate);
            Put32(payload, e.outputFrames);
            Put32(payload, e.outputChannels);
            Put32(payload, e.outputRate);
            Put32(payload, e.available);
            Put32(payload, e.enabled);
            Put32(payload, index++);
        }
        Bytes list;
        Put32(list, 3);
        Put32(list, static_cast<std::uint32_t>(24 + payload.size() + 4));
        PutBytes(list, reinterpret_cast<const std::uint8_t*>("DSPI"), 4);
        Put32(list, 0);
        Put32(list, 1);
        // Must stay the sixth word: the CRC covers exactly the five words before it and is
        // computed before Put32 grows the list.
        Put32(list, Crc32(list.data(), 20));
        PutBytes(list, payload.data(), payload.size());
        Put32(list, Crc32(payload.data(), payload.size()));
        return list;
    }

    std::string m_name, m_family = "intel";
    int m_acx = 0;
    GUID m_module{};
    std::uint32_t m_instance = 0;
    std::vector<Node> m_nodes;
    std::vector<std::string> m_components;
    std::vector<Effect> m_effects;
    std::uint32_t m_exitAfter = 0, m_chunks = 0;
    std::uint8_t m_state = 1;
    // The message being reassembled. m_expected is 0 when none is open, and one buffer serves all
    // channels.
    Bytes m_partial;
    std::uint32_t m_expected = 0;
    std::vector<Chunk> m_outgoing;
    std::map<GUID, Bytes> m_images;
    std::ofstream m_log;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
        std::fprintf(stderr, "usage: kiv-simulated-dsp --config <file>\n");
        return 2;
    }
    // A driver does not outlive its machine: the DSP ends with the process
    // that started it (a test that crashed leaves no DSP behind).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl, no signal will come; a parent id of 1 shows that.
    if (getppid() == 1) return 1;
    // Writing to a host that has closed its end then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    Dsp dsp;
    if (!dsp.Load(argv[2])) {
        std::fprintf(stderr, "kiv-simulated-dsp: cannot read %s\n", argv[2]);
        return 2;
    }
    Kiv::Platform::SimulatedDspListener listener;
    if (!listener.Listen(dsp.Name())) {
        std::fprintf(stderr, "kiv-simulated-dsp: cannot listen as %s\n", dsp.Name().c_str());
        return 1;
    }
    // Requests are handled one at a time, each answered before the next is taken, so Dsp needs no
    // locking.
    Bytes request;
    while (listener.Next(request)) listener.Reply(dsp.Handle(request));
    return 0;
}
