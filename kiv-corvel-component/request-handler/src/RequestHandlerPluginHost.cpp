/*
 * Carries a hub request into the product's plug-in and the plug-in's reply back, and lets the
 * plug-in call the rest of the hub's chain in between. The chain face packs the request record
 * into a boundary object, marks the call active on the current thread and calls the plug-in. If
 * the plug-in calls its successor, the hub face unpacks the object into that call's zone, runs the
 * rest of the chain and wraps the reply. The registry keeps the handlers loaded from the folder
 * and picks the first that lists the product; its handlers must be released before their libraries
 * are unloaded.
 */
#include "kiv/request-handler/RequestHandlerPluginHost.h"

#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/hub-core/RequestAcceptance.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/InterfaceIds.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace Kiv::RequestHandler;
using Kiv::PluginCore::QueryAs;
using Kiv::PluginCore::Ref;

namespace {

// Both the capacity offered to a plug-in and the upper bound on how many ids are read back.
constexpr std::int32_t kMaximumProductIds = 10;

// The hub's call into a plug-in that runs on this thread: the instance and the
// zone of its request. The hub face serves only that instance, on this thread.
struct ActiveCall {
    // Null while no call is active, which never equals the `this` that the hub face compares it
    // with.
    const void* instance = nullptr;
    // Borrowed from the hub's caller and usable only until the enclosing ActiveCallScope ends.
    msgpack::zone* zone = nullptr;
};
thread_local ActiveCall t_activeCall;

// Makes a call active on this thread for its scope, and restores the one it
// was made inside of (a chain that enters the plug-in again).
class ActiveCallScope {
public:
    // The initialiser saves the previous call before the body overwrites it. If instance A's call
    // leads into instance B, B is active until its scope ends, and then A and its zone are active
    // again.
    ActiveCallScope(const void* instance, msgpack::zone& zone) noexcept : m_outer(t_activeCall)
    {
        t_activeCall = ActiveCall{instance, &zone};
    }
    ~ActiveCallScope() { t_activeCall = m_outer; }
    // A copy would restore the saved call a second time, at the wrong moment.
    ActiveCallScope(const ActiveCallScope&) = delete;
    ActiveCallScope& operator=(const ActiveCallScope&) = delete;

private:
    ActiveCall m_outer;
};

// Unpacks a blob's bytes into the zone, copying strings and bins, within the
// request limits; throws msgpack::type_error when it is no one msgpack object.
msgpack::object UnpackBlob(IDataBlob* blob, msgpack::zone& zone)
{
    const auto* data = static_cast<const char*>(static_cast<const IDataBlob*>(blob)->GetData());
    const std::size_t size = blob->GetSize();
    // The limits are applied to the raw bytes before any unpacking, and an absent or empty blob is
    // treated like malformed data.
    if (data == nullptr || size == 0 || !FitsRequestLimits(std::string_view(data, size))) {
        throw msgpack::type_error();
    }
    std::size_t offset = 0;
    bool referenced = false;
    try {
        // Without a reference function msgpack copies strings and bins into the zone. The result
        // must outlive the blob, which the callers release while the records still use the object.
        return msgpack::unpack(zone, data, size, offset, referenced, nullptr, nullptr, RequestUnpackLimit(size));
    } catch (const msgpack::type_error&) {
        // Passed on as it is. Other standard exceptions, such as msgpack's parse and size errors,
        // become type_error below, so callers have one type to expect for bad bytes.
        throw;
    } catch (const std::exception&) {
        throw msgpack::type_error();
    }
}

const msgpack::object_map& ExpectMap(const msgpack::object& object)
{
    // `via` is a union, so its map member may be read only after the type has been checked.
    if (object.type != msgpack::type::MAP) throw msgpack::type_error();
    return object.via.map;
}

std::string_view KeyText(const msgpack::object& key)
{
    if (key.type != msgpack::type::STR) throw msgpack::type_error();
    // The view is not null-terminated and points at the object's own bytes, so it lasts only as
    // long as the zone behind them.
    return std::string_view(key.via.str.ptr, key.via.str.size);
}

std::string_view Text(const msgpack::object& value)
{
    if (value.type != msgpack::type::STR) throw msgpack::type_error();
    return std::string_view(value.via.str.ptr, value.via.str.size);
}

// `field(key, value)` for each entry of the map `object`, in order; keys must be str.
template <typename Field>
void ForEachEntry(const msgpack::object& object, Field&& field)
{
    const msgpack::object_map& entries = ExpectMap(object);
    // Keys are checked one by one as they are reached; when the third key is not a string, `field`
    // has already run for the first two.
    for (std::uint32_t i = 0; i < entries.size; ++i) field(KeyText(entries.ptr[i].key), entries.ptr[i].val);
}

StateMap ReadStateMap(const msgpack::object& value)
{
    StateMap map;
    ForEachEntry(value, [&](std::string_view key, const msgpack::object& entry) {
        // A repeated key keeps its last value. The key is copied, but the stored object still
        // points into the zone for strings, arrays and maps.
        map.insert_or_assign(std::string(key), entry);
    });
    return map;
}

// Reads the keys it knows over the record's defaults; other keys are ignored.
void ReadRequestFields(const msgpack::object& object, CorvelRequest& header, StateMap& stateMap)
{
    ForEachEntry(object, [&](std::string_view key, const msgpack::object& value) {
        if (key == "protocolVersion") {
            // The conversion throws type_error for a value that is not an integer or does not fit
            // in 32 bits.
            header.protocolVersion = value.as<std::int32_t>();
        } else if (key == "requestType") {
            header.requestType = std::string(Text(value));
        } else if (key == "stateMap") {
            stateMap = ReadStateMap(value);
        }
    });
}

// A request of a state map read from its blob; none without a blob.
template <class Record>
std::unique_ptr<Record> StateMapRequest(IDataBlob* blob, msgpack::zone& zone)
{
    if (blob == nullptr) return nullptr;
    auto record = std::make_unique<Record>();
    // The record is passed both as its common part and through its own stateMap, so one reader
    // serves PubState and SetState.
    ReadRequestFields(UnpackBlob(blob, zone), *record, record->stateMap);
    return record;
}

template <class Record>
void PackToBuffer(const Record& record, msgpack::sbuffer& buffer)
{
    PackRequest(record, buffer);
}

void PackGetStateReply(const CorvelReplyGetState& reply, msgpack::sbuffer& buffer)
{
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    // The count must match the key and value pairs packed below; a fourth field needs a 4 here, or
    // readers would stop after three.
    packer.pack_map(3);
    packer.pack("protocolVersion");
    packer.pack_int32(reply.protocolVersion);
    packer.pack("replyType");
    // replyType is a fixed-size array, and strnlen keeps the read inside it even when the text
    // fills it without a terminator.
    const std::size_t length = strnlen(reply.replyType, sizeof reply.replyType);
    packer.pack_str(static_cast<std::uint32_t>(length));
    packer.pack_str_body(reply.replyType, static_cast<std::uint32_t>(length));
    packer.pack("stateMap");
    // A reply without a map is sent as an empty one, because the reading side demands a map under
    // this key and throws on nil.
    if (reply.stateMap.type == msgpack::type::NIL) {
        packer.pack_map(0);
    } else {
        packer.pack(reply.stateMap);
    }
}

std::string TextOf(IString* text)
{
    // Adopts the caller's reference and drops it on return, after the text has been copied; null
    // gives an empty string.
    Ref<IString> held(text);
    return held ? std::string(held->GetText()) : std::string();
}

}  // namespace

