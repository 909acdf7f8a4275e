// The local RPC stand-in end to end over its Unix socket: calls, opaque
// context ids bound to their connection, callbacks tied to the waiting call,
// concurrent calls on one binding, the credential check before any routine,
// refused frames, and the rundown of a vanished client's contexts.
#include "kiv/platform/Rpc.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace {

using namespace Kiv::Platform::Rpc;

// What the test interface's routines saw.
struct Record {
    // Guards the fields below: routines and rundowns write them on the server's threads while the
    // test thread reads them.
    std::mutex mutex;
    // Signalled on a release and on each rundown, but not when a routine is counted, so waits on
    // `routinesRun` have to poll.
    std::condition_variable changed;
    // Every routine in the table counts itself before it reads a parameter, so zero shows that a
    // call was refused ahead of its routine. Rundowns are not counted.
    int routinesRun = 0;
    std::set<std::uintptr_t> opened;    // context values handed out
    std::vector<std::int32_t> rundown;  // the values of contexts run down
    bool waitSawClientGone = false;
    // Lets Wait and Hold return. Nothing sets it back, so once it is true, later waits in the same
    // test end at once.
    bool release = false;
};
// The routines are plain functions with no argument for test state, so they find the running
// test's record here. It must be set for as long as a routine or a rundown can run, because they
// use it without a null check.
Record* g_record = nullptr;

void CountRoutine()
{
    std::lock_guard lock(g_record->mutex);
    ++g_record->routinesRun;
}

// The context is the address of a heap integer holding the caller's value. Close frees it, or
// Rundown does when the client never closed it. The address goes into `opened` so that a test can
// check it is not what the client receives.
void Open(ServerCall& call)
{
    CountRoutine();
    auto* value = new std::int32_t(call.In().Long());
    {
        std::lock_guard lock(g_record->mutex);
        g_record->opened.insert(reinterpret_cast<std::uintptr_t>(value));
    }
    // Null as the old context and a value as the new one opens a context. Close passes them the
    // other way round to end it.
    call.WriteContext(nullptr, value);
}

// Frees the integer and puts null in the context's place. The client then reads id 0, and its old
// id no longer matches anything.
void Close(ServerCall& call)
{
    CountRoutine();
    void* context = call.ReadContext();
    delete static_cast<std::int32_t*>(context);
    call.WriteContext(context, nullptr);
}

// Echoes a string with the context's value.
void Echo(ServerCall& call)
{
    // The reads and writes below keep the order EchoCall uses: context id then string going in,
    // string then number coming back. Changing one side alone breaks the decoding.
    CountRoutine();
    const auto* value = static_cast<std::int32_t*>(call.ReadContext());
    const std::u16string text = call.In().WideString();
    call.Out().WideString(text);
    call.Out().Long(*value);
}

// Calls back `count` times, then waits for the release or the client's end.
void Wait(ServerCall& call)
{
    CountRoutine();
    // The value is not needed, but the id stands before the count in the payload and has to be
    // read first.
    call.ReadContext();
    const std::int32_t count = call.In().Long();
    for (std::int32_t i = 0; i < count; ++i) {
        // Each callback carries its index, so a count of 3 sends 0, 1, 2 and the client can check
        // both number and order.
        WireWriter parameters;
        parameters.Long(i);
        call.Callback(7, parameters);
    }
    // The timed wait gives up this mutex while it sleeps, so Release and other routines can take
    // it. It is bounded at 20 ms because only a release or a rundown signals `changed`, and the
    // client's end has to be polled for.
    std::unique_lock lock(g_record->mutex);
    while (!g_record->release && !call.ClientGone()) g_record->changed.wait_for(lock, std::chrono::milliseconds(20));
    g_record->waitSawClientGone = call.ClientGone();
    call.Out().Boolean(true);
}

// Leaves by a C++ exception. The client is expected to see RPC_S_CALL_FAILED, and the server to go
// on serving.
void Throws(ServerCall& call)
{
    CountRoutine();
    throw std::runtime_error("the routine failed");
}

