/*
 * Tests how settings are loaded, kept up to date and saved. A SettingsManager replays the stored
 * file through a handler when it is made, then listens on a pair socket for the state that a
 * CorvelPublisher hands over for persistence, and writes it back once changes have been quiet for
 * an interval. The listener tests use a store in memory whose counters show when and how often it
 * was written. The file tests use real files and the real processing chain, and the last one kills
 * a writer process in the middle of a write. The publisher has to exist before the manager that
 * connects to it.
 */
#include "ChainFixture.h"
#include "LogCapture.h"

#include "kiv/hub-core/CorvelPublisher.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/MessageHandOff.h"
#include "kiv/hub-core/ProcessingManager.h"
#include "kiv/hub-core/SettingsManager.h"

#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using namespace ChainFixture;
using namespace TestMsgpack;

namespace {

using namespace std::chrono_literals;

// An inproc name is valid within one ZeroMQ context, so the publisher and the manager must be
// given the same one.
constexpr const char* kSettingsEndpoint = "inproc://settings";

// A settings file has the layout of a SetState request. The function makes input files and also
// the bytes expected after a write; there the topics have to be listed in the order in which the
// manager writes them, because whole files are compared.
std::string SettingsFile(const Value& stateMap, std::int64_t version = 1, const std::string& type = "SetState")
{
    return Bytes(Record({{"protocolVersion", Int(version)}, {"requestType", Str(type)}, {"stateMap", stateMap}}));
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read right after.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes in memory; counts writes, can refuse the first few.
class MemoryStore : public ISettingsStore {
public:
    // The manager owns its store, so the test keeps a share in this part to look at it from
    // outside and after the manager is gone. The mutex guards all of it against the listener
    // thread.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::string bytes;
        // Counts refused writes as well, unlike writes, so a test can wait for a failure to have
        // happened.
        int attempts = 0;
        int writes = 0;
        int failuresLeft = 0;
    };
    explicit MemoryStore(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    // The notification is sent before the bytes change, but under the lock. A waiter needs that
    // lock to go on, so it finds the write finished. A refused write counts as an attempt and
    // leaves the old bytes as they were.
    void Write(const char* bytes, std::size_t length) override
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->attempts;
        m_shared->changed.notify_all();
        if (m_shared->failuresLeft > 0) {
            --m_shared->failuresLeft;
            throw KivInvalidArgumentException("disk full");
        }
        m_shared->bytes.assign(bytes, length);
        ++m_shared->writes;
    }
    std::vector<char> Read() override
    {
        std::lock_guard lock(m_shared->mutex);
        return {m_shared->bytes.begin(), m_shared->bytes.end()};
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// Takes any replayed settings as a success, so the listener tests need no processing chain.
CorvelReply Accept(const CorvelRequestSetState&, msgpack::zone&) { return CorvelReplySuccess(); }

class SettingsListenerTest : public ::testing::Test {
protected:
    std::unique_ptr<SettingsManager> Start(const std::string& file, std::chrono::milliseconds interval = 20ms,
                                           std::function<void()> onQuietInterval = {})
    {
        // Set without the lock, which is fine as long as no manager is running on this store. The
        // bytes must be there before the manager is made, because it reads them at its start.
        shared->bytes = file;
        return std::make_unique<SettingsManager>(std::make_unique<MemoryStore>(shared), context, kSettingsEndpoint,
                                                 Accept, interval, std::move(onQuietInterval));
    }
    // The publisher's reply to a PubState of `stateMap` marked for persistence.
    CorvelReply Persist(const Value& stateMap, std::int32_t maximum = 1)
    {
        const std::string bytes = Bytes(stateMap);
        // The objects put into the request are shallow copies that point into this handle, so it
        // has to live until HandleRequest has returned.
        const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
        CorvelRequestPubState request;
        request.maximumProtocolVersion = maximum;
        request.rawFlags = 1;
        for (const auto& [topic, value] : handle.get().as<std::map<std::string, msgpack::object>>()) {
            request.stateMap.emplace(topic, value);
        }
        msgpack::zone zone;
        return publisher.HandleRequest(request, zone);
    }
    // A failed ASSERT leaves this helper and not the test that called it; the test goes on and
    // fails at its own checks.
    void Announce(const Value& stateMap, std::int32_t maximum = 1)
    {
        ASSERT_TRUE(std::holds_alternative<CorvelReplySuccess>(Persist(stateMap, maximum)));
    }
    // Waits (at most 5 s) for `count` write attempts; the stored bytes.
    std::string WaitForAttempts(int count)
    {
        std::unique_lock lock(shared->mutex);
        // The predicate is tested before the first wait, so attempts made earlier are not missed.
        // The count runs from the start of the test and not from the last call.
        shared->changed.wait_for(lock, 5s, [&] { return shared->attempts >= count; });
        EXPECT_GE(shared->attempts, count);
        return shared->bytes;
    }

    // Comes before the publisher, which is built on it, and is therefore destroyed after it.
    zmq::context_t context;
    // The star lets ZeroMQ choose a free port, so tests running side by side do not collide.
    CorvelPublisher publisher{context, "tcp://127.0.0.1:*", kSettingsEndpoint};
    std::shared_ptr<MemoryStore::Shared> shared = std::make_shared<MemoryStore::Shared>();
};

TEST_F(SettingsListenerTest, FileHoldsTheV2ProcessingFormAndTheSeededTopics)
{
    const std::string legacy = "v0/processing/tolvan/stateMap/";
    // The seeded v1 entry is there to be dropped: neither it nor the announced v1 form may appear
    // in the written file. The seeded custom topic is announced by nobody and still has to survive
    // the write.
    auto manager = Start(SettingsFile(Record({{"v0/custom/old/", Int(1)}, {kV1Topic, Int(1)}})));
    Announce(Record({{kV2Topic, Int(2)}, {kV1Topic, Int(3)}, {legacy, Int(4)}, {"v0/custom/new/", Str("n")}}));
    EXPECT_EQ(WaitForAttempts(1), SettingsFile(Record({{"v0/custom/new/", Str("n")},
                                                       {"v0/custom/old/", Int(1)},
                                                       {legacy, Int(4)},
                                                       {kV2Topic, Int(2)}})));
}

TEST_F(SettingsListenerTest, ABurstIsOneWriteOfTheLatestValues)
{
    // The interval has to be longer than the gap between the two announcements, or they would be
    // written one by one.
    auto manager = Start(SettingsFile(Record({})), 300ms);
    Announce(Record({{"v0/custom/a/", Int(1)}}));
    Announce(Record({{"v0/custom/a/", Int(2)}}));
    EXPECT_EQ(WaitForAttempts(1), SettingsFile(Record({{"v0/custom/a/", Int(2)}})));
    // Nothing is pending any more, so the stop must not add a second write. The counter is read
    // without the lock, which relies on the listener having ended here.
    manager->StopListener();
    EXPECT_EQ(shared->writes, 1);
}

TEST_F(SettingsListenerTest, AnAnnouncementInTheLastQuietWindowIsWrittenBeforeTheStop)
{
    // The listener is held in a quiet interval, after its receive timed out and
    // before it looks for the stop; the announcement and the stop come then.
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    std::atomic<bool> first{true};
    auto manager = Start(SettingsFile(Record({})), 20ms, [&] {
        // Holds the listener in the first quiet interval and lets later ones pass. Without this, a
        // second set_value on the same promise would throw.
        if (!first.exchange(false)) return;
        entered.set_value();
        goSignal.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    Announce(Record({{"v0/custom/late/", Int(9)}}));
    // This asks for the stop without waiting for the listener, which is still held. StopListener
    // waits, so it may be called only after go is set; the other way round the two would wait for
    // each other.
    manager->RequestStop();
    go.set_value();
    manager->StopListener();
    EXPECT_EQ(shared->writes, 1);
    EXPECT_EQ(shared->bytes, SettingsFile(Record({{"v0/custom/late/", Int(9)}})));
}

TEST_F(SettingsListenerTest, StoppingWritesThePendingChange)
{
    // The long interval keeps the write from happening by itself, so the one counted below comes
    // from the stop that destroying the manager brings about.
    auto manager = Start(SettingsFile(Record({})), 1000ms);
    Announce(Record({{"v0/custom/a/", Int(7)}}));
    manager.reset();
    EXPECT_EQ(shared->writes, 1);
    EXPECT_EQ(shared->bytes, SettingsFile(Record({{"v0/custom/a/", Int(7)}})));
}

TEST_F(SettingsListenerTest, AFailedWriteIsRetriedAndLaterChangesPersist)
{
    LogCapture log;
    // Attempts 1 and 2 are refused and attempt 3 succeeds, which is why the first wait is for 3
    // and the next change makes it 4.
    shared->failuresLeft = 2;
    auto manager = Start(SettingsFile(Record({})));
    Announce(Record({{"v0/custom/a/", Int(1)}}));
    EXPECT_EQ(WaitForAttempts(3), SettingsFile(Record({{"v0/custom/a/", Int(1)}})));
    Announce(Record({{"v0/custom/b/", Int(2)}}));
    EXPECT_EQ(WaitForAttempts(4), SettingsFile(Record({{"v0/custom/a/", Int(1)}, {"v0/custom/b/", Int(2)}})));
    // Two attempts failed, but a row of failures is logged once.
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error: SettingsManager :: cannot write the settings file, will retry: disk full"),
              1);
}

TEST_F(SettingsListenerTest, ATopicWithoutValueEndsTheListener)
{
    LogCapture log;
    // A bare socket takes the publisher's place, to send what the publisher would not: a topic
    // alone.
    zmq::socket_t peer(context, zmq::socket_type::pair);
    peer.bind("inproc://bare");
    shared->bytes = SettingsFile(Record({}));
    SettingsManager manager(std::make_unique<MemoryStore>(shared), context, "inproc://bare", Accept, 20ms);
    constexpr std::string_view kTopic = "v0/custom/a/";
    zmq::message_t topic = ReleasedMessage(kTopic.data(), kTopic.size());
    // Sent without the flag for more parts, so the message ends after the topic and the listener
    // finds no value for it.
    peer.send(topic, zmq::send_flags::none);
    // The listener has ended by itself on the exception. Waiting for it here makes sure that the
    // line is in the log before the log is searched.
    manager.StopListener();
    EXPECT_TRUE(log.Contains("critical: Exception thrown in SettingsManager (exiting thread): "
                             "No value available for subscribed topic in SettingsManager"));
}

// A manager made again at once on the same publisher, before the publisher
// has taken in that the last one left, receives what is persisted from then
// on, each time.
TEST_F(SettingsListenerTest, AManagerRestartedAtOnceOnTheSamePublisherReceives)
{
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Each round starts from an empty state map, so the value found afterwards must have come
        // through this round's listener.
        auto manager = Start(SettingsFile(Record({})));
        Announce(Record({{"v0/custom/round/", Int(round)}}));
        manager.reset();  // the stop writes the pending change
        EXPECT_EQ(shared->bytes, SettingsFile(Record({{"v0/custom/round/", Int(round)}})));
    }
}

// With no listener left, a persisted change is not answered as a success;
// the state is kept all the same.
TEST_F(SettingsListenerTest, APersistedChangeThatNoListenerTakesFails)
{
    // The manager is started and stopped in one statement, so the publisher has had a listener and
    // lost it.
    Start(SettingsFile(Record({}))).reset();
    const CorvelReply reply = Persist(Record({{"v0/custom/lost/", Int(1)}}));
    const auto* error = std::get_if<CorvelReplyError>(&reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorCode, kCorvelExecutionError);
    EXPECT_STREQ(error->message, "Settings could not be persisted");
    // Asks the publisher itself for the topic: the state was taken in although the reply was an
    // error.
    CorvelRequestGetState get;
    get.topicPrefix = "v0/custom/lost/";
    msgpack::zone zone;
    EXPECT_TRUE(std::holds_alternative<CorvelReplyGetState>(publisher.HandleRequest(get, zone)));
}

// The directory iterator has a descriptor open too and counts it. That adds the same amount on
// each call, so two results can still be compared.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A listener's socket is let go once the publisher's pair socket takes in its
// leaving, as the hub's periodic task has it do: starts and stops of the
// manager leave no descriptor behind.
TEST_F(SettingsListenerTest, StartsAndStopsLeaveTheDescriptorsAsTheyWere)
{
    const std::string file = SettingsFile(Record({}));
    // A closed listener's socket is let go on the context's own thread.
    const auto settle = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            std::this_thread::sleep_for(5ms);
            publisher.ProcessPeerChanges();
        }
    };
    Start(file, 1ms).reset();  // the context's own descriptors come with its first socket
    std::size_t last = 0;
    int steady = 0;
    settle([&] {
        const std::size_t now = OpenDescriptors();
        // Three repeats in a row are needed, that is four equal readings. The first reading never
        // matches, because last starts at 0 and at least one descriptor is open.
        steady = now == last ? steady + 1 : 0;
        last = now;
        return steady == 3;
    });
    const std::size_t before = OpenDescriptors();
    // With so many rounds, even one descriptor left behind per start would stand out clearly from
    // the count before.
    for (int round = 0; round < 1000; ++round) {
        Start(file, 1ms).reset();
        publisher.ProcessPeerChanges();
    }
    settle([&] { return OpenDescriptors() <= before; });
    // Fewer when the count before still held a socket on its way out.
    EXPECT_LE(OpenDescriptors(), before);
}

TEST_F(SettingsListenerTest, AListenerThatCannotStart)
{
    shared->bytes = SettingsFile(Record({}));
    try {
        // The scheme is unknown to ZeroMQ, so the connection fails. The constructor must report
        // that to its caller and not leave it to the listener thread.
        SettingsManager manager(std::make_unique<MemoryStore>(shared), context, "nowhere://x", Accept);
        ADD_FAILURE() << "no exception";
    } catch (const KivIllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Error starting Settings Listener");
    }
}

// Settings files and what the start makes of them, with the real chain: the
// exception text, then the default-settings recovery.
class SettingsFileTest : public EndpointsTest {
protected:
    // "ok", or the text of the KivInvalidArgumentException. Each load has a
    // publisher of its own, as in the hub: its pair socket hands settings
    // over to one listener only. A closed socket's endpoint is released
    // asynchronously, so each pair has a name of its own.
    std::string Load()
    {
        const std::string endpoint = std::string(kSettingsEndpoint) + "-" + std::to_string(++loads);
        CorvelPublisher publisher{context, "tcp://127.0.0.1:*", endpoint};
        // Passes what it does not handle, and its announcements, on to the publisher. It outlives
        // the manager below, whose handler refers to it.
        ProcessingManager processing(*product, devices, false, &publisher);
        try {
            SettingsManager manager(std::make_unique<FileSettingsStore>(current), context, endpoint,
                                    [&processing](const CorvelRequestSetState& request, msgpack::zone& zone) {
                                        return processing.HandleRequest(request, zone);
                                    },
                                    20ms);
            // Reached once the constructor has replayed the whole file without an error; the
            // manager is stopped again on the way out.
            return "ok";
        } catch (const KivInvalidArgumentException& e) {
            return e.what();
        }
    }
    // Lists the files that CopyDefaultSettings has put aside, known by their prefix since the rest
    // of the name differs.
    std::vector<std::filesystem::path> Rejected() const
    {
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.path().filename().string().rfind("settings.bin.rejected-", 0) == 0) kept.push_back(entry.path());
        }
        return kept;
    }

    // Stands before the two paths, which are made from it in the order of declaration.
    Kiv::Testing::TempDirectory folder;
    std::filesystem::path current = folder.Path() / "settings.bin";
    std::filesystem::path defaults = folder.Path() / "default-settings.bin";
    zmq::context_t context;
    int loads = 0;
};

