// Stand-in handlers for the chain, used by the tests and the test hub.
#pragma once

#include "kiv/hub-core/DeviceEvent.h"
#include "kiv/hub-core/RequestHandler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Answers a few test topics and passes everything else on:
//   GetState "test/echo/..."       -> GetState reply {prefix: "echo"}
//   GetState "test/throw-app/"     -> throws KivPersistentStorageException
//   GetState "test/throw-std/"     -> throws std::runtime_error
//   GetState "test/type-error/"    -> throws msgpack::type_error
//   SetState with "test/tuning/..." topics -> reads each value as a TuningValue, Success
// Every request it sees is recorded.
class FakeHandler : public RequestHandler {
public:
    using RequestHandler::RequestHandler;
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    struct Seen {
        std::int32_t protocolVersion = 0;
        std::string requestType;
        std::string topicPrefix;
        std::map<std::string, std::string> stateMap;  // topic -> value printed by msgpack
    };
    std::vector<Seen> seen;
};

// Records device events and lets a test wait for a number of them.
class RecordingDelegate : public Kiv::Audio::DeviceManager::IDeviceMonitorDelegate {
public:
    void DeviceAdded(const std::string& id) override { Record("added " + id); }
    void DeviceRemoved(const std::string& id) override { Record("removed " + id); }
    void DeviceStateChanged(const std::string& id, Kiv::Audio::DeviceManager::DeviceState state) override
    {
        Record("state " + id + " " + std::to_string(static_cast<int>(state)));
    }
    void DeviceChanged(const std::string& id) override;  // throws for the id "throw"
    void DefaultDeviceChanged(const std::string& id) override { Record("default " + id); }

    // Waits (at most 5 s) until `count` events were recorded; returns them.
    std::vector<std::string> WaitFor(std::size_t count);
    std::vector<std::string> Events();

private:
    void Record(std::string event);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};