// A call that ends only when released, whatever happens to its client.
void Hold(ServerCall&)
{
    CountRoutine();
    std::unique_lock lock(g_record->mutex);
    // The predicate returns at once when the release came first and ignores other wakeups.
    // ClientGone() is not looked at, so a test that calls this must release it before it joins the
    // listener.
    g_record->changed.wait(lock, [] { return g_record->release; });
}

// Takes over ownership of a context whose client left without closing it. The value is copied into
// the record before the delete, and the notification wakes a test waiting for the rundown count.
void Rundown(void* context)
{
    auto* value = static_cast<std::int32_t*>(context);
    {
        std::lock_guard lock(g_record->mutex);
        g_record->rundown.push_back(*value);
        g_record->changed.notify_all();
    }
    delete value;
}

// The position is the procedure number the tests call by: 0 Open, 1 Close, 2 Echo, 3 Wait, 4
// Throws, 5 Hold. Reordering the table changes what those calls run.
constexpr ServerRoutine kRoutines[] = {&Open, &Close, &Echo, &Wait, &Throws, &Hold};
constexpr std::uint16_t kHold = 5;
// The 6 has to follow the length of `kRoutines`. One test calls procedure 6 as the first number
// out of range.
const ServerInterface kInterface{{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, 1, 0, kRoutines, 6, &Rundown};
constexpr const char16_t* kEndpoint = u"RuntimeTestEndpoint";

// The path has to fit `sun_path` with its terminating null; snprintf would cut a longer one
// without an error here.
sockaddr_un AddressOf(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// Another server's listening socket at `path`; -1 when it cannot bind.
int ListenAt(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = AddressOf(path);
    // Binding creates the socket file and fails if a file is already there, even one left by a
    // closed socket, so callers unlink a stale one first. On success the caller owns the
    // descriptor.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket at `path`, even one whose queue is full.
bool Answers(const std::filesystem::path& path)
{
    // Non-blocking, so a full queue gives EAGAIN at once instead of making the test wait.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_un address = AddressOf(path);
    // A missing file or one with no listener fails with another error and counts as no answer.
    // `errno` is read before the close below, which could change it.
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

// Runs one server per test: Serve sets up the endpoint and the interface and listens on a thread,
// and TearDown undoes it in an order that lets running calls finish. Tests that need other limits
// or a failing setup call the RPC functions themselves and then StartListening.
class RpcRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { g_record = &record; }

    // The same allow list goes to the endpoint and to the interface. A failed ASSERT here leaves
    // only this helper, so the test body goes on without a listener.
    void Serve(const SECURITY_DESCRIPTOR& security)
    {
        ASSERT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIf3(&kInterface, nullptr, nullptr, RPC_IF_AUTOLISTEN | RPC_IF_ALLOW_LOCAL_ONLY,
                                       RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0, nullptr, &security),
                  RPC_S_OK);
        StartListening();
    }

    void StartListening(unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT)
    {
        // RpcServerListen blocks until the server is stopped, hence the thread. It writes
        // `listenStatus`, which may be read only after the join.
        listener = std::thread([this, maxCalls] { listenStatus = RpcServerListen(1, maxCalls, 0); });
        // Waits until the server reports that it listens, so the test's first call does not race
        // the start. It gives up quietly after 3000 tries of 1 ms.
        for (int i = 0; i < 3000 && RpcMgmtIsServerListening(nullptr) != RPC_S_OK; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Release()
    {
        // The flag changes under the mutex, so a routine cannot check it, miss the notification
        // and then sleep.
        std::lock_guard lock(record.mutex);
        record.release = true;
        record.changed.notify_all();
    }

    void StopListening()
    {
        // A test may stop the server itself, or never start it; TearDown's later call then does
        // nothing.
        if (!listener.joinable()) return;
        EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
        listener.join();
        EXPECT_EQ(listenStatus, RPC_S_OK);
    }

    void TearDown() override
    {
        // The release comes first because the listener's join would otherwise wait for a routine
        // still held in Wait or Hold. The record pointer is cleared last, after the server has
        // stopped and the interface is gone.
        Release();
        StopListening();
        RpcServerUnregisterIf(&kInterface, nullptr, 0);
        g_record = nullptr;
    }

    // An allow list with this one uid in it. Tests pass their own uid to be admitted and that uid
    // plus one to be refused.
    static SECURITY_DESCRIPTOR Allowing(uid_t uid)
    {
        SECURITY_DESCRIPTOR security;
        security.daclPresent = true;
        security.uids = {uid};
        return security;
    }

    // Calls procedure 0. The id returned is good only on the binding that opened it.
    static std::uint64_t OpenContext(ClientBinding& binding, std::int32_t value)
    {
        WireWriter parameters;
        parameters.Long(value);
        const auto reply = binding.Call(0, parameters);
        return WireReader(reply.data(), reply.size()).ContextId();
    }

    static std::pair<std::u16string, std::int32_t> EchoCall(ClientBinding& binding, std::uint64_t context,
                                                            std::u16string_view text)
    {
        WireWriter parameters;
        parameters.ContextId(context);
        parameters.WideString(text);
        const auto reply = binding.Call(2, parameters);
        WireReader reader(reply.data(), reply.size());
        // Read in a statement of its own because the string comes before the number in the reply.
        std::u16string echoed = reader.WideString();
        return {echoed, reader.Long()};
    }

    // Turns a fault into its status so that tests can compare it, and gives RPC_S_OK when the call
    // returns. Other exceptions pass through.
    static long FaultOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const RpcFault& fault) {
            return fault.Status();
        }
        return RPC_S_OK;
    }

    // Declared first, so it outlives the other members. The endpoint's socket lies under this
    // root.
    Kiv::Testing::TempSystemRoot root;
    Record record;
    // Must be joined before the fixture is destroyed, since destroying a joinable thread ends the
    // process.
    std::thread listener;
    RPC_STATUS listenStatus = -1;
};

TEST_F(RpcRuntimeTest, CallsRunConcurrentlyWithCallbacksTiedToTheirCall)
{
    Serve(Allowing(::getuid()));
    ClientBinding binding(kEndpoint);
    const std::uint64_t first = OpenContext(binding, 41);
    const std::uint64_t second = OpenContext(binding, 42);
    // Zero is the null context's id, so a real context must have another one.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    {
        std::lock_guard lock(record.mutex);
        for (const std::uintptr_t value : record.opened) EXPECT_NE(first, value) << "an address crossed the wire";
    }
    // The accented letter takes one UTF-16 unit and the symbol after it a surrogate pair, so both
    // forms have to survive the round trip.
    const std::u16string text = u"GEQ Band3 Gain \u00e9\U0001F50A";
    EXPECT_EQ(EchoCall(binding, first, text), std::make_pair(text, 41));
    EXPECT_EQ(EchoCall(binding, second, u""), std::make_pair(std::u16string(), 42));

    // A call that waits gets its callbacks while the binding goes on calling.
    std::vector<std::int32_t> callbacks;
    std::mutex callbacksMutex;
    // Needs its own thread: after three callbacks the routine waits for the release further down.
    std::thread waiting([&] {
        WireWriter parameters;
        parameters.ContextId(first);
        parameters.Long(3);
        binding.Call(3, parameters, [&](std::uint16_t procedure, WireReader& reader) {
            EXPECT_EQ(procedure, 7);
            std::lock_guard lock(callbacksMutex);
            callbacks.push_back(reader.Long());
        });
    });
    // A binding that ran one call at a time would hang here behind the waiting call, which is
    // released only after this loop.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(EchoCall(binding, second, u"x").second, 42);
    {
        std::lock_guard lock(record.mutex);
        record.release = true;
        record.changed.notify_all();
    }
    waiting.join();
    // Read without the mutex because the thread that made the call has been joined.
    EXPECT_EQ(callbacks, (std::vector<std::int32_t>{0, 1, 2}));

    // Closing gives back id 0, and a further use of the old id must fault, since its integer has
    // been freed.
    WireWriter closing;
    closing.ContextId(first);
    const auto reply = binding.Call(1, closing);
    EXPECT_EQ(WireReader(reply.data(), reply.size()).ContextId(), 0u);
    EXPECT_EQ(FaultOf([&] { EchoCall(binding, first, u"closed"); }), RPC_X_SS_CONTEXT_MISMATCH);
}

TEST_F(RpcRuntimeTest, AClientNotOnTheAllowListIsRefusedBeforeAnyRoutine)
{
    // A list that exists but lacks the caller. Run as root it holds uid 1, so root too must be
    // refused when it is not listed.
    Serve(Allowing(::getuid() + 1));
    ClientBinding binding(kEndpoint);
    EXPECT_EQ(FaultOf([&] { OpenContext(binding, 1); }), RPC_S_ACCESS_DENIED);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.routinesRun, 0);
}

