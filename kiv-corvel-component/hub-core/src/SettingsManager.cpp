#include "kiv/hub-core/SettingsManager.h"

#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/MessageHandOff.h"
#include "kiv/hub-core/ProcessingStateTopic.h"
#include "kiv/hub-core/RequestAcceptance.h"
#include "kiv/platform/DurableFile.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

namespace {

constexpr std::size_t kZoneChunkSize = 8192;

const char* const kInvalidData = "Invalid data in settings file";

// Only the v2 form of a processing topic is kept in the file.
bool KeptInFile(std::string_view topic)
{
    ProcessingStateTopic reader;
    return !reader.Parse(topic) || reader.GetVersion() == 2;
}

// The whole file as one msgpack object, its values in memory of their own. A
// file that is not one complete msgpack object, or whose containers claim more
// than its size allows, is invalid data like a file of the wrong shape.
msgpack::object_handle UnpackFile(const std::vector<char>& bytes)
{
    const std::string_view text(bytes.data(), bytes.size());
    if (!FitsRequestLimits(text)) {
        throw KivInvalidArgumentException(kInvalidData);
    }
    msgpack::object_handle handle;
    try {
        std::size_t offset = 0;
        msgpack::unpack(handle, bytes.data(), bytes.size(), offset, nullptr, nullptr,
                        RequestUnpackLimit(bytes.size()));
    } catch (const std::exception&) {
        throw KivInvalidArgumentException(kInvalidData);
    }
    return handle;
}

std::string UtcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// The listener's end of the pair. Its leaving is sent to the publisher at
// once, by the disconnect, and so comes before anything that a manager made
// after it sends; a close alone leaves that to the context's own thread.
class ListenerConnection {
public:
    ListenerConnection(zmq::context_t& context, const std::string& endpoint, std::chrono::milliseconds timeout)
        : m_socket(context, zmq::socket_type::pair), m_endpoint(endpoint)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect(m_endpoint);
        m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    }
    ~ListenerConnection()
    {
        try {
            m_socket.disconnect(m_endpoint);
        } catch (const zmq::error_t&) {
            // Already gone: the publisher refused or dropped this end.
        }
    }
    ListenerConnection(const ListenerConnection&) = delete;
    ListenerConnection& operator=(const ListenerConnection&) = delete;

    zmq::socket_t& Socket() noexcept { return m_socket; }
    // A pair socket holds one peer: one that connects while the publisher
    // still holds the last listener is refused, and then has none.
    bool HasPeer() { return (m_socket.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0; }

private:
    zmq::socket_t m_socket;
    std::string m_endpoint;
};

}  // namespace

// ---- FileSettingsStore -------------------------------------------------------

void FileSettingsStore::Write(const char* bytes, std::size_t length)
{
    std::string problem;
    if (!Kiv::Platform::ReplaceFileDurably(m_path, bytes, length, problem)) {
        throw KivInvalidArgumentException("Error writing settings file: " + problem);
    }
}

std::vector<char> FileSettingsStore::Read()
{
    // What a write killed midway left beside the file goes at the next start.
    Kiv::Platform::RemoveStaleTemporaries(m_path);
    std::ifstream file(m_path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw KivInvalidArgumentException("Error opening file");
    }
    const std::streamoff size = file.tellg();
    if (size < 1 || size > static_cast<std::streamoff>(kMaximumSettingsFileSize)) {
        throw KivInvalidArgumentException("Error reading file");
    }
    if (!file.seekg(0)) {
        throw KivInvalidArgumentException("Error reading file");
    }
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!file.read(bytes.data(), size)) {
        throw KivInvalidArgumentException("Error reading settings file");
    }
    return bytes;
}

// ---- SettingsManager ---------------------------------------------------------

