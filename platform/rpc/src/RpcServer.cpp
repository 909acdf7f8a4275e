/*
 * Serves remote calls on Unix-domain sockets under a system folder. A process registers endpoints
 * and an interface in one shared server record, then gives a thread to RpcServerListen, which
 * accepts clients, checks their credentials and starts a reader thread per connection. A reader
 * hands each admitted request to a thread of its own, which finds the routine by procedure number
 * and sends back a response or a fault. When a client leaves, its reader waits for the running
 * calls and then runs down the contexts left open. Endpoints must be registered before listening,
 * and stopping drops them.
 */
#include "kiv/platform/Rpc.h"

#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace Kiv::Platform::Rpc {

namespace {

// Each call runs on its own thread, so this names the call in progress for code deep inside a
// routine. It is null on threads that are not running one.
thread_local ServerCall* t_current = nullptr;

void Diagnose(const std::string& text) { std::fprintf(stderr, "rpc runtime: %s\n", text.c_str()); }

// Without an access list everyone is admitted. With one, a match on either user or group is
// enough, and an empty list admits nobody. Only the single group id in the peer credentials is
// compared, not supplementary groups.
bool Allows(const SECURITY_DESCRIPTOR& descriptor, const ucred& peer)
{
    if (!descriptor.daclPresent) return true;
    return std::find(descriptor.uids.begin(), descriptor.uids.end(), peer.uid) != descriptor.uids.end() ||
           std::find(descriptor.gids.begin(), descriptor.gids.end(), peer.gid) != descriptor.gids.end();
}

// Zero is drawn again because on the wire it stands for a null context. Call threads share the
// generator, hence the mutex.
std::uint64_t NewContextId()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uint64_t id = 0;
    while (id == 0) id = generator();
    return id;
}

// For a served connection, the reader and each call thread hold a shared pointer, so the
// descriptor stays open until the last of them is done and a slow call cannot write to a reused
// number.
struct Connection {
    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    ucred peer{};
    std::mutex writeMutex;
    std::atomic<bool> gone{false};
    std::atomic<bool> ended{false};  // its reader has finished
    std::mutex mutex;  // guards the contexts and the call count
    std::condition_variable idle;
    std::map<std::uint64_t, void*> contexts;
    int activeCalls = 0;
    const ServerInterface* rundownInterface = nullptr;  // the interface its contexts came from

    // The flag is tested under the same lock the reader holds to set it, so no frame starts once
    // the connection is marked gone. The lock also keeps frames of different calls from mixing in
    // the stream.
    void Send(const Frame& frame)
    {
        std::lock_guard lock(writeMutex);
        if (gone) throw RpcFault(RPC_S_CALL_FAILED, "the client is gone");
        WriteFrame(fd, frame);
    }
    // An RpcFault while sending is swallowed, because this runs in catch handlers on threads where
    // an escaping exception would terminate the process.
    void SendFault(std::uint32_t callId, long status, const std::string& message)
    {
        WireWriter fault;
        fault.Long(static_cast<std::int32_t>(status));
        fault.WideString(Utf8ToUtf16(message));
        try {
            Send({callId, FrameKind::fault, 0, fault.Bytes()});
        } catch (const RpcFault&) {
        }
    }
};