// A raw connection to the endpoint.
int RawConnection()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", EndpointPath(kEndpoint).c_str());
    // EXPECT rather than ASSERT, which cannot return from a function with a result. The caller
    // closes the descriptor.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// How a peer process fared with its first call.
enum class PeerOutcome { served = 0, refused = 1, failed = 2 };
// Lets a failed comparison print a word instead of a number. The names are indexed by the enum's
// values and must keep their order.
std::ostream& operator<<(std::ostream& out, PeerOutcome outcome)
{
    const char* names[] = {"served", "refused", "failed"};
    return out << names[static_cast<int>(outcome)];
}

// A process of its own with these ids (none supplementary) connects and opens
// a context. The child starts no thread: one raw connection and one frame.
PeerOutcome CallAs(uid_t uid, gid_t gid)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Starts as failed, so an early way out reports just that. The value travels to the parent
        // as the exit status, by `_exit`, so the child does not run the exit handlers it copied
        // from the test process.
        PeerOutcome outcome = PeerOutcome::failed;
        // Groups go first, then the gid, then the uid: after giving up root's uid the process
        // could no longer change its groups. A failed step stops the chain and leaves the outcome
        // as failed.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            try {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", EndpointPath(kEndpoint).c_str());
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    WireWriter parameters;
                    parameters.Long(5);
                    try {
                        WriteFrame(fd, {1, FrameKind::request, 0, parameters.Bytes()});
                    } catch (const RpcFault&) {
                        // A refusal may close the connection before the request: its fault is still there to read.
                    }
                    Frame reply;
                    if (ReadFrame(fd, reply) && reply.kind == FrameKind::response) outcome = PeerOutcome::served;
                    if (reply.kind == FrameKind::fault &&
                        WireReader(reply.payload.data(), reply.payload.size()).Long() == RPC_S_ACCESS_DENIED) {
                        outcome = PeerOutcome::refused;
                    }
                }
            } catch (const RpcFault&) {
            }
        }
        ::_exit(static_cast<int>(outcome));
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, has no outcome to read and counts as
    // failed.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return PeerOutcome::failed;
    return static_cast<PeerOutcome>(WEXITSTATUS(status));
}

