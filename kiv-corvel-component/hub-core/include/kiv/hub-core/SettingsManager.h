// The settings file and the manager that replays it at start-up and rewrites
// it from the states the publisher announces for persistence.
//
// File format: the msgpack map of a SetState request, {"protocolVersion": 1,
// "requestType": "SetState", "stateMap": {topic: value, ...}} with topics in
// ascending byte order; 1 to 1048576 bytes.
#pragma once

#include "kiv/hub-core/CorvelProtocol.h"

#include <zmq.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr std::size_t kMaximumSettingsFileSize = 1048576;

class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    // Replaces the stored bytes; throws KivInvalidArgumentException.
    virtual void Write(const char* bytes, std::size_t length) = 0;
    // The stored bytes; throws KivInvalidArgumentException.
    virtual std::vector<char> Read() = 0;
};

// One file, read whole and replaced whole: a crash during a write leaves the
// previous contents, and the temporary file it left is removed at the next
// read or write.
class FileSettingsStore final : public ISettingsStore {
public:
    explicit FileSettingsStore(std::filesystem::path path) : m_path(std::move(path)) {}
    void Write(const char* bytes, std::size_t length) override;
    std::vector<char> Read() override;
    const std::filesystem::path& Path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};

class SettingsManager {
public:
    using ApplyFunction = std::function<CorvelReply(const CorvelRequestSetState&, msgpack::zone&)>;

    // Reads and decodes the file, starts the listener on `listenerEndpoint`
    // (a PAIR socket connected to the publisher's) and replays the file through
    // `apply`. Throws KivInvalidArgumentException for a file that cannot be read
    // or decoded or whose replay fails (with the reply's message), and
    // KivIllegalStateException when the listener cannot start.
    // `flushInterval` is the quiet time after which changes are written.
    // `onQuietInterval`, when given, runs on the listener thread each time a
    // receive has waited a whole interval, before the listener looks for a
    // stop request (a window for tests).
    SettingsManager(std::unique_ptr<ISettingsStore> store, zmq::context_t& context, std::string listenerEndpoint,
                    const ApplyFunction& apply,
                    std::chrono::milliseconds flushInterval = std::chrono::milliseconds(1000),
                    std::function<void()> onQuietInterval = {});
    ~SettingsManager();
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Asks the listener to end at its next quiet interval; does not wait.
    void RequestStop();
    // Ends the listener after it has written any pending change; waits for it.
    void StopListener();

private:
    enum ListenerState : int { kStarting = 0, kFailed = 1, kListening = 2, kStopRequested = 3, kStopped = 4 };

    struct StoredValue {
        msgpack::object_handle value;  // with memory of its own
    };

    void ListenerThread(zmq::context_t& context);
    // [listener thread] Writes the topic map to the store; throws on failure.
    void PersistSettings();
    void SetListenerState(int state);

    std::unique_ptr<ISettingsStore> m_store;
    int m_listenerState = kStarting;
    msgpack::object_handle m_loadedFile;
    CorvelRequestSetState m_replayedRequest;
    std::map<std::string, StoredValue> m_topicMap;  // listener thread only once it runs
    std::mutex m_mutex;
    std::condition_variable m_stateChanged;
    std::string m_listenerEndpoint;
    std::chrono::milliseconds m_flushInterval;
    std::function<void()> m_onQuietInterval;
    std::thread m_listener;
};

// The default-settings recovery of the service start: keeps the rejected
// current file beside it ("<name>.rejected-<UTC time>", never replacing an
// earlier one), then copies the default file over it. The default must be
// `minimumSize` to `maximumSize` bytes. True when the current file now holds
// the default contents.
bool CopyDefaultSettings(const std::filesystem::path& defaultSettingsPath,
                         const std::filesystem::path& currentSettingsPath, std::size_t minimumSize = 1,
                         std::size_t maximumSize = kMaximumSettingsFileSize);

// The file's bytes when its size lies in [minimumSize, maximumSize].
std::optional<std::vector<char>> ReadFileIfSizeInRange(const std::filesystem::path& path, std::size_t minimumSize,
                                                       std::size_t maximumSize);