SettingsManager::SettingsManager(std::unique_ptr<ISettingsStore> store, zmq::context_t& context,
                                 std::string listenerEndpoint, const ApplyFunction& apply,
                                 std::chrono::milliseconds flushInterval, std::function<void()> onQuietInterval)
    : m_store(std::move(store)),
      m_listenerEndpoint(std::move(listenerEndpoint)),
      m_flushInterval(flushInterval),
      m_onQuietInterval(std::move(onQuietInterval))
{
    m_loadedFile = UnpackFile(m_store->Read());
    try {
        m_replayedRequest = DecodeSetStateRequest(m_loadedFile.get());
    } catch (const msgpack::type_error&) {
        throw KivInvalidArgumentException(kInvalidData);
    }
    if (m_replayedRequest.protocolVersion > 1) {
        throw KivInvalidArgumentException(
            "Settings file protocol version not supported. Please update this software.");
    }
    // Only SetState is ever written; another request kind is not replayed as one.
    if (m_replayedRequest.requestType == "GetState" || m_replayedRequest.requestType == "PubState") {
        throw KivInvalidArgumentException(kInvalidData);
    }

    // Topics that are not announced again in this run stay in the file.
    for (const auto& [topic, value] : m_replayedRequest.stateMap) {
        if (KeptInFile(topic)) {
            m_topicMap[topic].value = msgpack::clone(value);
        }
    }

    {
        std::unique_lock lock(m_mutex);
        m_listener = std::thread([this, &context] { ListenerThread(context); });
        m_stateChanged.wait(lock, [this] { return m_listenerState == kFailed || m_listenerState == kListening; });
        if (m_listenerState == kFailed) {
            lock.unlock();
            m_listener.join();
            throw KivIllegalStateException("Error starting Settings Listener");
        }
    }

    msgpack::zone zone(kZoneChunkSize);
    CorvelReply reply;
    try {
        reply = apply(m_replayedRequest, zone);
    } catch (const msgpack::type_error&) {
        // A stored value of the wrong type is bad data like any other.
        StopListener();
        throw KivInvalidArgumentException(kInvalidData);
    } catch (...) {
        StopListener();
        throw;
    }
    if (const auto* error = std::get_if<CorvelReplyError>(&reply)) {
        StopListener();
        throw KivInvalidArgumentException(std::string(error->message, strnlen(error->message, sizeof error->message)));
    }
}

SettingsManager::~SettingsManager()
{
    try {
        StopListener();
    } catch (const std::exception& e) {
        spdlog::critical("Exception thrown in ~SettingsManager() : {}", e.what());
    }
}

void SettingsManager::SetListenerState(int state)
{
    {
        std::lock_guard lock(m_mutex);
        m_listenerState = state;
    }
    m_stateChanged.notify_all();
}

void SettingsManager::RequestStop()
{
    std::lock_guard lock(m_mutex);
    if (m_listenerState == kListening) {
        m_listenerState = kStopRequested;
    }
}

void SettingsManager::StopListener()
{
    RequestStop();
    if (m_listener.joinable()) {
        m_listener.join();
    }
    std::lock_guard lock(m_mutex);
    if (m_listenerState == kStopRequested) {
        m_listenerState = kStopped;
    }
}

