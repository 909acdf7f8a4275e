// The request and reply objects of the request-handler boundary and the
// factory that creates them through one pair of host callbacks, so that the
// last Release frees an object through that pair in whatever library it
// happens.
#pragma once

#include "kiv/plugin-core/HostCallbacks.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/request-handler/RequestHandlerInterfaces.h"

#include <cstddef>
#include <cstdint>

namespace Kiv::RequestHandler {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreFree;

// Holds one reference to a string or blob member; Set ignores null and the object already held.
template <class T>
class HeldObject {
public:
    HeldObject() noexcept = default;
    explicit HeldObject(T* adopted) noexcept : m_object(adopted) {}

    void Set(T* object) noexcept {
        if (object == nullptr || object == m_object.Get()) return;
        object->AddRef();
        m_object.Reset(object);
    }
    // With a reference added; null when none is held.
    T* Get() const noexcept { return Kiv::PluginCore::AddReference(m_object.Get()); }

private:
    Kiv::PluginCore::Ref<T> m_object;
};

// The protocol-version member every request and reply object has.
template <class Derived, class Interface>
class VersionedObject : public Kiv::PluginCore::Object<Derived, Interface> {
public:
    VersionedObject(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion) noexcept
        : Kiv::PluginCore::Object<Derived, Interface>(allocate, free), m_protocolVersion(protocolVersion) {}

    std::int32_t GetProtocolVersion() override { return m_protocolVersion; }
    void SetProtocolVersion(std::int32_t version) override { m_protocolVersion = version; }

private:
    std::int32_t m_protocolVersion;
};

// The objects that carry a state map, created with an empty blob.
template <class Derived, class Interface>
class StateMapObject : public VersionedObject<Derived, Interface> {
public:
    StateMapObject(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion) noexcept;

    void SetStateMap(IDataBlob* stateMap) override { m_stateMap.Set(stateMap); }
    IDataBlob* GetStateMap() override { return m_stateMap.Get(); }

private:
    HeldObject<IDataBlob> m_stateMap;
};

class ReplyError final : public VersionedObject<ReplyError, IReplyError> {
public:
    ReplyError(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion, std::int32_t errorCode,
               const char* message) noexcept;
    static bool Answers(const InterfaceId& iid) noexcept;

    std::int32_t GetErrorCode() override { return m_errorCode; }
    IString* GetMessage() override { return m_message.Get(); }

private:
    std::int32_t m_errorCode;
    HeldObject<IString> m_message;
};

class ReplyGetState final : public StateMapObject<ReplyGetState, IReplyGetState> {
public:
    using StateMapObject::StateMapObject;
    static bool Answers(const InterfaceId& iid) noexcept;
};

class ReplySuccess final : public VersionedObject<ReplySuccess, IReplySuccess> {
public:
    using VersionedObject::VersionedObject;
    static bool Answers(const InterfaceId& iid) noexcept;
};

class RequestGetState final : public VersionedObject<RequestGetState, IRequestGetState> {
public:
    RequestGetState(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion,
                    const char* topicPrefix) noexcept;
    static bool Answers(const InterfaceId& iid) noexcept;

    void SetTopicPrefix(IString* prefix) override { m_topicPrefix.Set(prefix); }
    IString* GetTopicPrefix() override { return m_topicPrefix.Get(); }

private:
    HeldObject<IString> m_topicPrefix;
};

class RequestSetState final : public StateMapObject<RequestSetState, IRequestSetState> {
public:
    using StateMapObject::StateMapObject;
    static bool Answers(const InterfaceId& iid) noexcept;
};

class RequestPubState final : public StateMapObject<RequestPubState, IRequestPubState> {
public:
    RequestPubState(PluginCoreAllocate allocate, PluginCoreFree free, std::int32_t protocolVersion,
                    std::int32_t minimumProtocolVersion, std::int32_t maximumProtocolVersion,
                    std::int32_t rawFlags) noexcept
        : StateMapObject(allocate, free, protocolVersion), m_minimumProtocolVersion(minimumProtocolVersion),
          m_maximumProtocolVersion(maximumProtocolVersion), m_rawFlags(rawFlags) {}
    static bool Answers(const InterfaceId& iid) noexcept;

    std::int32_t GetMinimumProtocolVersion() override { return m_minimumProtocolVersion; }
    std::int32_t GetMaximumProtocolVersion() override { return m_maximumProtocolVersion; }
    std::int32_t GetRawFlags() override { return m_rawFlags; }

private:
    std::int32_t m_minimumProtocolVersion;
    std::int32_t m_maximumProtocolVersion;
    std::int32_t m_rawFlags;
};

// Each Create returns the object with exactly one reference for the caller,
// or null when an allocation fails. Bytes are copied.
class RequestHandlerObjectFactory {
public:
    RequestHandlerObjectFactory(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : m_allocate(allocate), m_free(free) {}

    IReplyError* CreateReplyError(std::int32_t protocolVersion, std::int32_t errorCode, const char* message) const;
    IReplyGetState* CreateReplyGetState(std::int32_t protocolVersion, const void* bytes, std::size_t size) const;
    IReplySuccess* CreateReplySuccess(std::int32_t protocolVersion) const;
    IRequest* CreateRequestGetState(std::int32_t protocolVersion, const char* topicPrefix) const;
    // Null when bytes is null or size is 0.
    IRequest* CreateRequestPubState(std::int32_t protocolVersion, std::int32_t minimumProtocolVersion,
                                    std::int32_t maximumProtocolVersion, std::int32_t rawFlags, const void* bytes,
                                    std::size_t size) const;
    IRequest* CreateRequestSetState(std::int32_t protocolVersion, const void* bytes, std::size_t size) const;

private:
    PluginCoreAllocate m_allocate;
    PluginCoreFree m_free;
};

}  // namespace Kiv::RequestHandler