TEST_F(RpcRuntimeTest, TheAllowListAdmitsAPeerByItsUidOrItsGidEachFromItsOwnLine)
{
    if (::geteuid() != 0) GTEST_SKIP() << "peers of other ids need root";
    // The peers must reach the socket through the test's private root.
    for (std::filesystem::path folder = EndpointPath(kEndpoint).parent_path(); folder != root.Path().parent_path();
         folder = folder.parent_path()) {
        // Applies to each folder from the endpoint's up to the root itself, as the loop ends at
        // the root's parent. A peer needs search permission on all of them to connect, and 0755
        // gives it without letting others write.
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    constexpr uid_t uid = 12345;  // the peer's ids, different numbers
    constexpr gid_t gid = 23456;
    struct Case {
        const char* lines;
        PeerOutcome outcome;
    };
    // The last two cases swap the peer's numbers: a check that pooled uids and gids in one list
    // would admit 23456 from a uid line.
    const Case cases[] = {
        {"uid 12345\n", PeerOutcome::served},
        {"gid 23456\n", PeerOutcome::served},
        {"uid 12345\ngid 23456\n", PeerOutcome::served},
        {"uid 54321\ngid 65432\n", PeerOutcome::refused},
        {"uid 23456\n", PeerOutcome::refused},  // the peer's gid, on a uid line
        {"gid 12345\n", PeerOutcome::refused},  // the peer's uid, on a gid line
    };
    std::filesystem::create_directories(CapabilityFile(u"Peer.app_1").parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Kiv::Testing::WriteFile(CapabilityFile(u"Peer.app_1"), c.lines);
        SECURITY_DESCRIPTOR security;
        ASSERT_TRUE(DeriveCapabilitySidsFromName(u"Peer.app_1", &security));
        // Each round serves with the list just read from the file. The stop at its end has to
        // close the endpoint before the next round registers the same name.
        Serve(security);
        EXPECT_EQ(CallAs(uid, gid), c.outcome);
        StopListening();
    }
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.routinesRun, 3);  // one per admitted peer, none for the refused
}