Value ProcessingFile(const KivUuid& contentMode, std::size_t padding = 0)
{
    std::vector<std::pair<std::string, Value>> fields = {{"contentMode", Bin(UuidBytes(contentMode))},
                                                         {"enabled", Bool(true)}};
    // The padding is an unknown key, which processing skips with a log line. The file can
    // therefore be given any size without becoming invalid.
    if (padding > 0) fields.emplace_back("padding", Bin(std::string(padding, 'p')));
    return Record({{kV2Topic, Record({{"deviceType1", Record(fields)}})}});
}

TEST_F(SettingsFileTest, BadFilesAndTheDefaultRecovery)
{
    const std::string good = SettingsFile(ProcessingFile(kMovie));
    // The bytes around the padding are measured with 70,000 because a bin of more than 65,535
    // bytes has a longer length field. Measured with a small padding, the overhead would come out
    // too low for a file of 1 MiB.
    const std::size_t overhead = SettingsFile(ProcessingFile(kMovie, 70000)).size() - 70000;
    const std::string exactlyOneMiB = SettingsFile(ProcessingFile(kMovie, kMaximumSettingsFileSize - overhead));
    ASSERT_EQ(exactlyOneMiB.size(), kMaximumSettingsFileSize);
    const KivUuid stale = KivAppUtils::GetUuidForTextString("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d09");

    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: missing
        std::string expected;
    };
    // The texts show how far each start got: opening, reading with its size limits, decoding, the
    // version, and then the replay. "Content mode unavailable" is the processing manager's own
    // error text, passed on as the exception's message. The size limit is tested at exactly 1 MiB
    // and one byte above it.
    const Case cases[] = {
        {"missing", std::nullopt, "Error opening file"},
        {"0 bytes", std::string(), "Error reading file"},
        {"1 MiB + 1", exactlyOneMiB + " ", "Error reading file"},
        {"version 2", SettingsFile(ProcessingFile(kMovie), 2),
         "Settings file protocol version not supported. Please update this software."},
        {"truncated", good.substr(0, good.size() / 2), "Invalid data in settings file"},
        {"not msgpack", std::string("\xc1\xc1", 2), "Invalid data in settings file"},
        {"state map is an array", Bytes(Record({{"protocolVersion", Int(1)}, {"stateMap", Array({})}})),
         "Invalid data in settings file"},
        {"a GetState", SettingsFile(Record({}), 1, "GetState"), "Invalid data in settings file"},
        {"unknown request type", SettingsFile(Record({}), 1, "Bogus"), "Unrecognised request type "},
        {"stale content mode", SettingsFile(ProcessingFile(stale)), "Content mode unavailable"},
        {"exactly 1 MiB", exactlyOneMiB, "ok"},
    };
    WriteAll(defaults, SettingsFile(ProcessingFile(kMovie)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(current);
        for (const auto& kept : Rejected()) std::filesystem::remove(kept);
        if (c.file) WriteAll(current, *c.file);
        // The endpoint is set back to nil, so finding kMovie later proves that this case's load
        // put it there.
        controller->CreateEndpoint("spk")->SetActiveContentMode(kNil);

        ASSERT_EQ(Load(), c.expected);
        if (c.expected == "ok") {
            EXPECT_EQ(StoredContentMode("spk"), kMovie);
            continue;
        }
        ASSERT_TRUE(CopyDefaultSettings(defaults, current));
        const auto kept = Rejected();
        // The rejected file is kept under a new name; when there was no file, there is nothing to
        // keep.
        ASSERT_EQ(kept.size(), c.file ? 1u : 0u);
        if (c.file) {
            EXPECT_EQ(ReadAll(kept.front()), *c.file);  // the user's file, byte for byte
        }
        EXPECT_EQ(ReadAll(current), ReadAll(defaults));
        EXPECT_EQ(Load(), "ok");
        EXPECT_EQ(StoredContentMode("spk"), kMovie);  // the default was replayed
    }
}

