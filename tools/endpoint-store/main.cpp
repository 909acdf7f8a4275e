// kiv-endpoint-store: lists, adds, removes, enables and disables the endpoints
// under the system root, sets the default endpoints, and dumps, reads and sets
// the values of their property stores. A running process sees each change
// through its endpoint notifications.
//
//   kiv-endpoint-store list
//   kiv-endpoint-store add-endpoint <id> [render|capture] [state] [{store class}...]
//   kiv-endpoint-store remove-endpoint <id>
//   kiv-endpoint-store set-state <id> <active|disabled|notpresent|unplugged|number>
//   kiv-endpoint-store set-default <render|capture> <console|multimedia|communications|all> <id|none>
//   kiv-endpoint-store dump <id> <{store class}|device>
//   kiv-endpoint-store get  <id> <{store class}|device> <{fmtid},pid>
//   kiv-endpoint-store set  <id> <{store class}|device> <{fmtid},pid> <kind> [value]
//
// A value prints as "<{fmtid},pid> <kind> <value>"; kinds: empty, bool
// (true/false), ui4, i4 (decimal), clsid ({GUID}), string (UTF-8), bytes and
// blob (lower-case hex, no separators). Exit code 0 on success, 1 for a usage
// error, 2 when the platform call fails (its HRESULT is printed).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/platform/Utf16.h"

using namespace Kiv::Platform;