TEST_F(RpcRuntimeTest, AnEndpointFolderOthersCouldWriteIsRefusedWithItsReason)
{
    const std::filesystem::path folder = EndpointPath(kEndpoint).parent_path();
    struct Case {
        const char* what;
        uid_t owner;  // ~0: the test's own
        mode_t mode;
        const char* reason;
    };
    // 0775 adds write permission for the group and 0757 for others; either one alone must be
    // enough for a refusal.
    const Case cases[] = {
        {"a group-writable folder", static_cast<uid_t>(-1), 0775, "writable by others"},
        {"an other-writable folder", static_cast<uid_t>(-1), 0757, "writable by others"},
        {"another user's folder", 12345, 0755, "owned by uid 12345"},  // last: it needs root
    };
    const SECURITY_DESCRIPTOR security = Allowing(::getuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(folder);
        // Set explicitly because the mode create_directories gives depends on the umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            if (::geteuid() != 0) GTEST_SKIP() << "a folder of another owner needs root";
            // The group argument of -1 leaves the group as it is, so only the owner differs from a
            // good folder.
            ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        ::testing::internal::CaptureStderr();
        // The status says only that access was denied. The folder and the reason are looked for in
        // stderr, which is why it is captured around this call.
        EXPECT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_ACCESS_DENIED);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(folder.string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(EndpointPath(kEndpoint)));
        // The next case must start from a new folder owned by the test, not from one with this
        // case's mode or owner.
        std::filesystem::remove_all(folder);
    }
    // A folder of its own that only it may write is used.
    EXPECT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_OK);
    // Listening gives TearDown something to stop, which closes the endpoint registered above.
    StartListening();
}