TEST_F(SettingsFileTest, DefaultFilesThatAreNotCopied)
{
    // Not a valid settings file, but its content does not matter here: it must simply stay where
    // it is when the defaults cannot be used.
    WriteAll(current, "x");
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing", std::nullopt},
        {"0 bytes", std::string()},
        {"1 MiB + 1", std::string(kMaximumSettingsFileSize + 1, 'd')},
    };
    for (const auto& [name, file] : cases) {
        std::filesystem::remove(defaults);
        if (file) WriteAll(defaults, *file);
        EXPECT_FALSE(CopyDefaultSettings(defaults, current)) << name;
        EXPECT_EQ(ReadAll(current), "x") << name;
        EXPECT_TRUE(Rejected().empty()) << name;
    }
    // Two rejections keep two files.
    WriteAll(defaults, "d");
    // A default of one byte is copied although it holds no settings. The copy looks at the size,
    // and the content is judged at the next load.
    ASSERT_TRUE(CopyDefaultSettings(defaults, current));
    WriteAll(current, "y");
    ASSERT_TRUE(CopyDefaultSettings(defaults, current));
    std::vector<std::string> kept;
    for (const auto& path : Rejected()) kept.push_back(ReadAll(path));
    // A directory is listed in no fixed order, so the contents are sorted before they are
    // compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"x", "y"}));
}