void SettingsManager::ListenerThread(zmq::context_t& context)
{
    try {
        std::optional<ListenerConnection> connection;
        connection.emplace(context, m_listenerEndpoint, m_flushInterval);
        SetListenerState(kListening);

        bool changed = false;
        bool writeFailing = false;
        // Takes one topic and value; false when nothing was ready.
        const auto take = [&](zmq::recv_flags flags) {
            zmq::message_t topic;
            zmq::recv_result_t received;
            for (;;) {
                try {
                    received = connection->Socket().recv(topic, flags);
                    break;
                } catch (const zmq::error_t& e) {
                    if (e.num() != EINTR) throw;
                }
            }
            if (!received) {
                return false;
            }
            zmq::message_t value;
            if (!topic.more() || !connection->Socket().recv(value, zmq::recv_flags::dontwait)) {
                throw KivIllegalStateException("No value available for subscribed topic in SettingsManager");
            }
            AcquireMessageBytes(topic);
            AcquireMessageBytes(value);
            std::string text(static_cast<const char*>(topic.data()), topic.size());
            if (KeptInFile(text)) {
                m_topicMap[std::move(text)].value = msgpack::unpack(static_cast<const char*>(value.data()), value.size());
                changed = true;
            }
            return true;
        };
        for (;;) {
            if (take(zmq::recv_flags::none)) {
                continue;
            }
            // Quiet for a whole interval. Refused by the publisher, the
            // listener connects again; the publisher's hand-over waits for it.
            if (!connection->HasPeer()) {
                spdlog::info("SettingsManager :: the publisher refused the listener, connecting again");
                connection.reset();
                connection.emplace(context, m_listenerEndpoint, m_flushInterval);
            }
            if (m_onQuietInterval) {
                m_onQuietInterval();
            }
            bool stopping = false;
            {
                std::lock_guard lock(m_mutex);
                stopping = m_listenerState == kStopRequested;
            }
            if (stopping) {
                // A wait that timed out does not always see what arrived just
                // before; a stop must not lose it.
                while (take(zmq::recv_flags::dontwait)) {
                }
            }
            if (changed) {
                try {
                    PersistSettings();
                    changed = false;
                    if (writeFailing) {
                        spdlog::info("SettingsManager :: settings file written again");
                    }
                    writeFailing = false;
                } catch (const std::exception& e) {
                    // Kept as changed: retried at the next quiet interval.
                    if (!writeFailing) {
                        spdlog::error("SettingsManager :: cannot write the settings file, will retry: {}", e.what());
                    }
                    writeFailing = true;
                }
            }
            if (stopping) {
                break;
            }
        }
    } catch (const KivAppException& e) {
        spdlog::critical("Exception thrown in SettingsManager (exiting thread): {}", e.what());
        SetListenerState(kFailed);
    } catch (const zmq::error_t& e) {
        spdlog::critical("Connection failure in SettingsManager: errno {} (\"{}\")", e.num(), e.what());
        SetListenerState(kFailed);
    } catch (const std::exception& e) {
        spdlog::critical("Exception thrown in SettingsManager (exiting thread): {}", e.what());
        SetListenerState(kFailed);
    }
}

void SettingsManager::PersistSettings()
{
    CorvelRequestSetState request;
    for (const auto& [topic, stored] : m_topicMap) {
        request.stateMap.emplace(topic, stored.value.get());
    }
    msgpack::sbuffer buffer(1024);
    PackRequest(request, buffer);
    m_store->Write(buffer.data(), buffer.size());
}

// ---- default-settings recovery ----------------------------------------------

std::optional<std::vector<char>> ReadFileIfSizeInRange(const std::filesystem::path& path, std::size_t minimumSize,
                                                       std::size_t maximumSize)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return std::nullopt;
    }
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::size_t>(size) < minimumSize || static_cast<std::size_t>(size) > maximumSize ||
        !file.seekg(0)) {
        return std::nullopt;
    }
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !file.read(bytes.data(), size)) {
        return std::nullopt;
    }
    return bytes;
}

bool CopyDefaultSettings(const std::filesystem::path& defaultSettingsPath,
                         const std::filesystem::path& currentSettingsPath, std::size_t minimumSize,
                         std::size_t maximumSize)
{
    const std::optional<std::vector<char>> bytes = ReadFileIfSizeInRange(defaultSettingsPath, minimumSize, maximumSize);
    if (!bytes) {
        return false;
    }
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(currentSettingsPath, ec))) {
        const std::string base = currentSettingsPath.string() + ".rejected-" + UtcStamp();
        std::filesystem::path kept = base;
        for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(kept, ec)); ++n) {
            kept = base + "-" + std::to_string(n);
        }
        // A second name for the same file: the current one stays whole until
        // the default replaces it.
        std::filesystem::create_hard_link(currentSettingsPath, kept, ec);
        if (ec) {
            ec.clear();
            std::filesystem::copy_file(currentSettingsPath, kept, ec);
        }
        if (ec) {
            spdlog::error("CopyDefaultSettings :: cannot keep the rejected settings file as {}: {}", kept.string(),
                          ec.message());
            return false;
        }
        spdlog::warn("CopyDefaultSettings :: rejected settings file kept as {}", kept.string());
    }
    std::string problem;
    if (!Kiv::Platform::ReplaceFileDurably(currentSettingsPath, bytes->data(), bytes->size(), problem)) {
        spdlog::error("CopyDefaultSettings :: {}", problem);
        return false;
    }
    return true;
}