class ServerCallImpl final : public ServerCall {
public:
    // The payload is copied and the reader points into that copy. m_payload must stay declared
    // before m_in, since members are initialised in declaration order.
    ServerCallImpl(std::shared_ptr<Connection> connection, const Frame& request)
        : m_connection(std::move(connection)), m_callId(request.callId), m_payload(request.payload),
          m_in(m_payload.data(), m_payload.size())
    {
    }
    void* Binding() override { return m_connection.get(); }
    WireReader& In() override { return m_in; }
    WireWriter& Out() override { return m_out; }
    void* ReadContext() override
    {
        const std::uint64_t id = m_in.ContextId();
        std::lock_guard lock(m_connection->mutex);
        const auto found = m_connection->contexts.find(id);
        // Ids are looked up per connection, so a handle opened by one client is unknown to
        // another, and a closed or invented id raises a fault instead of reaching a pointer.
        if (id == 0 || found == m_connection->contexts.end()) {
            throw RpcFault(RPC_X_SS_CONTEXT_MISMATCH, "the context handle is not one this connection holds");
        }
        return found->second;
    }
    // Updates the table to match what a routine did with its context, then writes the id the
    // client will hold. With previous P and a null value, the entry goes and 0 is written; with
    // the value still P, the old id is kept; with another value Q, the old entry goes and Q gets a
    // new id. A null previous matches no entry, so an opening routine simply adds one.
    void WriteContext(void* previous, void* value) override
    {
        std::lock_guard lock(m_connection->mutex);
        auto& contexts = m_connection->contexts;
        const auto held = std::find_if(contexts.begin(), contexts.end(),
                                       [&](const auto& entry) { return previous != nullptr && entry.second == previous; });
        if (value == nullptr) {
            if (held != contexts.end()) contexts.erase(held);
            m_out.ContextId(0);
            return;
        }
        if (held != contexts.end() && value == previous) {
            m_out.ContextId(held->first);
            return;
        }
        if (held != contexts.end()) contexts.erase(held);
        std::uint64_t id = NewContextId();
        while (contexts.count(id) != 0) id = NewContextId();
        contexts.emplace(id, value);
        m_out.ContextId(id);
    }
    // Sends the id of the call in progress, by which the client finds the handler given with that
    // call. It does not wait for an answer.
    void Callback(std::uint16_t procedure, const WireWriter& parameters) override
    {
        m_connection->Send({m_callId, FrameKind::callback, procedure, parameters.Bytes()});
    }
    // Lets a long routine notice that its client has left. The reader waits for the routine to
    // return before it runs down the contexts.
    bool ClientGone() const override { return m_connection->gone; }

    std::uint32_t CallId() const noexcept { return m_callId; }

private:
    std::shared_ptr<Connection> m_connection;
    std::uint32_t m_callId;
    std::vector<std::uint8_t> m_payload;
    WireReader m_in;
    WireWriter m_out;
};

struct Endpoint {
    fs::path path;
    int fd = -1;
    SECURITY_DESCRIPTOR security;
    dev_t device = 0;  // the socket file this endpoint made, to remove only that one
    ino_t inode = 0;
};

// Removes the endpoint's socket file unless another server has replaced it,
// then closes the socket: from then on a new server may take the name.
void CloseEndpoint(const Endpoint& endpoint)
{
    struct stat file {};
    if (::stat(endpoint.path.c_str(), &file) == 0 && file.st_dev == endpoint.device && file.st_ino == endpoint.inode) {
        ::unlink(endpoint.path.c_str());
    }
    ::close(endpoint.fd);
}

// One record for the process, guarded by its mutex except for the two atomics, which readers
// consult for each request without locking.
struct Server {
    std::mutex mutex;
    std::vector<Endpoint> endpoints;
    const ServerInterface* serverInterface = nullptr;
    SECURITY_DESCRIPTOR interfaceSecurity;
    std::atomic<unsigned> maxCalls{RPC_C_LISTEN_MAX_CALLS_DEFAULT};
    bool listening = false;
    // A byte written to wake[1] ends the poll in RpcServerListen. Both ends are -1 while nobody
    // listens.
    int wake[2] = {-1, -1};
    std::atomic<int> activeCalls{0};
};

Server& TheServer()
{
    static Server server;
    return server;
}

// A listening socket there already answers (or its queue is full): a live
// process serves it. A socket file nobody listens on refuses at once.
bool Answers(const fs::path& path)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool answers = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                         errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return answers;
}