void CheckPluginFolderIsTrusted(const fs::path& folder)
{
    std::string problem;
    if (Kiv::PluginCore::AppUtils::IsPluginFolderTrusted(folder, problem)) return;
    spdlog::error("Plug-in folder {} refused: {}", folder.string(), problem);
    throw std::runtime_error("Plug-in folder " + folder.string() + " refused: " + problem);
}

IRequest* CreateRequestInterfaceFromCorvelRequest(const RequestHandlerObjectFactory& factory,
                                                  const CorvelRequest& request)
{
    // The type string picks the branch and the cast confirms the record's class. A mismatch gives
    // null, which makes the chain face skip the plug-in.
    if (request.requestType == "GetState") {
        const auto* getState = dynamic_cast<const CorvelRequestGetState*>(&request);
        if (getState == nullptr) return nullptr;
        return factory.CreateRequestGetState(request.protocolVersion, getState->topicPrefix.c_str());
    }
    if (request.requestType == "PubState") {
        const auto* pubState = dynamic_cast<const CorvelRequestPubState*>(&request);
        if (pubState == nullptr) return nullptr;
        msgpack::sbuffer buffer;
        PackToBuffer(*pubState, buffer);
        // The version range and flags travel beside the blob, since the reading side takes only
        // the protocol version, request type and state map from the packed bytes.
        return factory.CreateRequestPubState(request.protocolVersion, pubState->minimumProtocolVersion,
                                             pubState->maximumProtocolVersion,
                                             static_cast<std::int32_t>(pubState->rawFlags), buffer.data(),
                                             buffer.size());
    }
    if (request.requestType == "SetState") {
        const auto* setState = dynamic_cast<const CorvelRequestSetState*>(&request);
        if (setState == nullptr) return nullptr;
        msgpack::sbuffer buffer;
        PackToBuffer(*setState, buffer);
        return factory.CreateRequestSetState(request.protocolVersion, buffer.data(), buffer.size());
    }
    return nullptr;
}

