// The request-handler plug-in boundary: the interfaces that a product's
// request-handler plug-in implements and the request and reply objects that
// cross it. Slot order and ids are part of the contract. Every object is
// reference counted and allocated through the creator's host callbacks;
// state maps cross as msgpack bytes inside an IDataBlob.
#pragma once

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IString.h"
#include "kiv/plugin-core/InterfaceId.h"

namespace Kiv::RequestHandler {

using Kiv::PluginCore::IBase;
using Kiv::PluginCore::IDataBlob;
using Kiv::PluginCore::InterfaceId;
using Kiv::PluginCore::IString;

inline constexpr InterfaceId IID_IRequestHandler = Kiv::Platform::MakeGuid("0ADB777C-10A1-4B6A-AEBB-78CD537CFC77");
inline constexpr InterfaceId IID_IProductRequestHandler =
    Kiv::Platform::MakeGuid("C4579376-AB6B-4AE4-801F-FF19A852E181");
inline constexpr InterfaceId IID_IRequest = Kiv::Platform::MakeGuid("24BE983F-B876-4EA9-B04E-34BD644FB80C");
inline constexpr InterfaceId IID_IRequestGetState = Kiv::Platform::MakeGuid("EC346434-E187-4480-B137-708CE36B308B");
inline constexpr InterfaceId IID_IRequestSetState = Kiv::Platform::MakeGuid("B8F00B16-38D5-444F-90DE-A191B764D836");
inline constexpr InterfaceId IID_IRequestPubState = Kiv::Platform::MakeGuid("7178574D-4C75-4684-9DFB-6BF2F30951A4");
inline constexpr InterfaceId IID_IReply = Kiv::Platform::MakeGuid("AF5918B0-8B32-4B42-AAEF-D72E7C367B1E");
inline constexpr InterfaceId IID_IReplyError = Kiv::Platform::MakeGuid("DB9F5F14-43E5-42F3-9686-39D1A471B9E4");
inline constexpr InterfaceId IID_IReplyGetState = Kiv::Platform::MakeGuid("7F7700B9-8167-411E-92D3-EFE91DA0387C");
inline constexpr InterfaceId IID_IReplySuccess = Kiv::Platform::MakeGuid("D7F6B66B-B889-473B-9DE6-25EA8848F096");

class IRequest : public IBase {
public:
    virtual std::int32_t GetProtocolVersion() = 0;
    virtual void SetProtocolVersion(std::int32_t version) = 0;

protected:
    ~IRequest() = default;
};

class IRequestGetState : public IRequest {
public:
    // Null is ignored; the held string is released.
    virtual void SetTopicPrefix(IString* prefix) = 0;
    // With a reference the caller releases; null when none is held.
    virtual IString* GetTopicPrefix() = 0;

protected:
    ~IRequestGetState() = default;
};

class IRequestSetState : public IRequest {
public:
    virtual void SetStateMap(IDataBlob* stateMap) = 0;
    // The packed SetState record, with a reference the caller releases.
    virtual IDataBlob* GetStateMap() = 0;

protected:
    ~IRequestSetState() = default;
};

class IRequestPubState : public IRequest {
public:
    virtual void SetStateMap(IDataBlob* stateMap) = 0;
    // The packed PubState record, with a reference the caller releases.
    virtual IDataBlob* GetStateMap() = 0;
    virtual std::int32_t GetMinimumProtocolVersion() = 0;
    virtual std::int32_t GetMaximumProtocolVersion() = 0;
    virtual std::int32_t GetRawFlags() = 0;

protected:
    ~IRequestPubState() = default;
};

class IReply : public IBase {
public:
    virtual std::int32_t GetProtocolVersion() = 0;
    virtual void SetProtocolVersion(std::int32_t version) = 0;

protected:
    ~IReply() = default;
};

class IReplyError : public IReply {
public:
    virtual std::int32_t GetErrorCode() = 0;
    // With a reference the caller releases; null when none is held.
    virtual IString* GetMessage() = 0;

protected:
    ~IReplyError() = default;
};

class IReplyGetState : public IReply {
public:
    virtual void SetStateMap(IDataBlob* stateMap) = 0;
    // The packed GetState reply, with a reference the caller releases.
    virtual IDataBlob* GetStateMap() = 0;

protected:
    ~IReplyGetState() = default;
};

class IReplySuccess : public IReply {
protected:
    ~IReplySuccess() = default;
};

class IRequestHandler : public IBase {
public:
    // [the hub's request thread, one call at a time] Answers `request` or
    // hands it to `successor` (valid only during this call). The reply
    // carries one reference for the caller; it may be null.
    virtual IReply* HandleRequest(IRequest* request, IRequestHandler* successor) = 0;

protected:
    ~IRequestHandler() = default;
};

class IProductRequestHandler : public IRequestHandler {
public:
    // *count holds the capacity of ids on entry and the number written on return.
    virtual void GetProductId(GUID* ids, std::int32_t* count) = 0;

protected:
    ~IProductRequestHandler() = default;
};

}  // namespace Kiv::RequestHandler