// Turns a routine's result into a response and an exception into a fault, whether the routine
// raised it or the sending did. A result of 70000 bytes, for instance, is over the frame limit and
// reaches the client as an RPC_S_INVALID_ARG fault.
void RunCall(Server& server, const std::shared_ptr<Connection>& connection, const Frame& request)
{
    ServerCallImpl call(connection, request);
    t_current = &call;
    try {
        const ServerInterface* served = nullptr;
        {
            std::lock_guard lock(server.mutex);
            // The pointer is read under the lock but used after it is released, so an interface
            // must stay alive until its running calls and rundowns end, even once unregistered.
            served = server.serverInterface;
        }
        if (served == nullptr) throw RpcFault(RPC_S_UNKNOWN_IF, "no interface is registered");
        if (request.procedure >= served->routineCount) {
            throw RpcFault(RPC_S_PROCNUM_OUT_OF_RANGE, "procedure " + std::to_string(request.procedure) + " does not exist");
        }
        {
            std::lock_guard lock(connection->mutex);
            // Set before the routine can open a context, since the rundown at the end of the
            // connection looks here and not at the server record.
            connection->rundownInterface = served;
        }
        served->routines[request.procedure](call);
        connection->Send({call.CallId(), FrameKind::response, request.procedure, call.Out().Bytes()});
    } catch (const RpcFault& fault) {
        connection->SendFault(call.CallId(), fault.Status(), fault.what());
    } catch (const std::exception& e) {
        Diagnose(std::string("procedure ") + std::to_string(request.procedure) + " failed: " + e.what());
        connection->SendFault(call.CallId(), RPC_S_CALL_FAILED, e.what());
    } catch (...) {
        connection->SendFault(call.CallId(), RPC_S_CALL_FAILED, "the call failed");
    }
    t_current = nullptr;
}

void ServeConnection(Server& server, std::shared_ptr<Connection> connection)
{
    for (;;) {
        Frame frame;
        try {
            if (!ReadFrame(connection->fd, frame)) break;
        } catch (const RpcFault& fault) {
            Diagnose(std::string("dropping a client (uid ") + std::to_string(connection->peer.uid) + "): " + fault.what());
            // Call id 0 marks a fault of the whole connection. After a bad frame the start of the
            // next one is unknown, so reading cannot go on.
            connection->SendFault(0, fault.Status(), fault.what());
            break;
        }
        if (frame.kind != FrameKind::request) {
            connection->SendFault(frame.callId, RPC_X_BAD_STUB_DATA, "only requests are served");
            continue;
        }
        // The count is raised first and taken back when over the limit, so two readers cannot both
        // claim the last slot. With a limit of 2, calls that find 0 or 1 are admitted and one that
        // finds 2 gets a fault; the connection stays usable.
        if (server.activeCalls.fetch_add(1) >= static_cast<int>(server.maxCalls)) {
            server.activeCalls.fetch_sub(1);
            connection->SendFault(frame.callId, RPC_S_SERVER_TOO_BUSY, "too many calls at once");
            continue;
        }
        {
            std::lock_guard lock(connection->mutex);
            // Counted here and not in the new thread, or the wait below could see zero before that
            // thread has started.
            ++connection->activeCalls;
        }
        // A thread per call lets the reader go on to later requests, so calls of one client may
        // overlap and finish in another order. The captured pointer keeps the connection alive,
        // and the count drops under its mutex so that the waiting reader cannot miss the wakeup.
        std::thread([&server, connection, frame = std::move(frame)] {
            RunCall(server, connection, frame);
            server.activeCalls.fetch_sub(1);
            std::lock_guard lock(connection->mutex);
            if (--connection->activeCalls == 0) connection->idle.notify_all();
        }).detach();
    }
    // The client is gone: calls in progress see it, then its contexts run down.
    {
        std::lock_guard lock(connection->writeMutex);
        connection->gone = true;
        ::shutdown(connection->fd, SHUT_RDWR);
    }
    std::map<std::uint64_t, void*> left;
    {
        std::unique_lock lock(connection->mutex);
        // Once the count is zero no call can use or add a context, because this thread is the one
        // that starts them. Swapping the map out lets the rundown routines run without the mutex.
        connection->idle.wait(lock, [&] { return connection->activeCalls == 0; });
        left.swap(connection->contexts);
    }
    // The interface may be unregistered by now; its contexts still run down.
    const ServerInterface* served = connection->rundownInterface;
    for (const auto& [id, value] : left) {
        if (served != nullptr && served->rundown != nullptr) {
            // A standard exception from one rundown is logged and the remaining contexts still get
            // theirs.
            try {
                served->rundown(value);
            } catch (const std::exception& e) {
                Diagnose(std::string("a context rundown failed: ") + e.what());
            }
        }
    }
    // Set last, because the listener joins this thread once it sees the flag and should then have
    // almost nothing to wait for.
    connection->ended = true;
}

}  // namespace