TEST_F(RpcRuntimeTest, CallsUpToTheLimitRunAndOneMoreIsTooBusy)
{
    constexpr unsigned limit = 3;
    const SECURITY_DESCRIPTOR security = Allowing(::getuid());
    ASSERT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_OK);
    // The limit is set on the interface here and again for the whole server in StartListening.
    ASSERT_EQ(RpcServerRegisterIf3(&kInterface, nullptr, nullptr, RPC_IF_AUTOLISTEN, limit, 0, nullptr, &security),
              RPC_S_OK);
    StartListening(limit);
    ClientBinding binding(kEndpoint);
    const std::uint64_t context = OpenContext(binding, 9);
    std::vector<std::thread> waiting;
    std::atomic<int> waitFaults{0};
    for (unsigned i = 0; i < limit; ++i) {
        waiting.emplace_back([&] {
            WireWriter parameters;
            parameters.ContextId(context);
            // No callbacks, so each routine goes straight to waiting and keeps its slot.
            parameters.Long(0);
            // The open's slot is given back just after its reply: a first try may find it still held.
            long status = RPC_S_SERVER_TOO_BUSY;
            for (int i = 0; i < 1000 && status == RPC_S_SERVER_TOO_BUSY; ++i) {
                status = FaultOf([&] { binding.Call(3, parameters); });
                if (status == RPC_S_SERVER_TOO_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (status != RPC_S_OK) ++waitFaults;
        });
    }
    // Each of them runs (the open and `limit` waits) ...
    {
        std::unique_lock lock(record.mutex);
        // Polls for limit + 1 = 4 routines, the open and three waits. The lock is dropped during
        // each sleep so that the routines can count themselves.
        for (int i = 0; i < 3000 && record.routinesRun < static_cast<int>(limit) + 1; ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        EXPECT_EQ(record.routinesRun, static_cast<int>(limit) + 1);
    }
    // ... and one more is turned away before its routine.
    EXPECT_EQ(FaultOf([&] { EchoCall(binding, context, u"one over"); }), RPC_S_SERVER_TOO_BUSY);
    Release();
    for (std::thread& thread : waiting) thread.join();
    EXPECT_EQ(waitFaults, 0);
    {
        std::lock_guard lock(record.mutex);
        // Still 4: neither the refused echo nor any wait that was first turned away reached a
        // routine.
        EXPECT_EQ(record.routinesRun, static_cast<int>(limit) + 1);
    }
    // Once they end, calls are taken again.
    long status = RPC_S_SERVER_TOO_BUSY;
    // A slot may be given back a little after its reply, so the first tries can still find the
    // server busy.
    for (int i = 0; i < 3000 && status == RPC_S_SERVER_TOO_BUSY; ++i) {
        status = FaultOf([&] { EchoCall(binding, context, u"after"); });
        if (status == RPC_S_SERVER_TOO_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(status, RPC_S_OK);
}

TEST_F(RpcRuntimeTest, BadFramesAndForgedContextsAreRefusedAndServingGoesOn)
{
    Serve(Allowing(::getuid()));
    ClientBinding owner(kEndpoint);
    const std::uint64_t context = OpenContext(owner, 7);

    struct RawCase {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool endsStream;  // the frame is cut short by the end of the stream
        long status;      // of the fault frame that ends the connection
    };
    // Announces a body of the full limit, which together with the size field itself is more than a
    // frame may hold.
    const std::uint32_t over = kMaxFrameSize;  // the size field counts what follows it
    std::vector<std::uint8_t> cut = EncodeFrame({9, FrameKind::request, 2, std::vector<std::uint8_t>(40, 1)});
    // Drops the last 10 bytes but leaves the size field as it was, so the frame promises more than
    // arrives.
    cut.resize(cut.size() - 10);
    // The size is written low byte first. The last case sends two of its four bytes.
    const RawCase raw[] = {
        {"a frame over the size limit", {static_cast<std::uint8_t>(over), static_cast<std::uint8_t>(over >> 8),
                                         static_cast<std::uint8_t>(over >> 16), static_cast<std::uint8_t>(over >> 24)},
         false, RPC_S_INVALID_ARG},
        {"a frame cut short", cut, true, RPC_X_BAD_STUB_DATA},
        {"a size cut short", {5, 0}, true, RPC_X_BAD_STUB_DATA},
    };
    for (const RawCase& c : raw) {
        SCOPED_TRACE(c.what);
        const int fd = RawConnection();
        // MSG_NOSIGNAL turns a connection already closed by the server into an error instead of a
        // SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        // Closes only the sending side: the server sees the end of the stream while the fault can
        // still be read. The oversized frame needs no end, as its size alone refuses it.
        if (c.endsStream) ::shutdown(fd, SHUT_WR);
        Frame fault;
        ASSERT_TRUE(ReadFrame(fd, fault));
        EXPECT_EQ(fault.kind, FrameKind::fault);
        WireReader reader(fault.payload.data(), fault.payload.size());
        EXPECT_EQ(reader.Long(), c.status);
        Frame none;
        EXPECT_FALSE(ReadFrame(fd, none)) << "the connection stayed open";
        ::close(fd);
        // The owner's connection and its context must be untouched by what another connection
        // sent.
        EXPECT_EQ(EchoCall(owner, context, u"still serving").second, 7);
    }

    ClientBinding other(kEndpoint);
    // A real id on the wrong connection, the owner's id with some bits flipped, and the null id
    // must all fault alike, so the status does not tell a caller which ids exist.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"another connection's context", [&] { EchoCall(other, context, u"x"); }},
        {"an id never handed out", [&] { EchoCall(owner, context ^ 0x5a5a5a5a5a5a5a5aull, u"x"); }},
        {"a null context", [&] { EchoCall(owner, 0, u"x"); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_EQ(FaultOf(call), RPC_X_SS_CONTEXT_MISMATCH);
    }
    // Holds the context id but no string, so the parameters end before Echo has what it reads.
    WireWriter shortParameters;
    shortParameters.ContextId(context);
    EXPECT_EQ(FaultOf([&] { owner.Call(2, shortParameters); }), RPC_X_BAD_STUB_DATA);
    WireWriter longString;
    longString.ContextId(context);
    longString.Long(1000);  // a count of units the payload does not hold
    EXPECT_EQ(FaultOf([&] { owner.Call(2, longString); }), RPC_X_BAD_STUB_DATA);
    // A string with a null unit inside is refused, not cut short at it.
    for (const std::u16string& text : {std::u16string(u"GEQ\0Enable", 10), std::u16string(u"\0", 1),
                                      std::u16string(u"tail\0", 5)}) {
        // The explicit lengths keep the null unit in the string: three units, the null and six
        // more make 10. Without them the constructor would stop at the first null.
        EXPECT_EQ(FaultOf([&] { EchoCall(owner, context, text); }), RPC_X_BAD_STUB_DATA) << text.size();
    }
    EXPECT_EQ(FaultOf([&] { owner.Call(6, {}); }), RPC_S_PROCNUM_OUT_OF_RANGE);
    // Procedure 4 throws, and the echo after it shows that neither the server nor the owner's
    // context was lost.
    EXPECT_EQ(FaultOf([&] { owner.Call(4, {}); }), RPC_S_CALL_FAILED);
    EXPECT_EQ(EchoCall(owner, context, u"after all that").second, 7);
}

TEST_F(RpcRuntimeTest, AVanishedClientsContextsRunDownAfterItsCallsEnd)
{
    Serve(Allowing(::getuid()));
    // Declared outside the block because it is joined after the binding is gone.
    std::thread waiting;
    {
        auto binding = std::make_unique<ClientBinding>(kEndpoint);
        OpenContext(*binding, 1);
        const std::uint64_t second = OpenContext(*binding, 2);
        std::atomic<bool> calledBack{false};
        // Takes the plain pointer by value, since the `unique_ptr` itself is reset while this
        // thread is still in its call.
        waiting = std::thread([&, raw = binding.get()] {
            WireWriter parameters;
            parameters.ContextId(second);
            parameters.Long(1);
            EXPECT_NE(FaultOf([&] { raw->Call(3, parameters, [&](std::uint16_t, WireReader&) { calledBack = true; }); }),
                      RPC_S_OK);
        });
        // The callback proves that the routine has started, so the connection is dropped in the
        // middle of a call and not before it.
        for (int i = 0; i < 3000 && !calledBack; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(calledBack);
        binding.reset();  // the connection goes with the call still waiting
    }
    waiting.join();
    std::unique_lock lock(record.mutex);
    // Both contexts were left open, so two rundowns are due. Rundown notifies under the same
    // mutex, and the predicate covers those that came before this wait.
    ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(30), [&] { return record.rundown.size() == 2; }));
    // The order in which the two are run down is not part of the check.
    std::sort(record.rundown.begin(), record.rundown.end());
    EXPECT_EQ(record.rundown, (std::vector<std::int32_t>{1, 2}));
    // Nothing has set `release` yet, so the routine can have left its loop only because the client
    // was gone.
    EXPECT_TRUE(record.waitSawClientGone);
}

TEST_F(RpcRuntimeTest, AnEndpointServedByAnotherProcessIsTaken)
{
    const std::filesystem::path path = EndpointPath(kEndpoint);
    std::filesystem::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);  // whatever the umask: a folder only its owner writes
    // A bare listening socket in this process is enough to play the other server. Closing it later
    // leaves its file behind, which gives the stale case below.
    const int fd = ListenAt(path);
    ASSERT_GE(fd, 0);
    const SECURITY_DESCRIPTOR security = Allowing(::getuid());
    EXPECT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_DUPLICATE_ENDPOINT);
    ::close(fd);
    // A socket file nobody serves any more is replaced.
    EXPECT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, kEndpoint, &security), RPC_S_OK);
    // A name with path parts could put the socket outside the endpoint folder.
    EXPECT_EQ(RpcServerUseProtseqEpW(u"ncalrpc", 10, u"../elsewhere", &security), RPC_S_INVALID_ENDPOINT_FORMAT);
    EXPECT_EQ(RpcServerUseProtseqEpW(u"ncacn_ip_tcp", 10, kEndpoint, &security), RPC_S_PROTSEQ_NOT_SUPPORTED);
    // The endpoint registered here closes with the listening the fixture ends.
    StartListening();
}