namespace {

// Exit codes: scripts can tell a mistyped command (1) from a platform call that failed (2).
constexpr int kUsage = 1;
constexpr int kFailure = 2;

constexpr const char* kUsageText =
                 "usage: kiv-endpoint-store list\n"
                 "       kiv-endpoint-store add-endpoint <id> [render|capture] [state] [{store class}...]\n"
                 "       kiv-endpoint-store remove-endpoint <id>\n"
                 "       kiv-endpoint-store set-state <id> <active|disabled|notpresent|unplugged|number>\n"
                 "       kiv-endpoint-store set-default <render|capture> "
                 "<console|multimedia|communications|all> <id|none>\n"
                 "       kiv-endpoint-store dump <id> <{store class}|device>\n"
                 "       kiv-endpoint-store get <id> <{store class}|device> <{fmtid},pid>\n"
                 "       kiv-endpoint-store set <id> <{store class}|device> <{fmtid},pid> "
                 "<empty|bool|ui4|i4|clsid|string|bytes|blob> [value]\n";

// Returns the exit code as well as printing, so that a command can end with "return Usage(...)".
// The text goes to stderr, which keeps stdout for results.
int Usage(const char* problem) {
    std::fprintf(stderr, "kiv-endpoint-store: %s\n%s", problem, kUsageText);
    return kUsage;
}

// The cast prints the signed HRESULT as its eight hex digits, for example 0x80070005 for
// E_ACCESSDENIED.
int Failed(const char* what, HRESULT hr) {
    std::fprintf(stderr, "kiv-endpoint-store: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return kFailure;
}

// Builds only the store's identity; whether such an endpoint or store exists shows when
// StoreCommand opens it. The device store has no class, so its id carries GUID_NULL. Any text
// other than "device" must parse as a GUID, or the result is empty.
std::optional<PropertyStoreId> ParseStore(const std::string& endpoint, const std::string& store) {
    if (store == "device") return PropertyStoreId{Utf8ToUtf16(endpoint), StoreKind::Device, GUID_NULL};
    const auto classId = ParseGuid(store);
    if (!classId) return std::nullopt;
    return PropertyStoreId{Utf8ToUtf16(endpoint), StoreKind::Effects, *classId};
}

// "{fmtid},pid"
std::optional<PROPERTYKEY> ParseKey(const std::string& text) {
    // Splits at the last comma: what stands before it must be the GUID, what follows it the
    // decimal pid.
    const auto comma = text.rfind(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto fmtid = ParseGuid(std::string_view(text).substr(0, comma));
    if (!fmtid) return std::nullopt;
    const std::string pid = text.substr(comma + 1);
    // At most ten digits keeps std::stoull from overflowing and throwing, as 9999999999 fits
    // easily in 64 bits. Allowing digits only also refuses signs and spaces, which stoull would
    // accept.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 10) return std::nullopt;
    const unsigned long long value = std::stoull(pid);
    // Ten digits can still exceed a DWORD: 4294967295 passes, 4294967296 is refused rather than
    // cut down to 0.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return PROPERTYKEY{*fmtid, static_cast<DWORD>(value)};
}

std::string KeyText(const PROPERTYKEY& key) { return GuidToString(key.fmtid) + "," + std::to_string(key.pid); }

// Two digits for each byte, high half first: 0xA3 gives "a3". ParseHex reads this form back, so
// printed bytes can be passed to set again.
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Accepts both letter cases, though Hex prints lower case only. Empty text is valid and gives an
// empty vector, which is distinct from the empty optional that reports bad text.
std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text) {
    // An even length also guarantees that text[i + 1] below exists for each pair.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "1F", hi is 1 and lo is 15, so the byte is 1 * 16 + 15 = 31.
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// The kind words here are those ParseValue accepts, so both switches must change together when a
// kind is added. The text is a copy; the caller still owns v and has to clear it.
std::string ValueText(const PROPVARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY: return "empty";
        case VT_BOOL: return std::string("bool ") + (v.boolVal != VARIANT_FALSE ? "true" : "false");
        case VT_UI4: return "ui4 " + std::to_string(v.ulVal);
        case VT_I4: return "i4 " + std::to_string(v.lVal);
        case VT_CLSID: return "clsid " + GuidToString(*v.puuid);
        case VT_LPWSTR: return "string " + Utf16ToUtf8(v.pwszVal);
        case VT_VECTOR | VT_UI1: return "bytes " + Hex(v.caub.pElems, v.caub.cElems);
        case VT_BLOB: return "blob " + Hex(v.blob.pBlobData, v.blob.cbSize);
        // A type without a kind word shows only its number, with no value: a VT_R8 property prints
        // "vt5". Such output cannot be given to set.
        default: return "vt" + std::to_string(v.vt);
    }
}

// Builds the value of `set`; false for a bad kind or value text.
bool ParseValue(const std::string& kind, const char* text, PROPVARIANT* v) {
    // Initialised before any check, so v is a valid VT_EMPTY even when the kind or the text is
    // refused.
    PropVariantInit(v);
    const std::string value = text != nullptr ? text : "";
    // A null text means that no value was given, which differs from an empty argument: "empty"
    // requires null, while each other kind requires an argument, and "string" takes "" as a string
    // of length zero.
    if (kind == "empty") return text == nullptr;
    if (text == nullptr) return false;
    if (kind == "bool") {
        if (value != "true" && value != "false") return false;
        return SUCCEEDED(InitPropVariantFromBoolean(value == "true", v));
    }
    if (kind == "ui4" || kind == "i4") {
        // std::stoll throws when the text has no leading number or does not fit in 64 bits; the
        // catch turns both into a refused value.
        try {
            std::size_t used = 0;
            const long long n = std::stoll(value, &used);
            // stoll stops at the first character it cannot use: "12x" gives 12 with used at 2 of 3
            // characters, so it is refused.
            if (used != value.size()) return false;
            // The range is tested on the 64-bit number before the cast, which would otherwise
            // wrap: -1 and 4294967296 are refused as ui4, while 4294967295 passes.
            if (kind == "ui4") return n >= 0 && n <= 0xFFFFFFFFll && SUCCEEDED(InitPropVariantFromUInt32(static_cast<ULONG>(n), v));
            return n >= INT32_MIN && n <= INT32_MAX && SUCCEEDED(InitPropVariantFromInt32(static_cast<LONG>(n), v));
        } catch (const std::exception&) {
            return false;
        }
    }
    if (kind == "clsid") {
        const auto guid = ParseGuid(value);
        return guid && SUCCEEDED(InitPropVariantFromCLSID(*guid, v));
    }
    if (kind == "string") return SUCCEEDED(InitPropVariantFromString(Utf8ToUtf16(value).c_str(), v));
    if (kind == "bytes" || kind == "blob") {
        // InitPropVariantFromBuffer copies the bytes into memory owned by v, so the local vector
        // may go away on return.
        const auto bytes = ParseHex(value);
        if (!bytes || FAILED(InitPropVariantFromBuffer(bytes->data(), static_cast<UINT>(bytes->size()), v)))
            return false;
        if (kind == "blob") {  // same memory, told apart by the kind
            // Copied out first because caub and blob share the same storage in the union. Only the
            // tag and the view change; v still owns the one allocation, which PropVariantClear
            // frees for either type.
            const CAUB vector = v->caub;
            v->vt = VT_BLOB;
            v->blob.cbSize = vector.cElems;
            v->blob.pBlobData = vector.pElems;
        }
        return true;
    }
    return false;
}

// Releases the store on each return path of StoreCommand. It takes over the reference that
// OpenPropertyStore hands out and adds none, so it must stay a single, uncopied owner. When the
// open fails and p is still null, nothing is released.
class StoreRef {
public:
    ~StoreRef() {
        if (p != nullptr) p->Release();
    }
    IPropertyStore* p = nullptr;
};

int List() {
    // One line per endpoint: id, flow, state as a decimal number, then the store class ids. A flow
    // other than eRender prints as "capture".
    for (const auto& e : ListEndpoints()) {
        std::printf("%s %s state=%u", Utf16ToUtf8(e.id).c_str(), e.flow == eRender ? "render" : "capture",
                    static_cast<unsigned>(e.state));
        for (const auto& c : e.storeClassIds) std::printf(" %s", GuidToString(c).c_str());
        std::printf("\n");
    }
    return 0;
}

// The optional arguments are recognised by their form, in a fixed order: flow, state, class ids.
// next moves on only when one matches, so "<id> {guid}" skips the first two and leaves e.flow and
// e.state as EndpointDescription sets them.
int AddEndpointCommand(int argc, char** argv) {
    if (argc < 3) return Usage("add-endpoint needs an id");
    EndpointDescription e;
    e.id = Utf8ToUtf16(argv[2]);
    int next = 3;
    if (next < argc && (std::strcmp(argv[next], "render") == 0 || std::strcmp(argv[next], "capture") == 0))
        e.flow = std::strcmp(argv[next++], "render") == 0 ? eRender : eCapture;
    // An argument that neither names a flow nor starts with a brace has to be the state. It is a
    // decimal number here, without the names set-state knows: "active", or a misspelt flow such as
    // "rendr", ends in "bad state".
    if (next < argc && argv[next][0] != '{') {
        char* end = nullptr;
        const unsigned long state = std::strtoul(argv[next], &end, 10);
        if (*end != '\0' || state > 0xFFFFFFFFul) return Usage("bad state");
        e.state = static_cast<DWORD>(state);
        ++next;
    }
    // All the remaining arguments must be class ids. One bad id ends the command before
    // AddEndpoint is called, so no endpoint is added with part of its list.
    for (; next < argc; ++next) {
        const auto c = ParseGuid(std::string_view(argv[next]));
        if (!c) return Usage("bad store class id");
        e.storeClassIds.push_back(*c);
    }
    const HRESULT hr = AddEndpoint(e);
    return FAILED(hr) ? Failed("AddEndpoint", hr) : 0;
}

int RemoveEndpointCommand(int argc, char** argv) {
    if (argc != 3) return Usage("remove-endpoint needs an id");
    const HRESULT hr = RemoveEndpoint(Utf8ToUtf16(argv[2]));
    return FAILED(hr) ? Failed("RemoveEndpoint", hr) : 0;
}

int SetStateCommand(int argc, char** argv) {
    if (argc != 4) return Usage("set-state needs an id and a state");
    const std::string name = argv[3];
    DWORD state = 0;
    if (name == "active") {
        state = DEVICE_STATE_ACTIVE;
    } else if (name == "disabled") {
        state = DEVICE_STATE_DISABLED;
    } else if (name == "notpresent") {
        state = DEVICE_STATE_NOTPRESENT;
    } else if (name == "unplugged") {
        state = DEVICE_STATE_UNPLUGGED;
    } else {
        char* end = nullptr;
        const unsigned long number = std::strtoul(argv[3], &end, 10);
        // The empty text needs its own test: strtoul would return 0 with end on the terminator,
        // which looks like a valid number. Other numbers pass through without being compared with
        // the named states.
        if (name.empty() || *end != '\0' || number > 0xFFFFFFFFul) return Usage("bad state");
        state = static_cast<DWORD>(number);
    }
    const HRESULT hr = SetEndpointState(Utf8ToUtf16(argv[2]), state);
    return FAILED(hr) ? Failed("SetEndpointState", hr) : 0;
}

int SetDefaultCommand(int argc, char** argv) {
    if (argc != 5) return Usage("set-default needs a flow, a role and an id");
    const std::string flowName = argv[2], roleName = argv[3], id = argv[4];
    if (flowName != "render" && flowName != "capture") return Usage("flow must be render or capture");
    const EDataFlow flow = flowName == "render" ? eRender : eCapture;
    // "all" matches each of the three tests and gives three roles; a single name gives one. A list
    // left empty therefore means an unknown role name.
    std::vector<ERole> roles;
    if (roleName == "console" || roleName == "all") roles.push_back(eConsole);
    if (roleName == "multimedia" || roleName == "all") roles.push_back(eMultimedia);
    if (roleName == "communications" || roleName == "all") roles.push_back(eCommunications);
    if (roles.empty()) return Usage("bad role");
    // The roles are set one after another, and the first failure ends the command. With "all",
    // roles set before the failure keep the new default.
    for (const ERole role : roles) {
        // "none" is passed on as an empty id.
        const HRESULT hr = SetDefaultEndpoint(flow, role, id == "none" ? u"" : Utf8ToUtf16(id));
        if (FAILED(hr)) return Failed("SetDefaultEndpoint", hr);
    }
    return 0;
}

// Shared by dump, get and set, since all three start by opening a store. The store is opened
// before the key and value are checked, so an open failure (exit code 2) is reported ahead of a
// bad key (1).
int StoreCommand(const std::string& command, int argc, char** argv) {
    if (argc < 4) return Usage("missing endpoint id or store");
    const auto store = ParseStore(argv[2], argv[3]);
    if (!store) return Usage("store must be a {GUID} class id or \"device\"");
    StoreRef ref;
    // Only set asks for write access; dump and get open the store for reading.
    const DWORD access = command == "set" ? STGM_READWRITE : STGM_READ;
    if (const HRESULT hr = OpenPropertyStore(*store, access, &ref.p); FAILED(hr)) return Failed("OpenPropertyStore", hr);

    if (command == "dump") {
        DWORD count = 0;
        if (const HRESULT hr = ref.p->GetCount(&count); FAILED(hr)) return Failed("GetCount", hr);
        for (DWORD i = 0; i < count; ++i) {
            PROPERTYKEY key{};
            // Ending the loop here still counts as success: the lines printed so far stand and the
            // exit code is 0. A failing GetValue below gives exit code 2 instead.
            if (FAILED(ref.p->GetAt(i, &key))) break;  // the store changed meanwhile
            PROPVARIANT v;
            if (const HRESULT hr = ref.p->GetValue(key, &v); FAILED(hr)) return Failed("GetValue", hr);
            std::printf("%s %s\n", KeyText(key).c_str(), ValueText(v).c_str());
            // Strings, GUIDs and byte arrays hold allocated memory, so each value is cleared
            // before the next one is read.
            PropVariantClear(&v);
        }
        return 0;
    }
    if (argc < 5) return Usage("missing key");
    const auto key = ParseKey(argv[4]);
    if (!key) return Usage("key must be {fmtid},pid");
    if (command == "get") {
        PROPVARIANT v;
        if (const HRESULT hr = ref.p->GetValue(*key, &v); FAILED(hr)) return Failed("GetValue", hr);
        std::printf("%s %s\n", KeyText(*key).c_str(), ValueText(v).c_str());
        PropVariantClear(&v);
        return 0;
    }
    // Only set gets this far. Six arguments, program name included, means a kind without a value,
    // which ParseValue accepts for "empty" alone; the seventh is the value.
    if (argc < 6 || argc > 7) return Usage("set needs a kind and a value");
    PROPVARIANT v;
    if (!ParseValue(argv[5], argc == 7 ? argv[6] : nullptr, &v)) return Usage("bad kind or value");
    const HRESULT hr = ref.p->SetValue(*key, v);
    // Cleared before the result is looked at, so v is freed whether or not SetValue succeeded.
    PropVariantClear(&v);
    return FAILED(hr) ? Failed("SetValue", hr) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("missing command");
    const std::string command = argv[1];
    // Help that was asked for goes to stdout with exit code 0, unlike the same text from Usage.
    if (command == "--help" || command == "-h") {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (command == "list") return argc == 2 ? List() : Usage("list takes no arguments");
    if (command == "add-endpoint") return AddEndpointCommand(argc, argv);
    if (command == "remove-endpoint") return RemoveEndpointCommand(argc, argv);
    if (command == "set-state") return SetStateCommand(argc, argv);
    if (command == "set-default") return SetDefaultCommand(argc, argv);
    if (command == "dump" || command == "get" || command == "set") return StoreCommand(command, argc, argv);
    return Usage("unknown command");
}