ServerCall* ServerCall::Current() { return t_current; }

// Client and server both derive the socket path here, so the same name leads them to the same
// file: endpoint demo ends in rpc/ncalrpc/demo.
fs::path EndpointPath(std::u16string_view endpoint)
{
    return SystemFolder() / "rpc" / "ncalrpc" / Utf16ToUtf8(endpoint);
}

}  // namespace Kiv::Platform::Rpc

using namespace Kiv::Platform::Rpc;

fs::path CapabilityFile(std::u16string_view capabilityName)
{
    return Kiv::Platform::SystemFolder() / "config" / "capabilities" / Kiv::Platform::Utf16ToUtf8(capabilityName);
}

// Builds an access list from the capability's file, with one entry per line such as "uid 1000" or
// "gid 50". Lines that do not parse, negative ids and other kinds are skipped, so a file without a
// usable entry gives a list that admits nobody. The output is written only on success.
BOOL DeriveCapabilitySidsFromName(const WCHAR* capabilityName, SECURITY_DESCRIPTOR* allowed)
{
    if (capabilityName == nullptr || allowed == nullptr) return FALSE;
    std::ifstream file(CapabilityFile(capabilityName));
    if (!file) return FALSE;
    SECURITY_DESCRIPTOR result;
    result.daclPresent = true;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string kind;
        long long id = -1;
        if (!(fields >> kind >> id) || id < 0) continue;
        if (kind == "uid") result.uids.push_back(static_cast<uid_t>(id));
        if (kind == "gid") result.gids.push_back(static_cast<gid_t>(id));
    }
    *allowed = std::move(result);
    return TRUE;
}