TEST_F(SettingsFileTest, WritesReplaceTheWholeFile)
{
    FileSettingsStore store(current);
    // Much longer than the 3 bytes written next, so an overwrite in place without truncation would
    // leave old bytes at the end.
    WriteAll(current, std::string(5000, 'o'));
    std::filesystem::permissions(current, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    store.Write("new", 3);
    EXPECT_EQ(ReadAll(current), "new");
    EXPECT_EQ(std::filesystem::status(current).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A temporary file used for the write must be gone once Write has returned.
    EXPECT_EQ(names, (std::vector<std::string>{"settings.bin"}));

    // With no folder to write into, the failure has to reach the caller as an exception, the kind
    // on which the manager tries again.
    FileSettingsStore nowhere(folder.Path() / "missing-folder" / "settings.bin");
    EXPECT_THROW(nowhere.Write("x", 1), KivInvalidArgumentException);
}

// A writer killed during a write of the settings file, then a start on it:
// the start serves the last value that was written whole, and the temporary
// file that the killed write left is gone.
TEST(SettingsFileKill, AStartAfterAWriterWasKilledMidWrite)
{
    Kiv::Testing::TempDirectory folder;
    const std::filesystem::path current = folder.Path() / "settings.bin";
    // The padding of 300,000 bytes makes each write last long enough to be caught halfway. The
    // count tells the versions of the file apart.
    const auto file = [](std::int64_t count) {
        return SettingsFile(Record({{"v0/custom/count/", Int(count)}, {"v0/custom/pad/", Bin(std::string(300000, 'p'))}}));
    };
    WriteAll(current, file(0));
    // Lists what lies beside the settings file, which in this folder can only be the temporary
    // file of a write.
    const auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.path() != current) names.push_back(entry.path().filename().string());
        }
        return names;
    };

    int reports[2];
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Writes 1, 2, 3 ... and reports each once it is written whole.
        ::close(reports[0]);
        FileSettingsStore store(current);
        for (std::int64_t count = 1;; ++count) {
            const std::string bytes = file(count);
            store.Write(bytes.data(), bytes.size());
            // Reported after Write has returned, so each number read from the pipe stands for a
            // file written whole. If the report fails the child leaves with _exit, which skips the
            // test program's own cleanup.
            if (::write(reports[1], &count, sizeof count) != sizeof count) ::_exit(1);
        }
    }
    ::close(reports[1]);
    // Ends and reaps the writer if a failed ASSERT leaves the test early; otherwise its endless
    // loop would go on.
    struct Killed {
        pid_t pid;
        ~Killed()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } killed{writer};
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{reports[0]};

    // Stopped while a temporary file of its exists, the writer is in the
    // middle of a write: killed there.
    bool midWrite = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!midWrite && std::chrono::steady_clock::now() < deadline) {
        // No temporary file means that the writer is between two writes, where a kill would prove
        // nothing.
        if (others().empty()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(::kill(writer, SIGSTOP), 0);
        int status = 0;
        // The signal does not take effect at once, so wait until the writer has really stopped
        // before looking again.
        ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
        // The write may have ended between the first look and the stop. The second look counts
        // because the stopped writer can no longer change anything; if the file is gone, the
        // writer goes on and the search starts over.
        midWrite = !others().empty();
        if (!midWrite) {
            ASSERT_EQ(::kill(writer, SIGCONT), 0);
        }
    }
    ASSERT_TRUE(midWrite);
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    // The process has been reaped, so its number may be given to another one and must not be
    // signalled again by the destructor.
    killed.pid = 0;
    std::int64_t settled = 0;
    // The loop ends because no write end is left open: the parent closed its own and the writer is
    // dead. The last number is the last complete write, since the writer reports one write before
    // it starts the next. With no report it stays 0, the file made at the beginning.
    for (std::int64_t count = 0; ::read(reports[0], &count, sizeof count) == sizeof count;) settled = count;
    ASSERT_EQ(others().size(), 1u) << "the killed write left its temporary file";

    zmq::context_t context;
    CorvelPublisher publisher{context, "tcp://127.0.0.1:*", kSettingsEndpoint};
    std::optional<std::int64_t> served;
    // The file is replayed within the constructor, so served is set when it returns and nothing
    // has to be waited for.
    SettingsManager manager(std::make_unique<FileSettingsStore>(current), context, kSettingsEndpoint,
                            [&](const CorvelRequestSetState& request, msgpack::zone&) -> CorvelReply {
                                const auto found = request.stateMap.find("v0/custom/count/");
                                if (found != request.stateMap.end()) served = found->second.as<std::int64_t>();
                                return CorvelReplySuccess();
                            },
                            20ms);
    // An optional without a value is unequal to any number, so a start that replayed nothing fails
    // here too.
    EXPECT_EQ(served, settled);
    EXPECT_EQ(others(), std::vector<std::string>{});
}

}  // namespace