// An old server that stops after a new one took its name (the old one's file
// was replaced) leaves the new one's socket file alone.
TEST_F(RpcRuntimeTest, AClosingEndpointLeavesANameThatAnotherServerTookOver)
{
    Serve(Allowing(::getuid()));
    const std::filesystem::path path = EndpointPath(kEndpoint);
    // Removes only the name. The running server's socket stays open, and the path is free for
    // another bind.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int other = ListenAt(path);
    ASSERT_GE(other, 0);
    StopListening();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the closing server removed the other server's socket file";
    // The first server has stopped by now, so an answer can come only from the new socket.
    EXPECT_TRUE(Answers(path));
    ::close(other);
    ::unlink(path.c_str());
}

// A stop frees the name before the calls in flight end: a server started
// while a call still runs takes the name over.
TEST_F(RpcRuntimeTest, AStopFreesTheNameWhileACallThatDoesNotEndStillRuns)
{
    Serve(Allowing(::getuid()));
    ClientBinding binding(kEndpoint);
    // The client's call is expected to fault, although the routine itself returns normally once it
    // is released.
    std::thread holding([&] { EXPECT_NE(FaultOf([&] { binding.Call(kHold, {}); }), RPC_S_OK); });
    const auto running = [&] {
        std::lock_guard lock(record.mutex);
        return record.routinesRun == 1;
    };
    for (int i = 0; i < 30000 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread has to be released and joined before this early return, as its destructor would
    // end the process otherwise.
    if (!running()) {
        ADD_FAILURE() << "the call did not start";
        Release();
        holding.join();
        return;
    }
    // Called directly because StopListening would also join the listener, which waits for the held
    // call.
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    const std::filesystem::path path = EndpointPath(kEndpoint);
    int other = -1;
    for (int i = 0; i < 3000 && other < 0; ++i) {
        // The file is removed only once nobody answers at it, so a server that still listens keeps
        // its name. Until then the loop tries again each millisecond.
        if (!Answers(path)) {
            ::unlink(path.c_str());
            other = ListenAt(path);
        }
        if (other < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(other, 0) << "the name stayed taken while the call ran";
    Release();
    holding.join();
    // Joined here, so TearDown finds no joinable listener and does not ask for a second stop.
    listener.join();
    EXPECT_EQ(listenStatus, RPC_S_OK);
    if (other >= 0) {
        // Checked after the old server has fully ended, so a late cleanup of the file on its side
        // would show up.
        EXPECT_TRUE(Answers(path)) << "the stopped server removed the new server's socket file";
        ::close(other);
        ::unlink(path.c_str());
    }
}

TEST(RpcCapabilities, TheAllowListOfACapabilityIsItsFile)
{
    Kiv::Testing::TempSystemRoot root;
    SECURITY_DESCRIPTOR allowed;
    // Without a file there is no list, and the call fails instead of giving an empty one.
    EXPECT_FALSE(DeriveCapabilitySidsFromName(u"Some.app_1", &allowed));
    std::filesystem::create_directories(CapabilityFile(u"Some.app_1").parent_path());
    // The comment line and the negative uid are passed over without spoiling the rest. The order
    // is kept, and uid 0 counts as a valid entry: 1000, 0 and gid 27.
    Kiv::Testing::WriteFile(CapabilityFile(u"Some.app_1"), "uid 1000\ngid 27\n# a comment\nuid -3\nuid 0\n");
    ASSERT_TRUE(DeriveCapabilitySidsFromName(u"Some.app_1", &allowed));
    EXPECT_TRUE(allowed.daclPresent);
    EXPECT_EQ(allowed.uids, (std::vector<uid_t>{1000, 0}));
    EXPECT_EQ(allowed.gids, (std::vector<gid_t>{27}));
}

}  // namespace