RPC_STATUS RpcServerUseProtseqEpW(const WCHAR* protseq, unsigned maxCalls, const WCHAR* endpoint,
                                  const SECURITY_DESCRIPTOR* securityDescriptor)
{
    if (protseq == nullptr || std::u16string_view(protseq) != u"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
    if (endpoint == nullptr) return RPC_S_INVALID_ENDPOINT_FORMAT;
    const std::u16string_view name(endpoint);
    // The name becomes a single file name in the endpoint folder, so separators and the two dot
    // names, which would lead elsewhere, are refused.
    if (name.empty() || name.find_first_of(u"/\\") != std::u16string_view::npos || name == u"." || name == u"..") {
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    Server& server = TheServer();
    std::lock_guard lock(server.mutex);
    const fs::path path = EndpointPath(name);
    for (const Endpoint& existing : server.endpoints) {
        // Registering a name again succeeds but changes nothing: the first security descriptor and
        // the call limit stay.
        if (existing.path == path) return RPC_S_OK;
    }
    // Room is needed for the terminating null: with the 108-byte sun_path of Linux, a path of up
    // to 107 bytes fits.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::error_code error;
    // True when this call made the folder. Its mode is then set explicitly, since the umask may
    // have altered it; a folder found in place is judged by the mode it has.
    const bool made = fs::create_directories(path.parent_path(), error);
    // Only the owner may add or replace endpoints: a folder that another user
    // owns, or that others may write, is not used.
    const std::string where = path.parent_path().string();
    struct stat folder {};
    // lstat does not follow a symbolic link, so a link in the folder's place counts as not a
    // folder.
    if (::lstat(where.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        Diagnose("refusing the endpoint folder " + where + ": not a folder");
        return RPC_S_ACCESS_DENIED;
    }
    if (folder.st_uid != ::geteuid()) {
        Diagnose("refusing the endpoint folder " + where + ": owned by uid " + std::to_string(folder.st_uid) +
                 ", not by this process (uid " + std::to_string(::geteuid()) + ")");
        return RPC_S_ACCESS_DENIED;
    }
    if (made) {
        ::chmod(where.c_str(), 0755);
    } else if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.st_mode & 07777));
        Diagnose("refusing the endpoint folder " + where + ": writable by others (mode " + mode + ")");
        return RPC_S_ACCESS_DENIED;
    }
    // Binding fails on a path that exists, so a socket file left by a dead server must go first.
    // The probe comes before the removal to spare the socket of a live one.
    if (Answers(path)) return RPC_S_DUPLICATE_ENDPOINT;
    ::unlink(path.c_str());

    Endpoint added;
    added.path = path;
    added.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (added.fd < 0 || ::bind(added.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(added.fd, 64) != 0) {
        if (added.fd >= 0) ::close(added.fd);
        return RPC_S_DUPLICATE_ENDPOINT;
    }
    // Reachable by everyone; the credentials decide.
    ::chmod(path.c_str(), 0666);
    struct stat bound {};
    if (::stat(path.c_str(), &bound) == 0) {
        added.device = bound.st_dev;
        added.inode = bound.st_ino;
    }
    if (securityDescriptor != nullptr) added.security = *securityDescriptor;
    server.endpoints.push_back(std::move(added));
    // Here the limit can go down but not up: from 100, a request for 10 gives 10, while 500 or 0
    // leaves 100. It does not fall below 1.
    server.maxCalls = std::max(1u, std::min(server.maxCalls.load(), maxCalls == 0 ? server.maxCalls.load() : maxCalls));
    return RPC_S_OK;
}

// There is one interface slot, so a second registration replaces the first. The interface is kept
// by pointer, while the descriptor is copied and a null one resets it to the default. Clients are
// checked when they connect, so a new descriptor does not affect those already accepted.
RPC_STATUS RpcServerRegisterIf3(const ServerInterface* serverInterface, const GUID*, void*, unsigned, unsigned maxCalls,
                                unsigned, void*, const SECURITY_DESCRIPTOR* securityDescriptor)
{
    if (serverInterface == nullptr) return RPC_S_INVALID_ARG;
    Server& server = TheServer();
    std::lock_guard lock(server.mutex);
    server.serverInterface = serverInterface;
    server.interfaceSecurity = securityDescriptor != nullptr ? *securityDescriptor : SECURITY_DESCRIPTOR{};
    if (maxCalls != 0) server.maxCalls = maxCalls;
    return RPC_S_OK;
}

// A null interface matches whatever is registered. Calls past their lookup go on; later ones, even
// on open connections, fail with RPC_S_UNKNOWN_IF.
RPC_STATUS RpcServerUnregisterIf(const ServerInterface* serverInterface, const GUID*, unsigned)
{
    Server& server = TheServer();
    std::lock_guard lock(server.mutex);
    if (serverInterface != nullptr && server.serverInterface != serverInterface) return RPC_S_UNKNOWN_IF;
    server.serverInterface = nullptr;
    return RPC_S_OK;
}

// Blocks the calling thread until RpcMgmtStopServerListening wakes it, and returns after the
// readers, their calls and the rundowns have finished. A request not to wait is refused.
RPC_STATUS RpcServerListen(unsigned, unsigned maxCalls, unsigned dontWait)
{
    if (dontWait != 0) return RPC_S_INVALID_ARG;
    Server& server = TheServer();
    std::vector<Endpoint> endpoints;
    int wake = -1;
    {
        std::lock_guard lock(server.mutex);
        if (server.listening) return RPC_S_ALREADY_LISTENING;
        if (server.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
        if (::pipe2(server.wake, O_CLOEXEC) != 0) return RPC_S_OUT_OF_MEMORY;
        server.listening = true;
        if (maxCalls != 0) server.maxCalls = maxCalls;
        // The loop works on this copy without the lock, so it does not watch endpoints added
        // later.
        endpoints = server.endpoints;
        wake = server.wake[0];
    }
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::thread> readers;
    for (;;) {
        // Slot 0 is the wake pipe, so watched[i] belongs to endpoints[i - 1]. A poll interrupted
        // by a signal starts over.
        std::vector<pollfd> watched{{wake, POLLIN, 0}};
        for (const Endpoint& endpoint : endpoints) watched.push_back({endpoint.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents != 0) break;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(endpoints[i - 1].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto connection = std::make_shared<Connection>();
            connection->fd = fd;
            socklen_t length = sizeof connection->peer;
            SECURITY_DESCRIPTOR interfaceSecurity;
            {
                std::lock_guard lock(server.mutex);
                interfaceSecurity = server.interfaceSecurity;
            }
            // A client must pass both the endpoint's descriptor and the interface's. This is
            // decided once per connection, not per call, from the credentials the kernel recorded
            // at connect.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connection->peer, &length) != 0 ||
                !Allows(endpoints[i - 1].security, connection->peer) || !Allows(interfaceSecurity, connection->peer)) {
                Diagnose("refused a client: uid " + std::to_string(connection->peer.uid) + " gid " +
                         std::to_string(connection->peer.gid) + " is not allowed");
                connection->SendFault(0, RPC_S_ACCESS_DENIED, "access denied");
                ::close(fd);
                continue;
            }
            // Connections that ended are let go as new ones come.
            for (std::size_t k = 0; k < connections.size();) {
                // The two vectors run in parallel, so both lose index k, and k stays put because
                // the next pair has moved into its place.
                if (connections[k]->ended) {
                    readers[k].join();
                    readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(k));
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(k));
                } else {
                    ++k;
                }
            }
            connections.push_back(connection);
            readers.emplace_back([&server, connection] { ServeConnection(server, connection); });
        }
    }
    // The endpoints close before the calls in flight end, so that the name is
    // free as soon as listening stops.
    {
        std::lock_guard lock(server.mutex);
        for (const Endpoint& endpoint : server.endpoints) CloseEndpoint(endpoint);
        server.endpoints.clear();
    }
    // Makes each blocked reader see the end of its stream, after which it waits for its calls and
    // runs down its contexts. A routine that does not return keeps the join below waiting.
    for (const auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
    for (std::thread& reader : readers) reader.join();
    // The pipe closes under the lock, so a stop request cannot write to a closed descriptor.
    // Listening again needs endpoints registered anew.
    std::lock_guard lock(server.mutex);
    ::close(server.wake[0]);
    ::close(server.wake[1]);
    server.wake[0] = server.wake[1] = -1;
    server.listening = false;
    return RPC_S_OK;
}

// Returns once the wake byte is written, without waiting for the listener to finish, so a routine
// can stop its own server without blocking on itself.
RPC_STATUS RpcMgmtStopServerListening(void*)
{
    Server& server = TheServer();
    std::lock_guard lock(server.mutex);
    if (!server.listening) return RPC_S_NOT_LISTENING;
    const char byte = 1;
    return ::write(server.wake[1], &byte, 1) == 1 ? RPC_S_OK : RPC_S_CALL_FAILED;
}

// Meant for use inside a routine, where RunCall catches the fault and sends its status to the
// client.
void RpcRaiseException(RPC_STATUS status)
{
    throw RpcFault(status, status == RPC_X_SS_CONTEXT_MISMATCH ? "the context handle is not one the server holds"
                                                              : "the server raised status " + std::to_string(status));
}

// Still reports listening while a stop waits for calls to end, because the flag falls at the very
// end of RpcServerListen.
RPC_STATUS RpcMgmtIsServerListening(void*)
{
    Server& server = TheServer();
    std::lock_guard lock(server.mutex);
    return server.listening ? RPC_S_OK : RPC_S_NOT_LISTENING;
}