std::unique_ptr<CorvelRequest> CreateCorvelRequestFromRequestInterface(IRequest* request, msgpack::zone& zone)
{
    if (request == nullptr) return nullptr;
    // The kind is found by querying for interfaces, since IRequest has no type field. An object
    // that answers but lacks its prefix or blob falls through to the next query and finally to
    // null.
    if (Ref<IRequestGetState> getState = QueryAs<IRequestGetState>(request, IID_IRequestGetState)) {
        Ref<IString> prefix(getState->GetTopicPrefix());
        if (prefix) {
            auto record = std::make_unique<CorvelRequestGetState>();
            record->topicPrefix = prefix->GetText();
            return record;
        }
    }
    if (Ref<IRequestPubState> pubState = QueryAs<IRequestPubState>(request, IID_IRequestPubState)) {
        Ref<IDataBlob> blob(pubState->GetStateMap());
        if (auto record = StateMapRequest<CorvelRequestPubState>(blob.Get(), zone)) {
            record->minimumProtocolVersion = pubState->GetMinimumProtocolVersion();
            record->maximumProtocolVersion = pubState->GetMaximumProtocolVersion();
            // Undoes the cast made when the request was wrapped: flags 0x80000000 cross as
            // -2147483648 and come back with the same bits.
            record->rawFlags = static_cast<std::uint32_t>(pubState->GetRawFlags());
            return record;
        }
    }
    if (Ref<IRequestSetState> setState = QueryAs<IRequestSetState>(request, IID_IRequestSetState)) {
        Ref<IDataBlob> blob(setState->GetStateMap());
        if (auto record = StateMapRequest<CorvelRequestSetState>(blob.Get(), zone)) return record;
    }
    return nullptr;
}

IReply* CreateReplyInterfaceFromCorvelReply(const RequestHandlerObjectFactory& factory, const CorvelReply& reply)
{
    if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
        // The bounded copy adds the terminator that c_str() needs, even if the message fills its
        // whole array.
        const std::string message(error->message, strnlen(error->message, sizeof error->message));
        return factory.CreateReplyError(error->protocolVersion, error->errorCode, message.c_str());
    }
    if (const auto* getState = std::get_if<CorvelReplyGetState>(&reply)) {
        msgpack::sbuffer buffer;
        PackGetStateReply(*getState, buffer);
        return factory.CreateReplyGetState(getState->protocolVersion, buffer.data(), buffer.size());
    }
    // The remaining alternative is taken without a test; std::get throws std::bad_variant_access
    // if it is not the one held.
    return factory.CreateReplySuccess(std::get<CorvelReplySuccess>(reply).protocolVersion);
}

