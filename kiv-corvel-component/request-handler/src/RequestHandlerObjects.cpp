/*
 * Builds the request and reply objects and hands them out as interfaces with a single reference. A
 * factory method creates the concrete object, whose constructor makes its string or blob with the
 * same pair of callbacks. Objects with a state map then pass through WithStateMap, which fills the
 * blob, and all of them end in Handout, which swaps the creation reference for one on the
 * requested interface. A failure on that path releases the object and gives null, so callers have
 * nothing to clean up.
 */
#include "kiv/request-handler/RequestHandlerObjects.h"

#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/String.h"

namespace Kiv::RequestHandler {

using Kiv::PluginCore::DataBlob;
using Kiv::PluginCore::IsOneOf;
using Kiv::PluginCore::NewObject;
using Kiv::PluginCore::Ref;
using Kiv::PluginCore::String;

namespace {

IString* NewString(PluginCoreAllocate allocate, PluginCoreFree free, const char* text) noexcept
{
    // Null text becomes an empty string, so a null message or topic prefix still yields a string
    // object.
    return NewObject<String>(allocate, free, text == nullptr ? "" : text);
}

IDataBlob* NewBlob(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
{
    return NewObject<DataBlob>(allocate, free);
}

// Hands out the interface I of a new object: query, then drop the creation reference.
template <class I, class T>
I* Handout(T* object, const InterfaceId& iid) noexcept
{
    if (object == nullptr) return nullptr;
    void* out = nullptr;
    // The count goes from 1 to 2 when the query succeeds and back to 1 at the Release. When the
    // query is refused, that same Release drops the last reference and frees the object.
    const bool answered = object->QueryInterface(iid, &out) == Kiv::PluginCore::PluginCoreSuccess;
    object->Release();
    return answered ? static_cast<I*>(out) : nullptr;
}

// Copies the bytes into the new object's state-map blob, then hands it out;
// null when the object or its blob could not be made.
template <class I, class T>
I* WithStateMap(T* object, const void* bytes, std::size_t size, const InterfaceId& iid) noexcept
{
    if (object == nullptr) return nullptr;
    // GetStateMap adds a reference, which this Ref drops at the end of the scope; the object keeps
    // its own.
    Ref<IDataBlob> blob(object->GetStateMap());
    if (blob) blob->Assign(bytes, size);
    // The size shows whether the copy succeeded: if 40 bytes were asked for and the blob does not
    // hold 40, the object is given up instead of being handed out with a partial map.
    if (!blob || blob->GetSize() != size) {
        object->Release();
        return nullptr;
    }
    return Handout<I>(object, iid);
}

}  // namespace

// Adopts the new blob's creation reference. The member stays null when the blob cannot be
// allocated; a constructor has no way to return that, so WithStateMap checks for it.
template <class Derived, class Interface>
StateMapObject<Derived, Interface>::StateMapObject(PluginCoreAllocate allocate, PluginCoreFree free,
                                                   std::int32_t protocolVersion) noexcept
    : VersionedObject<Derived, Interface>(allocate, free, protocolVersion), m_stateMap(NewBlob(allocate, free))
{
}

// The constructor template is defined in this source file, so each class built on StateMapObject
// needs its own instantiation here; without it, code elsewhere that uses the constructor fails to
// link.
template class StateMapObject<ReplyGetState, IReplyGetState>;
template class StateMapObject<RequestSetState, IRequestSetState>;
template class StateMapObject<RequestPubState, IRequestPubState>;

ReplyError::ReplyError(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion,
                       std::int32_t errorCode, const char* message) noexcept
    : VersionedObject(allocate, free, protocolVersion), m_errorCode(errorCode),
      m_message(NewString(allocate, free, message))
{
}

// Each Answers lists the common id and the object's own id, which lets a receiver holding an
// IReply or IRequest query for the specific kind.
bool ReplyError::Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IReply, IID_IReplyError}); }

bool ReplyGetState::Answers(const InterfaceId& iid) noexcept
{
    return IsOneOf(iid, {IID_IReply, IID_IReplyGetState});
}

bool ReplySuccess::Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IReply, IID_IReplySuccess}); }

RequestGetState::RequestGetState(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion,
                                 const char* topicPrefix) noexcept
    : VersionedObject(allocate, free, protocolVersion), m_topicPrefix(NewString(allocate, free, topicPrefix))
{
}

bool RequestGetState::Answers(const InterfaceId& iid) noexcept
{
    return IsOneOf(iid, {IID_IRequest, IID_IRequestGetState});
}

bool RequestSetState::Answers(const InterfaceId& iid) noexcept
{
    return IsOneOf(iid, {IID_IRequest, IID_IRequestSetState});
}

bool RequestPubState::Answers(const InterfaceId& iid) noexcept
{
    return IsOneOf(iid, {IID_IRequest, IID_IRequestPubState});
}

IReplyError* RequestHandlerObjectFactory::CreateReplyError(std::int32_t protocolVersion, std::int32_t errorCode,
                                                           const char* message) const
{
    ReplyError* object = NewObject<ReplyError>(m_allocate, m_free, protocolVersion, errorCode, message);
    return Handout<IReplyError>(object, IID_IReplyError);
}

IReplyGetState* RequestHandlerObjectFactory::CreateReplyGetState(std::int32_t protocolVersion, const void* bytes,
                                                                 std::size_t size) const
{
    // Unlike the two state-map requests below, a reply is not refused up front for null bytes or
    // size 0.
    return WithStateMap<IReplyGetState>(NewObject<ReplyGetState>(m_allocate, m_free, protocolVersion), bytes, size,
                                        IID_IReplyGetState);
}

IReplySuccess* RequestHandlerObjectFactory::CreateReplySuccess(std::int32_t protocolVersion) const
{
    return Handout<IReplySuccess>(NewObject<ReplySuccess>(m_allocate, m_free, protocolVersion), IID_IReplySuccess);
}

IRequest* RequestHandlerObjectFactory::CreateRequestGetState(std::int32_t protocolVersion,
                                                             const char* topicPrefix) const
{
    // The caller gets the common IRequest face and must query for IID_IRequestGetState to reach
    // the topic prefix.
    return Handout<IRequest>(NewObject<RequestGetState>(m_allocate, m_free, protocolVersion, topicPrefix),
                             IID_IRequest);
}

IRequest* RequestHandlerObjectFactory::CreateRequestPubState(std::int32_t protocolVersion,
                                                             std::int32_t minimumProtocolVersion,
                                                             std::int32_t maximumProtocolVersion,
                                                             std::int32_t rawFlags, const void* bytes,
                                                             std::size_t size) const
{
    // Checked before anything is allocated, so this early return has no object to release.
    if (bytes == nullptr || size == 0) return nullptr;
    return WithStateMap<IRequest>(NewObject<RequestPubState>(m_allocate, m_free, protocolVersion,
                                                             minimumProtocolVersion, maximumProtocolVersion, rawFlags),
                                  bytes, size, IID_IRequest);
}

IRequest* RequestHandlerObjectFactory::CreateRequestSetState(std::int32_t protocolVersion, const void* bytes,
                                                             std::size_t size) const
{
    if (bytes == nullptr || size == 0) return nullptr;
    return WithStateMap<IRequest>(NewObject<RequestSetState>(m_allocate, m_free, protocolVersion), bytes, size,
                                  IID_IRequest);
}

}  // namespace Kiv::RequestHandler
