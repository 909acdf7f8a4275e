// The hub client: the RPC front end's only way into the hub. It turns the
// receiver's calls into "GetState" and "SetState" requests on the hub's
// request socket and reads the replies. Requests time out; after a time-out
// the REQ socket is replaced by a new one (it cannot send again), and the
// call reports the failure through its neutral value and a log line.
#pragma once

#include "kiv/hub-core/KivUuid.h"
#include "kiv/rpc-component/HubServiceSettings.h"

#include <msgpack.hpp>
#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv::Service {

using Kiv::Rpc::FormFactor;

// Failure value of the clear dialog getters.
inline constexpr int kClearDialogFailure = static_cast<int>(0x80000000u);

// Content-mode numbers of the hub client.
enum ContentModeNumber : int { kMusic = 0, kMovie = 1, kVoice = 2, kAutomatic = 3, kGaming = 4, kCustom = 5, kOff = 6 };

class IHubService {
public:
    virtual ~IHubService() = default;
    // Not thread-safe: one caller at a time (the receiver's mutex), except
    // GetFormFactorForDevice, which reads the settings only.
    virtual void ChangeContentMode(int mode, FormFactor formFactor) = 0;
    virtual int GetContentMode(FormFactor formFactor) = 0;
    virtual void SetGEQEnable(int value, FormFactor formFactor) = 0;
    virtual int GetGEQEnable(FormFactor formFactor) = 0;
    virtual void SetGEQBandGain(int band, int gain, FormFactor formFactor) = 0;
    virtual int GetGEQBandGain(int band, FormFactor formFactor) = 0;
    virtual void SetClearDialogEnable(int value, FormFactor formFactor) = 0;
    virtual int GetClearDialogEnable(FormFactor formFactor) = 0;
    virtual void SetClearDialogLevel(int value, FormFactor formFactor) = 0;
    virtual int GetClearDialogLevel(FormFactor formFactor) = 0;
    virtual void ResetGEQ() = 0;
    virtual FormFactor GetFormFactorForDevice(const std::u16string& deviceId) const = 0;
    // [any thread] While stopping, a request in flight ends at once and no
    // other is sent: the calls answer with their failure values. Set back
    // only while no call runs.
    virtual void SetStopping(bool stopping) { (void)stopping; }
};

// The UUID text ChangeContentMode sends for a number: the settings' entry for
// its name, "Unknown" for Automatic and unknown numbers, the nil UUID for Off.
// Throws std::out_of_range when the settings lack the name.
std::string ContentModeUuidTextFor(const std::unordered_map<std::string, std::string>& table, int number);

// The number of a content-mode UUID: the entries "Music", "Voice", "Movie",
// "Gaming", "Custom" in this order, compared as UUIDs (either letter case);
// the first equal wins; a name the product lacks matches nothing; none -> Off.
int ContentModeIndexForUuidText(const std::unordered_map<std::string, std::string>& table, std::string_view uuidText);

// One device type's processing state as the hub publishes it.
struct DeviceState {
    KivUuid contentMode;
    bool autoModeEnabled = false;
    bool autoModeAvailable = false;
    bool enabled = false;
};

class HubService final : public IHubService {
public:
    // Connects to the settings' request endpoint; throws zmq::error_t.
    explicit HubService(HubServiceSettings settings);
    ~HubService() override;
    HubService(const HubService&) = delete;
    HubService& operator=(const HubService&) = delete;

    void ChangeContentMode(int mode, FormFactor formFactor) override;
    int GetContentMode(FormFactor formFactor) override;
    void SetGEQEnable(int value, FormFactor formFactor) override;
    int GetGEQEnable(FormFactor formFactor) override;
    void SetGEQBandGain(int band, int gain, FormFactor formFactor) override;
    int GetGEQBandGain(int band, FormFactor formFactor) override;
    void SetClearDialogEnable(int value, FormFactor formFactor) override;
    int GetClearDialogEnable(FormFactor formFactor) override;
    void SetClearDialogLevel(int value, FormFactor formFactor) override;
    int GetClearDialogLevel(FormFactor formFactor) override;
    void ResetGEQ() override;
    FormFactor GetFormFactorForDevice(const std::u16string& deviceId) const override;
    void SetStopping(bool stopping) override;

    const std::string& ProcessingTopic() const noexcept { return m_processingTopic; }

private:
    struct Reply {
        msgpack::object_handle handle;
        std::string replyType;
        std::map<std::string, msgpack::object> stateMap;  // points into `handle`
    };

    void Connect();
    // Sends one message and waits for its reply; false (logged) when either
    // times out, after which the socket is replaced.
    bool Exchange(const msgpack::sbuffer& request, std::string_view label, zmq::message_t& reply);
    // A GetState round trip; none when nothing (or an empty reply) came back.
    std::optional<Reply> GetState(const std::string& topicPrefix, std::string_view label);
    // A SetState of one topic; logs a failed exchange and an error reply.
    void SetState(const std::string& topic, const msgpack::object& value, std::string_view label);
    void SetOnDevices(const std::string& topicBase, FormFactor formFactor,
                      const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& packValue,
                      std::string_view label);
    bool GetDeviceStateForFormFactor(FormFactor formFactor, DeviceState& state);
    std::map<std::string, msgpack::object> GetClearDialogSettings(FormFactor formFactor, std::optional<Reply>& reply);

    zmq::context_t m_context;
    std::atomic<bool> m_stopping{false};
    bool m_contextShutDown = false;  // by a stop; a new context comes with the next start
    std::optional<zmq::socket_t> m_socket;
    std::vector<char> m_deviceIndices{'0', '1'};
    HubServiceSettings m_settings;
    std::string m_processingTopic;
};

}  // namespace Kiv::Service