CorvelReply CreateCorvelReplyFromReplyInterface(std::int32_t protocolVersion, IReply* reply, msgpack::zone& zone)
{
    // `protocolVersion` is the request's and is used only for the errors made here; a reply from
    // the plug-in brings its own version.
    if (reply == nullptr) return CorvelReplyError(protocolVersion, kCorvelRequestError, "No reply was provided");
    if (Ref<IReplyError> error = QueryAs<IReplyError>(reply, IID_IReplyError)) {
        return CorvelReplyError(error->GetProtocolVersion(), error->GetErrorCode(), TextOf(error->GetMessage()));
    }
    if (Ref<IReplyGetState> getState = QueryAs<IReplyGetState>(reply, IID_IReplyGetState)) {
        Ref<IDataBlob> blob(getState->GetStateMap());
        if (!blob) {
            return CorvelReplyError(protocolVersion, kCorvelRequestError, "Invalid reply. State map was not provided.");
        }
        CorvelReplyGetState record;
        const msgpack::object object = UnpackBlob(blob.Get(), zone);
        ForEachEntry(object, [&](std::string_view key, const msgpack::object& value) {
            // For this kind the version comes from the packed map, not from the object's
            // GetProtocolVersion(); without the key the record's default stays.
            if (key == "protocolVersion") {
                record.protocolVersion = value.as<std::int32_t>();
            } else if (key == "replyType") {
                CopyReplyText(record.replyType, sizeof record.replyType, Text(value));
            } else if (key == "stateMap") {
                // Called only for its throw: a state map of another type is refused before it is
                // stored.
                ExpectMap(value);
                // Copies just the outer object, whose contents lie in the zone. The reply may
                // outlive the blob but not the zone.
                record.stateMap = value;
            }
        });
        return record;
    }
    if (Ref<IReplySuccess> success = QueryAs<IReplySuccess>(reply, IID_IReplySuccess)) {
        CorvelReplySuccess record;
        record.protocolVersion = success->GetProtocolVersion();
        return record;
    }
    return CorvelReplyError(protocolVersion, kCorvelRequestError, "No reply was provided");
}

