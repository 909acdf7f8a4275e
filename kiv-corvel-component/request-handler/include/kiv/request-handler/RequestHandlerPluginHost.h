// The hub's side of the request-handler plug-in boundary: conversions between
// the hub's request and reply records and the boundary objects, the registry
// of the plug-in folder, and the chain handler that puts the product's plug-in
// at the head of the hub's chain.
#pragma once

#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/hub-core/KivUuid.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/plugin-core/PluginCoreCommon.h"
#include "kiv/request-handler/RequestHandlerObjects.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Requests of protocol versions 0 and 1 only; others give none.
Kiv::RequestHandler::IRequest* CreateRequestInterfaceFromCorvelRequest(
    const Kiv::RequestHandler::RequestHandlerObjectFactory& factory, const CorvelRequest& request);
// The record of a GetState, PubState or SetState object (decoded into `zone`),
// or null. Throws msgpack::type_error for a blob that is not a msgpack map
// with string keys.
std::unique_ptr<CorvelRequest> CreateCorvelRequestFromRequestInterface(Kiv::RequestHandler::IRequest* request,
                                                                      msgpack::zone& zone);
Kiv::RequestHandler::IReply* CreateReplyInterfaceFromCorvelReply(
    const Kiv::RequestHandler::RequestHandlerObjectFactory& factory, const CorvelReply& reply);
// Throws msgpack::type_error as above.
CorvelReply CreateCorvelReplyFromReplyInterface(std::int32_t protocolVersion, Kiv::RequestHandler::IReply* reply,
                                                msgpack::zone& zone);

// Refuses a plug-in folder that is not absolute, or that other users could
// change: the folder, a folder or library below it, or a folder above it
// (unless sticky) writable by group or others, or owned by another user than
// root or this process's. Throws std::runtime_error saying which path and
// why, after logging it at error level.
void CheckPluginFolderIsTrusted(const std::filesystem::path& folder);

namespace Kiv::RequestHandler::AppUtils {

// The request-handler plug-ins of a folder, in load order.
class PluginRegistry {
public:
    PluginRegistry() = default;
    // Releases every kept handler, then unloads the libraries.
    virtual ~PluginRegistry();
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Loads every plug-in library below the folder and keeps what answers
    // IRequestHandler. Throws std::runtime_error.
    void Initialise(const std::u16string& folder, bool recursive, PluginCoreAllocate allocate, PluginCoreFree free);
    // The first handler in load order that lists the product (at most 10 ids
    // are read), with a reference added; null when none does.
    IRequestHandler* FindProductRequestHandler(const KivUuid& productUuid);
    std::size_t GetHandlerCount() const noexcept { return m_handlers.size(); }

private:
    void ReleaseHandlers() noexcept;

    std::unique_ptr<Kiv::PluginCore::AppUtils::IPluginRegistry> m_pRegistry;
    std::vector<IRequestHandler*> m_handlers;  // one reference each
};

}  // namespace Kiv::RequestHandler::AppUtils

class IKivRequestHandlerPluginInstance {
public:
    virtual ~IKivRequestHandlerPluginInstance() = default;
    // The chain face when a plug-in serves the product, else null.
    virtual RequestHandler* GetRequestHandler() = 0;
};

class IKivRequestHandlerPluginFactory {
public:
    virtual ~IKivRequestHandlerPluginFactory() = default;
    // `folder` is UTF-8; `successor` (not owned) is the rest of the hub's
    // chain. Throws std::runtime_error when the folder does not exist or is
    // not trusted.
    virtual std::unique_ptr<IKivRequestHandlerPluginInstance> Create(const std::string& folder,
                                                                     const KivUuid& productUuid,
                                                                     RequestHandler* successor) = 0;
};

class KivRequestHandlerPluginFactory final : public IKivRequestHandlerPluginFactory {
public:
    std::unique_ptr<IKivRequestHandlerPluginInstance> Create(const std::string& folder, const KivUuid& productUuid,
                                                             RequestHandler* successor) override;
};

// The chain handler that wraps the product's plug-in. The plug-in gets this
// object's hub face as its successor; the hub face forwards to the rest of
// the chain, and only while the plug-in handles the hub's call.
class KivRequestHandlerPluginInstanceWindows final : public IKivRequestHandlerPluginInstance,
                                                     public RequestHandler,
                                                     public Kiv::RequestHandler::IRequestHandler,
                                                     public Kiv::PluginCore::PluginCoreCommon {
public:
    KivRequestHandlerPluginInstanceWindows(const std::string& folder, const KivUuid& productUuid,
                                           RequestHandler* successor);
    // Releases the plug-in's handler, then the registry unloads the libraries.
    ~KivRequestHandlerPluginInstanceWindows() override;

    RequestHandler* GetRequestHandler() override { return m_pPluginHandler != nullptr ? this : nullptr; }

    // [hub's chain thread] The chain face.
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    // The hub face, for the plug-in. The successor argument is not used.
    Kiv::RequestHandler::IReply* HandleRequest(Kiv::RequestHandler::IRequest* request,
                                               Kiv::RequestHandler::IRequestHandler* successor) override;
    std::int32_t QueryInterface(const Kiv::PluginCore::InterfaceId& iid, void** out) override;
    // Only count: the hub owns the instance.
    std::uint32_t AddRef() override { return IncrementReference(); }
    std::uint32_t Release() override { return DecrementReference(); }

private:
    std::unique_ptr<Kiv::RequestHandler::AppUtils::PluginRegistry> m_pRegistry;
    Kiv::RequestHandler::IRequestHandler* m_pPluginHandler = nullptr;  // one reference
    Kiv::RequestHandler::RequestHandlerObjectFactory m_factory;
    // The zone of the request being handled lives with the calling thread
    // while the plug-in handles the hub's call: a call back from any other
    // thread, or after the call, finds none.
};
