// The plug-in's top request handler and class factory. The hub hands each
// request to HandleRequest with its own handler as the successor; a SetState
// runs through the internal chain of sub-handlers, whose own requests reach the
// hub through that successor while the call lasts. Other requests go to the
// successor untouched.
// [the hub's request thread, one call at a time; HandleRequest is not reentrant]
#pragma once

#include "kiv/plugin-core/IFactory.h"
#include "kiv/request-handler/RequestHandlerInterfaces.h"
#include "kiv/request-handler/RequestHandlerObjects.h"
#include "kiv/user-settings/AutoModeRequestHandler.h"
#include "kiv/user-settings/ClearDialogPresetRequestHandler.h"
#include "kiv/user-settings/ClearDialogRequestHandler.h"
#include "kiv/user-settings/CustomSettingsRequestHandler.h"
#include "kiv/user-settings/GeqSettingsRequestHandler.h"

#include <memory>

namespace Kiv::RequestHandler {

class KivVelmoUserSettingsRequestHandler final
    : public Kiv::PluginCore::Object<KivVelmoUserSettingsRequestHandler, IProductRequestHandler> {
public:
    // Loads the effect definitions (through the clear dialog handler).
    KivVelmoUserSettingsRequestHandler(PluginCoreAllocate allocate, PluginCoreFree free);
    // Releases the effect definitions.
    ~KivVelmoUserSettingsRequestHandler();

    static bool Answers(const InterfaceId& iid) noexcept
    {
        return Kiv::PluginCore::IsOneOf(iid, {IID_IRequestHandler, IID_IProductRequestHandler});
    }

    // A new reply with one reference for the caller. Throws msgpack::type_error
    // for a SetState whose blob is not a request map.
    IReply* HandleRequest(IRequest* request, IRequestHandler* successor) override;
    // Writes ProductUuid when ids and count are given and the capacity is above 0.
    void GetProductId(GUID* ids, std::int32_t* count) override;

    // The end of the internal chain: the request, as an object, to the held successor.
    CorvelReply ForwardToSuccessor(const CorvelRequest& request, msgpack::zone& zone);

    // The product configuration from the hub's product topic, or null.
    std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> FetchProductConfiguration(
        msgpack::zone& zone);
    bool HasProductConfiguration() const noexcept { return m_productConfiguration != nullptr; }

private:
    class ChainTail final : public RequestHandler {
    public:
        explicit ChainTail(KivVelmoUserSettingsRequestHandler& owner) : m_owner(owner) {}
        CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
        {
            return m_owner.ForwardToSuccessor(request, zone);
        }

    private:
        KivVelmoUserSettingsRequestHandler& m_owner;
    };

    RequestHandlerObjectFactory m_factory;
    std::unique_ptr<Kiv::Audio::ProductTuningModel::ProductConfiguration> m_productConfiguration;
    ChainTail m_tail;
    std::unique_ptr<AutoModeRequestHandler> m_autoMode;
    std::unique_ptr<GeqSettingsRequestHandler> m_geq;
    std::unique_ptr<CustomSettingsRequestHandler> m_custom;
    std::unique_ptr<ClearDialogRequestHandler> m_clearDialog;
    std::unique_ptr<ClearDialogPresetRequestHandler> m_clearDialogPreset;
    IRequestHandler* m_pSuccessor = nullptr;  // one reference, only during HandleRequest
};

class KivVelmoUserSettingsRequestHandlerFactory final
    : public Kiv::PluginCore::Object<KivVelmoUserSettingsRequestHandlerFactory, Kiv::PluginCore::IFactory> {
public:
    KivVelmoUserSettingsRequestHandlerFactory(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Object(allocate, free), m_factory(allocate, free)
    {
    }
    static bool Answers(const InterfaceId& iid) noexcept
    {
        return Kiv::PluginCore::IsSameId(iid, Kiv::PluginCore::IID_IFactory);
    }

    // The top handler for IID_IRequestHandler; the request and reply objects
    // by their interface ids; blobs, strings and timestamps. -1 for any other id.
    std::int32_t CreateInstance(IBase* outer, const InterfaceId& id, void** out) override;

private:
    RequestHandlerObjectFactory m_factory;
};

}  // namespace Kiv::RequestHandler