namespace Kiv::RequestHandler::AppUtils {

PluginRegistry::~PluginRegistry()
{
    // Release runs code inside the plug-in libraries, so it has to come before the reset that
    // unloads them.
    ReleaseHandlers();
    m_pRegistry.reset();
}

void PluginRegistry::ReleaseHandlers() noexcept
{
    for (IRequestHandler* handler : m_handlers) handler->Release();
    m_handlers.clear();
}

void PluginRegistry::Initialise(const std::u16string& folder, bool recursive, PluginCoreAllocate allocate,
                                PluginCoreFree free)
{
    try {
        // On a second call the old handlers must go first, because assigning the new registry
        // below destroys the old one and unloads its libraries.
        ReleaseHandlers();
        m_pRegistry = Kiv::PluginCore::AppUtils::CreatePluginRegistry();
        if (!m_pRegistry) throw std::runtime_error("Failed to create plugin registry");
        m_pRegistry->LoadPlugins(folder, {IID_IRequestHandler}, true, recursive, allocate, free);
        for (Kiv::PluginCore::IBase* instance : m_pRegistry->GetInstances(IID_IRequestHandler)) {
            void* handler = nullptr;
            // The reference added by the query is the one kept in m_handlers; the one that came
            // with the instance is released below either way.
            if (instance->QueryInterface(IID_IRequestHandler, &handler) == Kiv::PluginCore::PluginCoreSuccess) {
                m_handlers.push_back(static_cast<IRequestHandler*>(handler));
            }
            instance->Release();
        }
    } catch (const std::exception& e) {
        // Narrows every standard exception to the one type promised to callers, keeping only its
        // text. Handlers stored before the failure stay in m_handlers until the destructor or the
        // next call releases them.
        throw std::runtime_error(e.what());
    }
}

IRequestHandler* PluginRegistry::FindProductRequestHandler(const KivUuid& productUuid)
{
    for (IRequestHandler* handler : m_handlers) {
        Ref<IProductRequestHandler> product = QueryAs<IProductRequestHandler>(handler, IID_IProductRequestHandler);
        // A handler that does not list products can never be chosen, though it still counts in
        // GetHandlerCount().
        if (!product) continue;
        GUID ids[kMaximumProductIds] = {};
        std::int32_t count = kMaximumProductIds;
        product->GetProductId(ids, &count);
        // The count comes from the plug-in and is not relied on: 12 is cut to 10, and -1 turns
        // into 4294967295 and is cut to 10 as well, so the loop stays inside the array.
        const auto listed = std::min<std::uint32_t>(static_cast<std::uint32_t>(count), kMaximumProductIds);
        for (std::uint32_t i = 0; i < listed; ++i) {
            // Compares raw bytes, so both id types must have the same size and byte order in
            // memory.
            if (std::memcmp(&ids[i], &productUuid, sizeof(GUID)) == 0) {
                // The caller's reference is separate from the registry's, and the caller must
                // release it before the registry is destroyed.
                handler->AddRef();
                return handler;
            }
        }
    }
    return nullptr;
}

}  // namespace Kiv::RequestHandler::AppUtils

std::unique_ptr<IKivRequestHandlerPluginInstance> KivRequestHandlerPluginFactory::Create(const std::string& folder,
                                                                                        const KivUuid& productUuid,
                                                                                        RequestHandler* successor)
{
    const fs::path path(Kiv::Platform::Utf8ToUtf16(folder));
    // Tested ahead of the constructor's folder check so that a missing folder gets its own
    // message.
    if (!fs::exists(path)) {
        spdlog::error("User Settings Plugin folder not found at path {} !!!", folder);
        throw std::runtime_error("User Settings Plugin folder not found at path: " + folder);
    }
    return std::make_unique<KivRequestHandlerPluginInstanceWindows>(folder, productUuid, successor);
}

KivRequestHandlerPluginInstanceWindows::KivRequestHandlerPluginInstanceWindows(const std::string& folder,
                                                                               const KivUuid& productUuid,
                                                                               RequestHandler* successor)
    : RequestHandler(successor),
      PluginCoreCommon(Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree),
      m_factory(Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree)
{
    const std::u16string wideFolder = Kiv::Platform::Utf8ToUtf16(folder);
    // Must precede Initialise: loading a library already runs its initialisation code, so a check
    // afterwards would come too late.
    CheckPluginFolderIsTrusted(fs::path(wideFolder));
    m_pRegistry = std::make_unique<Kiv::RequestHandler::AppUtils::PluginRegistry>();
    m_pRegistry->Initialise(wideFolder, true, Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree);
    spdlog::info("KivRequestHandlerPluginInstanceWindows::KivRequestHandlerPluginInstanceWindows() :: found {} User "
                 "Settings Plugin(s) in {}",
                 m_pRegistry->GetHandlerCount(), folder);
    // Null when no handler lists the product. The instance still exists then, but
    // GetRequestHandler() returns null to keep it out of the chain.
    m_pPluginHandler = m_pRegistry->FindProductRequestHandler(productUuid);
}

KivRequestHandlerPluginInstanceWindows::~KivRequestHandlerPluginInstanceWindows()
{
    // This reference is in addition to the registry's own, and both must be gone before the
    // libraries are unloaded.
    if (m_pPluginHandler != nullptr) m_pPluginHandler->Release();
    m_pPluginHandler = nullptr;
    m_pRegistry.reset();
}

