/*
 * Turns each procedure of the hub into a blocking call: parameters are written in wire order, sent
 * through the one binding, and the result is read from the reply's bytes. Open stores the context
 * id the server hands out, the later calls send it first, and Close stores the id that comes back.
 * That id is the state the calls share, and it is atomic so one thread can close while another
 * listens. The mode and control tables are local and need no connection, which lets a caller check
 * names before calling the hub.
 */
#include "kiv/rpc-client/KivRpcClient.h"

#include <algorithm>
#include <cctype>

namespace Kiv::RpcClient {

using Kiv::Platform::Rpc::WireReader;
using Kiv::Platform::Rpc::WireWriter;

namespace {

// The numbers are the wire values and have gaps: 4 and 5 have no name. Names must be lower case
// here, because the lookup folds only the caller's text.
constexpr std::pair<const char*, std::int16_t> kModes[] = {{"music", 0}, {"movie", 1},  {"voice", 2},    {"gaming", 3},
                                                           {"custom", 6}, {"off", 7}, {"automatic", 8}};

// The reader gets a pointer into the vector, so callers keep the reply in a local until the value
// is read.
WireReader ReaderOf(const std::vector<std::uint8_t>& bytes) { return WireReader(bytes.data(), bytes.size()); }

}  // namespace

std::int16_t OperatingModeFromName(std::string_view name)
{
    for (const auto& [text, value] : kModes) {
        // Sizes are compared first because std::equal takes its length from name alone and would
        // run past a shorter table entry. "MUSIC" gives 0, while "mus" gives -1.
        if (name.size() == std::string_view(text).size() &&
            std::equal(name.begin(), name.end(), text, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return value;
    }
    return -1;
}

const char* OperatingModeName(std::int16_t rpcMode)
{
    for (const auto& [text, value] : kModes) {
        if (value == rpcMode) return text;
    }
    // The command line tool compares with this exact word to reject numbers without a mode, such
    // as 4.
    return "unknown";
}

std::string OperatingModeNames()
{
    std::string names;
    for (const auto& [text, value] : kModes)
        names += (names.empty() ? "" : ", ") + std::string(text) + " (" + std::to_string(value) + ")";
    return names;
}

// Built once on first use and kept until the program ends, so references to the table stay valid.
const std::vector<ControlRange>& Controls()
{
    // The graphic EQ's gains as the user settings plug-in clamps them, the
    // clear dialog level as the clear dialogue effect's level parameter takes it.
    static const std::vector<ControlRange> controls = [] {
        std::vector<ControlRange> table{{"GEQ Enable", 0, 1, ""}};
        for (int band = 0; band < 10; ++band) table.push_back({"GEQ Band" + std::to_string(band) + " Gain", -10, 10, "dB"});
        table.push_back({"ClearDialog Level", -24, 24, ""});
        table.push_back({"ClearDialog Enable", 0, 1, ""});
        return table;
    }();
    return controls;
}

// Returns a copy, and letter case counts: "geq enable" finds nothing here but is found by
// ControlLike.
std::optional<ControlRange> FindControl(std::string_view name)
{
    for (const ControlRange& control : Controls()) {
        if (control.name == name) return control;
    }
    return std::nullopt;
}

// Both sides are folded the same way: "geq band3gain" and "GEQ Band3 Gain" both become
// "geqband3gain". An exact name matches too, so try FindControl first when the difference matters.
std::optional<ControlRange> ControlLike(std::string_view name)
{
    const auto folded = [](std::string_view text) {
        std::string letters;
        for (const char c : text) {
            if (!std::isspace(static_cast<unsigned char>(c))) letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return letters;
    };
    const std::string wanted = folded(name);
    for (const ControlRange& control : Controls()) {
        if (folded(control.name) == wanted) return control;
    }
    return std::nullopt;
}

std::string ControlNames()
{
    // The bands as one range of names.
    std::string names, firstBand, lastBand;
    // Bands are held back until the next other control, then written as one range. This relies on
    // the bands being one unbroken run with another control before it, which supplies the text the
    // leading comma follows.
    for (const ControlRange& control : Controls()) {
        if (control.name.starts_with("GEQ Band")) {
            if (firstBand.empty()) firstBand = control.name;
            lastBand = control.name;
            continue;
        }
        if (!lastBand.empty()) {
            names += ", " + firstBand + " .. " + lastBand;
            lastBand.clear();
        }
        names += (names.empty() ? "" : ", ") + control.name;
    }
    // Writes the range when the table ends with a band.
    if (!lastBand.empty()) names += ", " + firstBand + " .. " + lastBand;
    return names;
}

KivRpcClient::KivRpcClient(std::u16string_view endpoint) : m_binding(endpoint) {}

KivRpcClient::~KivRpcClient()
{
    // An exception leaving a destructor would end the program, so a close that fails, for instance
    // because the hub is gone, is dropped.
    try {
        if (m_context != 0) Close();
    } catch (const std::exception&) {
    }
}

// Overwrites the id held, so close an open context before opening another. If the call throws, the
// id stays as it was.
void KivRpcClient::Open()
{
    const std::vector<std::uint8_t> reply = m_binding.Call(Kiv::Rpc::kRemoteOpen, {});
    m_context = ReaderOf(reply).ContextId();
}

void KivRpcClient::Open(std::u16string_view deviceId)
{
    WireWriter parameters;
    parameters.WideString(deviceId);
    const std::vector<std::uint8_t> reply = m_binding.Call(Kiv::Rpc::kRemoteEpOpen, parameters);
    m_context = ReaderOf(reply).ContextId();
}

void KivRpcClient::Close()
{
    const std::vector<std::uint8_t> reply = CallWithContext(Kiv::Rpc::kRemoteClose);
    // Taken from the reply rather than set to 0 here. When the call throws, the old id remains and
    // the destructor tries once more.
    m_context = ReaderOf(reply).ContextId();
}

// The context goes in front of the procedure's own parameters; with the default rest it is the
// only one.
std::vector<std::uint8_t> KivRpcClient::CallWithContext(std::uint16_t procedure, const WireWriter& rest)
{
    WireWriter parameters;
    parameters.ContextId(m_context);
    parameters.Append(rest);
    return m_binding.Call(procedure, parameters);
}

std::int16_t KivRpcClient::GetOperatingMode()
{
    const std::vector<std::uint8_t> reply = CallWithContext(Kiv::Rpc::kGetOperatingMode);
    return ReaderOf(reply).Enum16();
}

void KivRpcClient::SetOperatingMode(std::int16_t rpcMode)
{
    WireWriter parameters;
    parameters.Enum16(rpcMode);
    CallWithContext(Kiv::Rpc::kSetOperatingMode, parameters);
}

// A missing value arrives as kNoControlValue, not as an exception, so callers must test for it.
std::int32_t KivRpcClient::GetControlValue(std::u16string_view controlName)
{
    WireWriter parameters;
    parameters.WideString(controlName);
    const std::vector<std::uint8_t> reply = CallWithContext(Kiv::Rpc::kGetControlValue, parameters);
    return ReaderOf(reply).Long();
}

// Name before value is the wire order. The reply is ignored, so read the control back to learn
// what was stored.
void KivRpcClient::SetControlValue(std::u16string_view controlName, std::int32_t value)
{
    WireWriter parameters;
    parameters.WideString(controlName);
    parameters.Long(value);
    CallWithContext(Kiv::Rpc::kSetControlValue, parameters);
}

void KivRpcClient::ResetToFactoryDefaults() { CallWithContext(Kiv::Rpc::kResetToFactoryDefaults); }

// Uses the binding directly because CallWithContext has no way to pass a callback handler. The id
// is read once, before the call blocks.
void KivRpcClient::ListenForDeviceEvents(const std::function<void(std::int16_t rpcMode)>& onModeChanged)
{
    WireWriter parameters;
    parameters.ContextId(m_context);
    m_binding.Call(Kiv::Rpc::kListenForDeviceEvents, parameters,
                   [onModeChanged](std::uint16_t procedure, WireReader& callback) {
                       // Callbacks with another procedure number are ignored, their parameters
                       // left unread.
                       if (procedure == Kiv::Rpc::kNotifyApoModeChanged) onModeChanged(callback.Enum16());
                   });
}

}  // namespace Kiv::RpcClient
