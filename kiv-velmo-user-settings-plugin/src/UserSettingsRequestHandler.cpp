/*
 * Turns a SetState request from the plug-in boundary into a record, runs it through a chain of
 * sub-handlers and converts the outcome back into a reply object. The chain runs from clear dialog
 * presets over clear dialog, custom settings and graphic EQ to auto mode, and ends in a tail
 * behind which ForwardToSuccessor calls the host's successor. That successor is held in a member
 * for the length of one call, while the product configuration is fetched through the chain once
 * and then kept. Requests of another type go straight to the successor. The factory at the end
 * creates the handler and the request and reply objects by interface id.
 */
#include "kiv/user-settings/UserSettingsRequestHandler.h"

#include "kiv/hub-core/RequestAcceptance.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/request-handler/RequestHandlerPluginHost.h"
#include "kiv/tuning-model/MemoryInputStream.h"
#include "kiv/tuning-model/TuningModel.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <new>

namespace Kiv::RequestHandler {

using Kiv::PluginCore::QueryAs;
using Kiv::PluginCore::Ref;

namespace {

// Releases the successor the top handler holds however the call ends.
class HeldSuccessor {
public:
    // The slot is a reference to the owner's member, so constructing this object sets the member
    // and destroying it clears it. A null successor is stored without taking a reference.
    HeldSuccessor(IRequestHandler*& slot, IRequestHandler* successor) noexcept : m_slot(slot)
    {
        if (successor != nullptr) successor->AddRef();
        m_slot = successor;
    }
    ~HeldSuccessor()
    {
        // Clearing the slot leaves no pointer behind between calls, so a later call without a
        // successor is answered with an error instead of reaching a released object.
        if (m_slot != nullptr) m_slot->Release();
        m_slot = nullptr;
    }
    // A copy would share the slot and release the successor as soon as the first of the two went
    // away.
    HeldSuccessor(const HeldSuccessor&) = delete;
    HeldSuccessor& operator=(const HeldSuccessor&) = delete;

private:
    IRequestHandler*& m_slot;
};

// The SetState record of a request blob: a map whose missing keys keep the
// record's defaults; wrong types throw msgpack::type_error.
CorvelRequestSetState ReadSetStateRecord(const msgpack::object& object)
{
    CorvelRequestSetState record;
    const msgpack::object_map& map = ReadStringKeyMap(object);
    for (std::uint32_t i = 0; i < map.size; ++i) {
        const std::string_view key = KeyOf(map.ptr[i]);
        const msgpack::object& value = map.ptr[i].val;
        if (key == "protocolVersion") {
            record.protocolVersion = ReadInteger(value);
        } else if (key == "requestType") {
            // Checked by hand because the text is read straight from the union, which holds a
            // string just for this type.
            if (value.type != msgpack::type::STR) throw msgpack::type_error();
            record.requestType.assign(value.via.str.ptr, value.via.str.size);
        } else if (key == "stateMap") {
            const msgpack::object_map& entries = ReadStringKeyMap(value);
            // A repeated stateMap key replaces the earlier map as a whole, and of equal topics
            // within one map the last wins. Maps and arrays among the values still point into the
            // zone they were unpacked into, so the zone has to outlive the record.
            record.stateMap.clear();
            for (std::uint32_t j = 0; j < entries.size; ++j) {
                record.stateMap.insert_or_assign(std::string(KeyOf(entries.ptr[j])), entries.ptr[j].val);
            }
        }
    }
    return record;
}

// QueryInterface takes the caller's reference and the creating one is dropped afterwards. When the
// query fails, that release is the last one, so a refused id leaves no object behind.
template <class T, class... Args>
std::int32_t NewBoundaryObject(PluginCoreAllocate allocate, PluginCoreFree free, const InterfaceId& id, void** out,
                          Args... args) noexcept
{
    T* object = Kiv::PluginCore::NewObject<T>(allocate, free, args...);
    if (object == nullptr) return Kiv::PluginCore::PluginCoreNoInterface;
    const std::int32_t result = object->QueryInterface(id, out);
    object->Release();
    return result;
}

}  // namespace

// Builds the chain from its end to its head, since each handler takes a pointer to the one behind
// it. Requests then travel the other way, from the preset handler towards the tail.
KivVelmoUserSettingsRequestHandler::KivVelmoUserSettingsRequestHandler(PluginCoreAllocate allocate,
                                                                       PluginCoreFree free)
    : Object(allocate, free), m_factory(allocate, free), m_tail(*this)
{
    m_autoMode = std::make_unique<AutoModeRequestHandler>(&m_tail, nullptr, &Kiv::PluginCore::AppUtils::ReadInstalledApoVersion);
    m_geq = std::make_unique<GeqSettingsRequestHandler>(m_autoMode.get());
    m_custom = std::make_unique<CustomSettingsRequestHandler>(m_geq.get());
    m_clearDialog = std::make_unique<ClearDialogRequestHandler>(m_custom.get());
    m_clearDialogPreset = std::make_unique<ClearDialogPresetRequestHandler>(m_clearDialog.get());
}

KivVelmoUserSettingsRequestHandler::~KivVelmoUserSettingsRequestHandler()
{
    // Taken down from the head, so a handler goes before the one it points to.
    m_clearDialogPreset.reset();
    m_clearDialog.reset();
    m_custom.reset();
    m_geq.reset();
    m_autoMode.reset();
    // Comes last because objects made through a definition have to be gone before the library that
    // holds their code.
    ReleaseSdkDefinitions();
}

IReply* KivVelmoUserSettingsRequestHandler::HandleRequest(IRequest* request, IRequestHandler* successor)
{
    if (request == nullptr) return m_factory.CreateReplyError(0, kCorvelRequestError, "pRequest is a nullptr");
    Ref<IRequestSetState> setState = QueryAs<IRequestSetState>(request, IID_IRequestSetState);
    if (!setState) {
        if (successor == nullptr) {
            // This is an error object although its code is kCorvelNoError, so a caller has to go
            // by the reply's type to see the failure.
            return m_factory.CreateReplyError(request->GetProtocolVersion(), kCorvelNoError, "m_pSuccessor not found");
        }
        return successor->HandleRequest(request, nullptr);
    }
    Ref<IDataBlob> blob(setState->GetStateMap());
    const auto* data = blob ? static_cast<const char*>(static_cast<const IDataBlob*>(blob.Get())->GetData()) : nullptr;
    const std::size_t size = blob ? blob->GetSize() : 0;
    if (data == nullptr || size == 0) {
        return m_factory.CreateReplyError(request->GetProtocolVersion(), kCorvelNoError, "SetStateRequest data is null");
    }

    // Declared ahead of the object, the record and the reply, so it is destroyed after them; their
    // data lives in it.
    msgpack::zone zone(ZoneChunkSize);
    // Within the limits the hub applies to requests on its socket.
    if (!FitsRequestLimits(std::string_view(data, size))) throw msgpack::type_error();
    std::size_t offset = 0;
    bool referenced = false;
    msgpack::object object;
    // A truncated blob or one beyond the unpack limit throws other msgpack exceptions than
    // type_error; the second handler turns those into type_error.
    try {
        object = msgpack::unpack(zone, data, size, offset, referenced, nullptr, nullptr, RequestUnpackLimit(size));
    } catch (const msgpack::type_error&) {
        throw;
    } catch (const std::exception&) {
        // Every malformed blob reaches the host as the one error it answers.
        throw msgpack::type_error();
    }
    const CorvelRequestSetState record = ReadSetStateRecord(object);

    CorvelReply reply;
    {
        // The inner scope releases the successor before the reply is converted, and also when a
        // sub-handler throws.
        HeldSuccessor held(m_pSuccessor, successor);
        // Tried again on each request until one parses. Without a successor the fetch could end in
        // nothing but an error reply, so it is skipped.
        if (m_pSuccessor != nullptr && !m_productConfiguration) {
            m_productConfiguration = FetchProductConfiguration(zone);
            if (m_productConfiguration) {
                m_custom->SetProductConfiguration(*m_productConfiguration);
                m_geq->SetProductConfiguration(*m_productConfiguration);
                m_autoMode->SetProductConfiguration(*m_productConfiguration);
            }
        }
        reply = m_clearDialogPreset->HandleRequest(record, zone);
    }
    return CreateReplyInterfaceFromCorvelReply(m_factory, reply);
}

void KivVelmoUserSettingsRequestHandler::GetProductId(GUID* ids, std::int32_t* count)
{
    // The count comes in as the room in ids and goes out as the number written; with no room both
    // stay as they were.
    if (ids == nullptr || count == nullptr || *count <= 0) return;
    static_assert(sizeof(GUID) == sizeof(KivUuid));
    std::memcpy(&ids[0], &ProductUuid, sizeof(GUID));
    *count = 1;
}

// Turns the record back into a request object, calls the host's successor and converts its reply
// with the caller's zone. A missing successor, request object or reply becomes an error reply
// carrying the request's version.
CorvelReply KivVelmoUserSettingsRequestHandler::ForwardToSuccessor(const CorvelRequest& request, msgpack::zone& zone)
{
    if (m_pSuccessor == nullptr) {
        return CorvelReplyError(request.protocolVersion, kCorvelNoError, "m_pSuccessor not found");
    }
    Ref<IRequest> object(CreateRequestInterfaceFromCorvelRequest(m_factory, request));
    if (!object) return CorvelReplyError(request.protocolVersion, kCorvelNoError, "pRequest was a nullptr");
    Ref<IReply> reply(m_pSuccessor->HandleRequest(object.Get(), nullptr));
    if (!reply) return CorvelReplyError(request.protocolVersion, kCorvelNoError, "pReply was a nullptr");
    return CreateCorvelReplyFromReplyInterface(request.protocolVersion, reply.Get(), zone);
}

// An error reply, a state that is no map and a document that does not parse all end as null, so
// the current request goes on without a configuration.
std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration>
KivVelmoUserSettingsRequestHandler::FetchProductConfiguration(msgpack::zone& zone)
{
    namespace ptm = Kiv::Audio::ProductTuningModel;
    try {
        CorvelRequestGetState request;
        request.topicPrefix = GetTopicVersionPrefix(0) + "/product/";
        // Through the handlers behind the clear dialog ones, which pass it on.
        const CorvelReply reply = m_custom->HandleRequest(request, zone);
        const auto* state = std::get_if<CorvelReplyGetState>(&reply);
        if (state == nullptr || state->stateMap.type != msgpack::type::MAP) return nullptr;
        // The entry is matched by its whole topic: the prefix v0/product/ gives
        // v0/product/stateMap/, the product id as text and a closing slash.
        const std::string key = request.topicPrefix + "stateMap/" + UuidToText(ProductUuid) + "/";
        std::unique_ptr<ptm::ProductConfiguration> result;
        const msgpack::object_map& map = state->stateMap.via.map;
        for (std::uint32_t i = 0; i < map.size; ++i) {
            const msgpack::object& entryKey = map.ptr[i].key;
            const msgpack::object& value = map.ptr[i].val;
            if (entryKey.type != msgpack::type::STR || value.type != msgpack::type::MAP ||
                std::string_view(entryKey.via.str.ptr, entryKey.via.str.size) != key) {
                continue;
            }
            const msgpack::object_map& fields = ReadStringKeyMap(value);
            // The walk does not stop at a match, so the last of several xmlConfiguration fields
            // decides.
            for (std::uint32_t j = 0; j < fields.size; ++j) {
                if (KeyOf(fields.ptr[j]) != "xmlConfiguration") continue;
                const msgpack::object& text = fields.ptr[j].val;
                if (text.type != msgpack::type::STR) throw msgpack::type_error();
                Kiv::Audio::MemoryInputStream stream(text.via.str.ptr, text.via.str.size);
                // Skips schema validation, so no schema file is needed; text that is not
                // well-formed XML still throws and ends as null.
                result = ptm::ParseProductConfiguration(stream, xml_schema::flags::dont_validate);
            }
        }
        return result;
    } catch (...) {
        return nullptr;
    }
}

std::int32_t KivVelmoUserSettingsRequestHandlerFactory::CreateInstance(IBase* outer, const InterfaceId& id, void** out)
{
    using namespace Kiv::PluginCore;
    if (outer != nullptr) return PluginCoreNoAggregation;
    if (out == nullptr) return PluginCoreInvalidArgument;
    *out = nullptr;
    const PluginCoreAllocate allocate = AllocateCallback();
    const PluginCoreFree free = FreeCallback();
    if (IsSameId(id, IID_IRequestHandler)) {
        void* block = allocate(sizeof(KivVelmoUserSettingsRequestHandler), ObjectAlignment);
        if (block == nullptr) return PluginCoreNoInterface;
        KivVelmoUserSettingsRequestHandler* handler = nullptr;
        // The handler is built in place because its constructor allocates the sub-handlers and may
        // throw. In that case no object exists, so the raw block is given back without a
        // destructor call.
        try {
            handler = ::new (block) KivVelmoUserSettingsRequestHandler(allocate, free);
        } catch (const std::exception& e) {
            spdlog::error("The user settings request handler could not be created: {}", e.what());
            free(block);
            return PluginCoreNoInterface;
        }
        const std::int32_t result = handler->QueryInterface(id, out);
        handler->Release();
        return result;
    }
    if (IsSameId(id, IID_IRequestGetState)) return NewBoundaryObject<RequestGetState>(allocate, free, id, out, 1, "");
    if (IsSameId(id, IID_IRequestSetState)) return NewBoundaryObject<RequestSetState>(allocate, free, id, out, 1);
    if (IsSameId(id, IID_IRequestPubState)) return NewBoundaryObject<RequestPubState>(allocate, free, id, out, 1, 0, 1, 0);
    if (IsSameId(id, IID_IReplyGetState)) return NewBoundaryObject<ReplyGetState>(allocate, free, id, out, 1);
    // Other ids go to the shared factory; the boundary tests expect a data blob from it and a
    // refusal for IID_IReplyError.
    return PluginCoreObjectFactory{allocate, free}.CreateInstance(id, out);
}

}  // namespace Kiv::RequestHandler