CorvelReply KivRequestHandlerPluginInstanceWindows::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    if (m_pPluginHandler == nullptr) return RequestHandler::HandleRequest(request, zone);
    // Taken by query because the class has two HandleRequest faces and the plug-in needs the
    // boundary one. Its reference only counts, so dropping it does not delete this instance.
    Ref<Kiv::RequestHandler::IRequestHandler> hubFace =
        QueryAs<Kiv::RequestHandler::IRequestHandler>(this, IID_IRequestHandler);
    Ref<IRequest> requestObject(CreateRequestInterfaceFromCorvelRequest(m_factory, request));
    // A request that has no boundary form, or whose object could not be allocated, bypasses the
    // plug-in and continues down the chain as it was.
    if (!requestObject) return RequestHandler::HandleRequest(request, zone);
    // Declared outside the inner block so that the reply is converted after the call has stopped
    // being active.
    Ref<IReply> reply;
    {
        // Cleared however the plug-in's call ends.
        ActiveCallScope active(this, zone);
        // Reset takes over the reference that comes with the reply; a null reply is turned into an
        // error reply below.
        reply.Reset(m_pPluginHandler->HandleRequest(requestObject.Get(), hubFace.Get()));
    }
    return CreateCorvelReplyFromReplyInterface(request.protocolVersion, reply.Get(), zone);
}

IReply* KivRequestHandlerPluginInstanceWindows::HandleRequest(IRequest* request,
                                                              Kiv::RequestHandler::IRequestHandler*)
{
    if (request == nullptr) {
        // Version 0 stands in because there is no request to take a version from.
        return CreateReplyInterfaceFromCorvelReply(
            m_factory, CorvelReplyError(0, kCorvelRequestError, "HandleRequest(): pRequest is null"));
    }
    // Only inside the hub's own call of this instance, on the thread that made
    // it: that thread holds what serialises the chain.
    msgpack::zone* const zone = t_activeCall.instance == this ? t_activeCall.zone : nullptr;
    if (zone == nullptr) {
        return CreateReplyInterfaceFromCorvelReply(
            m_factory,
            CorvelReplyError(request->GetProtocolVersion(), kCorvelRequestError, "m_pZone was not previously set"));
    }
    std::unique_ptr<CorvelRequest> record = CreateCorvelRequestFromRequestInterface(request, *zone);
    // Covers objects that answer none of the three request interfaces and those whose prefix or
    // blob is null.
    if (!record) {
        return CreateReplyInterfaceFromCorvelReply(
            m_factory, CorvelReplyError(0, kCorvelRequestError,
                                        "CreateCorvelRequestFromRequestInterface() could not find interface type"));
    }
    // The qualified call runs the base class's handler, which goes on to the rest of the chain.
    // This class's own chain face would send the request into the plug-in again.
    return CreateReplyInterfaceFromCorvelReply(m_factory, RequestHandler::HandleRequest(*record, *zone));
}

std::int32_t KivRequestHandlerPluginInstanceWindows::QueryInterface(const Kiv::PluginCore::InterfaceId& iid,
                                                                    void** out)
{
    if (out == nullptr) return Kiv::PluginCore::PluginCoreInvalidArgument;
    // Other ids, IID_IProductRequestHandler among them, are refused and leave *out untouched. Both
    // accepted ids get the same IRequestHandler pointer; the cast picks that base explicitly,
    // since a void* keeps no type by which to adjust it later.
    if (!Kiv::PluginCore::IsSameId(iid, Kiv::PluginCore::IID_IBase) && !Kiv::PluginCore::IsSameId(iid, IID_IRequestHandler)) {
        return Kiv::PluginCore::PluginCoreNoInterface;
    }
    *out = static_cast<Kiv::RequestHandler::IRequestHandler*>(this);
    IncrementReference();
    return Kiv::PluginCore::PluginCoreSuccess;
}
