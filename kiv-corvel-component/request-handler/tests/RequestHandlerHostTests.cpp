/*
 * Checks that requests and replies survive the trip across the plug-in boundary and that a plug-in
 * hands on what it receives. Records are turned into reference-counted interface objects and back,
 * first directly and then through a real pass-through library loaded from a temporary folder. In
 * the plug-in tests a request goes from the instance's handler into the library, back through the
 * instance's hub face and on to a recording successor, whose reply returns the same way. The hub
 * face can use the chain only on the hub's thread while the hub's call is running, so several
 * tests call it at other moments and expect error replies.
 */
#include "kiv/request-handler/RequestHandlerPluginHost.h"

#include "LogCapture.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/platform/Guid.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace Kiv::RequestHandler;
using Kiv::PluginCore::QueryAs;
using Kiv::PluginCore::Ref;

namespace {

// The product the tests ask for. The other id below stands for a product that must not match it.
constexpr KivUuid kProduct{0x12fb5b40, 0xaef8, 0x44cf, {0xb0, 0x07, 0x69, 0x88, 0xe0, 0x58, 0xac, 0x12}};
constexpr KivUuid kOtherProduct{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};

// Gives the factory a matching allocate and free pair, so that objects made here are allocated and
// freed through the same functions.
RequestHandlerObjectFactory HostFactory()
{
    return RequestHandlerObjectFactory(Kiv::Service::PluginCoreAllocate, Kiv::Service::PluginCoreFree);
}

// Without a zone, the msgpack object points at the text instead of copying it. The text must
// outlive the object, which string literals do.
msgpack::object Str(const char* text) { return msgpack::object(text); }

// The rest of the chain: records what reaches it and answers GetState with
// one entry, everything else with Success.
class RecordingSuccessor : public RequestHandler {
public:
    // Copies what it needs out of the request, so tests can look at the records after the request
    // is gone. The dynamic type, not the type string, decides which fields are read.
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        // Type and version are recorded before any type test, so a request of an unknown kind is
        // counted too.
        received.push_back(request.requestType);
        versions.push_back(request.protocolVersion);
        if (const auto* pub = dynamic_cast<const CorvelRequestPubState*>(&request)) {
            pubFlags = pub->rawFlags;
            pubMaximum = pub->maximumProtocolVersion;
            // Topics, flags and maximum describe the latest PubState only, whereas the prefixes
            // and the SetState values pile up over calls.
            pubTopics.clear();
            for (const auto& [topic, value] : pub->stateMap) pubTopics.push_back(topic);
        }
        if (const auto* set = dynamic_cast<const CorvelRequestSetState*>(&request)) {
            // Raises msgpack::type_error for a value that is not a string, so a test must send
            // strings in a SetState.
            for (const auto& [topic, value] : set->stateMap) setValues.emplace_back(topic, value.as<std::string>());
        }
        if (const auto* get = dynamic_cast<const CorvelRequestGetState*>(&request)) {
            prefixes.push_back(get->topicPrefix);
            CorvelReplyGetState reply;
            // The entry lives in the caller's zone because the reply holds only a pointer to it. A
            // local variable would be gone once this method returns.
            msgpack::object_kv* kv = static_cast<msgpack::object_kv*>(zone.allocate_align(sizeof(msgpack::object_kv)));
            // Passing the zone copies the prefix into it, so the key does not depend on the
            // request's own string.
            kv->key = msgpack::object(get->topicPrefix.c_str(), zone);
            kv->val = msgpack::object(7);
            reply.stateMap.type = msgpack::type::MAP;
            // A msgpack map counts pairs, so one key with its value gives size 1.
            reply.stateMap.via.map.size = 1;
            reply.stateMap.via.map.ptr = kv;
            return reply;
        }
        return CorvelReplySuccess();
    }

    std::vector<std::string> received;
    std::vector<std::int32_t> versions;
    std::vector<std::string> prefixes;
    std::vector<std::string> pubTopics;
    std::vector<std::pair<std::string, std::string>> setValues;
    std::uint32_t pubFlags = 0;
    std::int32_t pubMaximum = 0;
};

// A plug-in folder holding the pass-through library, listing `products`.
struct PluginFolder {
    // Puts the library and its product list side by side under the same file stem, with one id per
    // line in the list. The list stream closes when the constructor ends, so the text is complete
    // before a test loads the folder.
    explicit PluginFolder(const std::vector<KivUuid>& products)
    {
        path = dir.Path() / "UserSettingsPlugin";
        fs::create_directory(path);
        fs::copy_file(KIV_PASS_THROUGH_PLUGIN, path / "kiv-pass-through-request-handler.so");
        std::ofstream list(path / "kiv-pass-through-request-handler.products");
        for (const KivUuid& product : products) {
            GUID guid;
            // Copies the id byte for byte, which relies on both types having the same size and
            // field layout.
            std::memcpy(&guid, &product, sizeof guid);
            list << Kiv::Platform::GuidToString(guid) << "\n";
        }
    }
    Kiv::Testing::TempDirectory dir;
    fs::path path;
};

}  // namespace

// Each object starts with one reference. A successful query adds one and the Release after it
// takes it back, so two matches run 1, 2, 1, 2, 1 and the last Release returns 0.
TEST(RequestHandlerObjects, EachObjectAnswersItsFamilyAndItsOwnInterfaceOnly)
{
    const auto factory = HostFactory();
    // An empty msgpack map, one byte long. The size passed is 1 because the string terminator is
    // not part of the blob.
    const char bytes[] = "\x80";
    struct Case {
        Kiv::PluginCore::IBase* object;
        InterfaceId family;
        InterfaceId own;
    };
    const Case cases[] = {
        {factory.CreateReplyError(1, 2, "text"), IID_IReply, IID_IReplyError},
        {factory.CreateReplyGetState(1, bytes, 1), IID_IReply, IID_IReplyGetState},
        {factory.CreateReplySuccess(1), IID_IReply, IID_IReplySuccess},
        {factory.CreateRequestGetState(1, "v0/"), IID_IRequest, IID_IRequestGetState},
        {factory.CreateRequestSetState(1, bytes, 1), IID_IRequest, IID_IRequestSetState},
        {factory.CreateRequestPubState(1, 0, 1, 1, bytes, 1), IID_IRequest, IID_IRequestPubState},
    };
    const InterfaceId all[] = {IID_IReply, IID_IReplyError, IID_IReplyGetState, IID_IReplySuccess, IID_IRequest,
                               IID_IRequestGetState, IID_IRequestSetState, IID_IRequestPubState, IID_IRequestHandler};
    for (const Case& c : cases) {
        ASSERT_NE(c.object, nullptr);
        for (const InterfaceId& id : all) {
            // A non-null marker shows that a refused query leaves the output untouched. Starting
            // from null would hide a query that writes null.
            void* out = reinterpret_cast<void*>(1);
            const bool expected = Kiv::PluginCore::IsSameId(id, c.family) || Kiv::PluginCore::IsSameId(id, c.own);
            EXPECT_EQ(c.object->QueryInterface(id, &out), expected ? 0 : -1);
            if (expected) {
                EXPECT_EQ(out, static_cast<void*>(c.object));
                EXPECT_EQ(c.object->Release(), 1u);
            } else {
                EXPECT_EQ(out, reinterpret_cast<void*>(1));
            }
        }
        EXPECT_EQ(c.object->Release(), 0u);
    }
    // An absent or empty blob yields no object at all: first a null pointer with size 0, then a
    // valid pointer with size 0.
    EXPECT_EQ(factory.CreateRequestSetState(1, nullptr, 0), nullptr);
    EXPECT_EQ(factory.CreateRequestPubState(1, 0, 1, 0, bytes, 0), nullptr);
}

TEST(RequestHandlerConversions, RequestsCrossTheBoundaryAndBack)
{
    const auto factory = HostFactory();
    // Declared before the records decoded with it, so it is destroyed after them and anything they
    // refer to in it stays valid.
    msgpack::zone zone;

    CorvelRequestSetState set;
    // Version 0 has to come back as 0, in contrast to the GetState further down, which turns 0
    // into 1.
    set.protocolVersion = 0;
    set.stateMap.emplace("v0/custom/a/", Str("x"));
    Ref<IRequest> setObject(CreateRequestInterfaceFromCorvelRequest(factory, set));
    auto setBack = CreateCorvelRequestFromRequestInterface(setObject.Get(), zone);
    ASSERT_NE(dynamic_cast<CorvelRequestSetState*>(setBack.get()), nullptr);
    EXPECT_EQ(setBack->protocolVersion, 0);
    EXPECT_EQ(setBack->requestType, "SetState");
    EXPECT_EQ(static_cast<CorvelRequestSetState&>(*setBack).stateMap.at("v0/custom/a/").as<std::string>(), "x");

    // The object's getters win over what its blob says.
    CorvelRequestPubState pub;
    // The blob says 0 for flags and maximum while the object is created with 1 for both, so
    // reading 1 back shows which source was used.
    pub.rawFlags = 0;
    pub.maximumProtocolVersion = 0;
    pub.stateMap.emplace("v0/custom/b/", Str("y"));
    msgpack::sbuffer blob;
    PackRequest(pub, blob);
    Ref<IRequest> pubObject(factory.CreateRequestPubState(1, 0, 1, 1, blob.data(), blob.size()));
    auto pubBack = CreateCorvelRequestFromRequestInterface(pubObject.Get(), zone);
    const auto* pubRecord = dynamic_cast<CorvelRequestPubState*>(pubBack.get());
    ASSERT_NE(pubRecord, nullptr);
    EXPECT_EQ(pubRecord->rawFlags, 1u);
    EXPECT_EQ(pubRecord->maximumProtocolVersion, 1);
    EXPECT_EQ(pubRecord->stateMap.count("v0/custom/b/"), 1u);

    // A GetState comes back as version 1 whatever the object says.
    Ref<IRequest> getObject(factory.CreateRequestGetState(0, "v0/device/"));
    auto getBack = CreateCorvelRequestFromRequestInterface(getObject.Get(), zone);
    ASSERT_NE(dynamic_cast<CorvelRequestGetState*>(getBack.get()), nullptr);
    EXPECT_EQ(getBack->protocolVersion, 1);
    EXPECT_EQ(static_cast<CorvelRequestGetState&>(*getBack).topicPrefix, "v0/device/");

    // A request of none of the known kinds converts to null instead of raising, so the caller has
    // to test the result.
    CorvelRequest other(1, "Other");
    EXPECT_EQ(CreateRequestInterfaceFromCorvelRequest(factory, other), nullptr);

    // Well-formed msgpack, but an array of three integers. The factory accepts the blob unread,
    // and the error appears only when the object is converted back.
    const char notAMap[] = "\x93\x01\x02\x03";
    Ref<IRequest> broken(factory.CreateRequestSetState(1, notAMap, 4));
    EXPECT_THROW(CreateCorvelRequestFromRequestInterface(broken.Get(), zone), msgpack::type_error);
    // A map with the single entry 1 to 2: the container is right, but the key is an integer where
    // a topic string is needed.
    const char intKey[] = "\x81\x01\x02";
    Ref<IRequest> badKey(factory.CreateRequestSetState(1, intKey, 3));
    EXPECT_THROW(CreateCorvelRequestFromRequestInterface(badKey.Get(), zone), msgpack::type_error);
}

TEST(RequestHandlerConversions, RepliesCrossTheBoundaryAndBack)
{
    const auto factory = HostFactory();
    msgpack::zone zone;

    Ref<IReply> error(CreateReplyInterfaceFromCorvelReply(factory, CorvelReplyError(0, 3, "failed here")));
    // The version argument is 1, yet 0 comes back, because an error reply carries its own version.
    const auto errorBack = std::get<CorvelReplyError>(CreateCorvelReplyFromReplyInterface(1, error.Get(), zone));
    EXPECT_EQ(errorBack.protocolVersion, 0);
    EXPECT_EQ(errorBack.errorCode, 3);
    EXPECT_STREQ(errorBack.message, "failed here");

    // Only a state map: the defaults fill the rest.
    msgpack::sbuffer onlyMap;
    msgpack::packer<msgpack::sbuffer> packer(onlyMap);
    // The header announces one pair, so exactly one key and one value must follow. Here the value
    // is itself a map with one pair.
    packer.pack_map(1);
    packer.pack("stateMap");
    packer.pack_map(1);
    packer.pack("v0/x/");
    packer.pack(5);
    // The object and the conversion are both given version 0, yet 1 comes out: for this kind
    // neither of them sets the version.
    Ref<IReply> getState(factory.CreateReplyGetState(0, onlyMap.data(), onlyMap.size()));
    const auto getBack = std::get<CorvelReplyGetState>(CreateCorvelReplyFromReplyInterface(0, getState.Get(), zone));
    EXPECT_EQ(getBack.protocolVersion, 1);
    EXPECT_STREQ(getBack.replyType, "GetState");
    EXPECT_EQ(getBack.stateMap.via.map.size, 1u);

    Ref<IReply> success(factory.CreateReplySuccess(0));
    EXPECT_EQ(std::get<CorvelReplySuccess>(CreateCorvelReplyFromReplyInterface(1, success.Get(), zone)).protocolVersion,
              0);

    // A missing reply becomes an error record with code 2 instead of an exception, so the chain
    // still has something to return.
    const auto none = std::get<CorvelReplyError>(CreateCorvelReplyFromReplyInterface(1, nullptr, zone));
    EXPECT_EQ(none.errorCode, 2);
    EXPECT_STREQ(none.message, "No reply was provided");
    // A request posing as a reply gets the same answer as null, so the conversion cannot rely on
    // the static pointer type.
    Ref<IRequest> notAReply(factory.CreateRequestGetState(1, ""));
    const auto wrong = std::get<CorvelReplyError>(
        CreateCorvelReplyFromReplyInterface(1, reinterpret_cast<IReply*>(notAReply.Get()), zone));
    EXPECT_STREQ(wrong.message, "No reply was provided");
}

TEST(RequestHandlerPluginInstance, ThePassThroughPluginHandsEveryRequestBackToTheChain)
{
    // The wanted product is listed second, so a match needs more than the first line of the list.
    // The log still reports one plug-in, as it counts libraries and not products.
    PluginFolder folder({kOtherProduct, kProduct});
    // Declared before the instance, which is given a plain pointer to it, so the successor is
    // destroyed later.
    RecordingSuccessor successor;
    LogCapture log;
    KivRequestHandlerPluginFactory factory;
    auto instance = factory.Create(folder.path.string(), kProduct, &successor);
    EXPECT_TRUE(log.Contains("info: KivRequestHandlerPluginInstanceWindows::KivRequestHandlerPluginInstanceWindows() "
                             ":: found 1 User Settings Plugin(s) in " + folder.path.string()));
    RequestHandler* head = instance->GetRequestHandler();
    ASSERT_NE(head, nullptr);

    msgpack::zone zone;
    CorvelRequestGetState get;
    get.topicPrefix = "v0/device/";
    const auto reply = std::get<CorvelReplyGetState>(head->HandleRequest(get, zone));
    // The map fields are part of a union and mean something only for type MAP, so the test stops
    // here if the type differs.
    ASSERT_EQ(reply.stateMap.type, msgpack::type::MAP);
    EXPECT_EQ(reply.stateMap.via.map.ptr[0].key.as<std::string>(), "v0/device/");
    EXPECT_EQ(reply.stateMap.via.map.ptr[0].val.as<int>(), 7);

    CorvelRequestSetState set;
    set.stateMap.emplace("v0/custom/a/", Str("x"));
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(head->HandleRequest(set, zone)));
    CorvelRequestPubState pub;
    pub.rawFlags = 1;
    pub.stateMap.emplace("v0/custom/b/", Str("y"));
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(head->HandleRequest(pub, zone)));

    // One entry per request, in sending order, shows that none was dropped, repeated or answered
    // by the plug-in itself.
    EXPECT_EQ(successor.received, (std::vector<std::string>{"GetState", "SetState", "PubState"}));
    EXPECT_EQ(successor.prefixes, std::vector<std::string>{"v0/device/"});
    EXPECT_EQ(successor.setValues, (std::vector<std::pair<std::string, std::string>>{{"v0/custom/a/", "x"}}));
    EXPECT_EQ(successor.pubFlags, 1u);
    EXPECT_EQ(successor.pubTopics, std::vector<std::string>{"v0/custom/b/"});
}

TEST(RequestHandlerPluginInstance, TheHubFaceAnswersOnlyDuringTheHubsCall)
{
    PluginFolder folder({kProduct});
    RecordingSuccessor successor;
    KivRequestHandlerPluginInstanceWindows instance(folder.path.string(), kProduct, &successor);
    // The instance also has a HandleRequest that takes a record and a zone. Going through the
    // interface pointer selects the one that plug-ins call.
    IRequestHandler* hubFace = &instance;

    void* out = nullptr;
    ASSERT_EQ(hubFace->QueryInterface(Kiv::PluginCore::IID_IBase, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(hubFace));
    EXPECT_EQ(hubFace->QueryInterface(IID_IProductRequestHandler, &out), -1);
    // The count starts at 1 and the successful query made it 2. The refused query added nothing,
    // so the two releases give 1 and 0.
    EXPECT_EQ(hubFace->Release(), 1u);
    EXPECT_EQ(hubFace->Release(), 0u);  // counts only; the instance lives on

    const auto factory = HostFactory();
    msgpack::zone zone;
    Ref<IRequest> request(factory.CreateRequestGetState(0, "v0/"));
    // No call from the hub is running, so there is no zone to decode into. The error reply takes
    // version 0 from the request.
    Ref<IReply> late(hubFace->HandleRequest(request.Get(), nullptr));
    const auto lateReply = std::get<CorvelReplyError>(CreateCorvelReplyFromReplyInterface(1, late.Get(), zone));
    EXPECT_EQ(lateReply.protocolVersion, 0);
    EXPECT_EQ(lateReply.errorCode, 2);
    EXPECT_STREQ(lateReply.message, "m_pZone was not previously set");

    // Both conditions for an error hold here, a null request and no zone. The message shows that
    // the null check comes first.
    Ref<IReply> empty(hubFace->HandleRequest(nullptr, nullptr));
    const auto emptyReply = std::get<CorvelReplyError>(CreateCorvelReplyFromReplyInterface(1, empty.Get(), zone));
    EXPECT_EQ(emptyReply.protocolVersion, 0);
    EXPECT_STREQ(emptyReply.message, "HandleRequest(): pRequest is null");
    EXPECT_TRUE(successor.received.empty());
}

namespace {

// The rest of the chain, which while the hub's call is in progress calls the
// hub face from another thread, as a plug-in's own thread would.
class CallingFromAnotherThread : public RecordingSuccessor {
public:
    // Runs the other thread to its end before passing the request on, so the hub's call is still
    // in progress throughout. The join also makes the members written by that thread readable here
    // without a lock.
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override
    {
        if (hubFace != nullptr && !spawned) {
            // Set before the thread starts: should the thread's request get through to this
            // method, it must not spawn another thread.
            spawned = true;
            std::thread([this] {
                const auto factory = HostFactory();
                Ref<IRequest> request(factory.CreateRequestGetState(1, "v0/other-thread/"));
                Ref<IReply> reply(hubFace->HandleRequest(request.Get(), nullptr));
                msgpack::zone own;
                otherThreadReply = CreateCorvelReplyFromReplyInterface(1, reply.Get(), own);
                if (const auto* error = std::get_if<CorvelReplyError>(&otherThreadReply)) {
                    // The message is copied into a string because the zone and the reply object
                    // end with this thread, and the record's text pointer may not outlast them.
                    otherThreadMessage = error->message;
                }
            }).join();
        }
        return RecordingSuccessor::HandleRequest(request, zone);
    }
    IRequestHandler* hubFace = nullptr;
    bool spawned = false;
    CorvelReply otherThreadReply;
    std::string otherThreadMessage;
};

}  // namespace

TEST(RequestHandlerPluginInstance, TheHubFaceRefusesAnotherThreadDuringTheHubsCall)
{
    PluginFolder folder({kProduct});
    CallingFromAnotherThread successor;
    KivRequestHandlerPluginInstanceWindows instance(folder.path.string(), kProduct, &successor);
    // The instance needs the successor in its constructor, so the link back can be set only
    // afterwards, and before the first request.
    successor.hubFace = &instance;
    ASSERT_NE(instance.GetRequestHandler(), nullptr);

    msgpack::zone zone;
    CorvelRequestGetState get;
    get.topicPrefix = "v0/device/";
    EXPECT_TRUE(std::holds_alternative<CorvelReplyGetState>(instance.GetRequestHandler()->HandleRequest(get, zone)));
    // Only the hub's own request reached the chain; the other thread got the error reply.
    EXPECT_EQ(successor.prefixes, std::vector<std::string>{"v0/device/"});
    ASSERT_TRUE(std::holds_alternative<CorvelReplyError>(successor.otherThreadReply));
    EXPECT_EQ(std::get<CorvelReplyError>(successor.otherThreadReply).errorCode, 2);
    EXPECT_EQ(successor.otherThreadMessage, "m_pZone was not previously set");

    // The hub's thread itself, after the call, is refused as well.
    const auto factory = HostFactory();
    Ref<IRequest> request(factory.CreateRequestGetState(1, "v0/late/"));
    // The cast picks the plug-in facing overload. The zone from the finished call still exists in
    // this test, but the instance no longer uses it.
    Ref<IReply> late(static_cast<IRequestHandler&>(instance).HandleRequest(request.Get(), nullptr));
    EXPECT_TRUE(std::holds_alternative<CorvelReplyError>(CreateCorvelReplyFromReplyInterface(1, late.Get(), zone)));
    EXPECT_EQ(successor.prefixes, std::vector<std::string>{"v0/device/"});
}

TEST(RequestHandlerPluginInstance, AProductThatNoPluginListsGetsNoHandler)
{
    PluginFolder folder({kOtherProduct});
    RecordingSuccessor successor;
    KivRequestHandlerPluginInstanceWindows instance(folder.path.string(), kProduct, &successor);
    // The folder loads without error although its library serves only another product. No match is
    // reported as null, so callers must check before using the handler.
    EXPECT_EQ(instance.GetRequestHandler(), nullptr);
    // Without a plug-in the chain still answers.
    msgpack::zone zone;
    CorvelRequestSetState set;
    EXPECT_TRUE(std::holds_alternative<CorvelReplySuccess>(instance.HandleRequest(set, zone)));
}

TEST(RequestHandlerPluginInstance, FoldersThatOthersCanChangeAreRefused)
{
    KivRequestHandlerPluginFactory factory;
    RecordingSuccessor successor;
    {
        Kiv::Testing::TempDirectory dir;
        EXPECT_THROW(
            {
                try {
                    factory.Create((dir.Path() / "missing").string(), kProduct, &successor);
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "User Settings Plugin folder not found at path: " + (dir.Path() / "missing").string());
                    // The inner handler checks the exact text, then rethrows, because EXPECT_THROW
                    // needs the exception to leave the statement.
                    throw;
                }
            },
            std::runtime_error);
    }
    struct Case {
        const char* name;
        fs::perms folder;
        fs::perms library;
        // Text expected in the exception, or null for the case that must load.
        const char* why;
    };
    const Case cases[] = {
        {"world-writable folder", fs::perms(0777), fs::perms(0755), "can be written by other users"},
        {"group-writable library", fs::perms(0755), fs::perms(0775), "can be written by other users"},
        {"trusted", fs::perms(0755), fs::perms(0755), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFolder folder({kProduct});
        // Set after the folder is filled, and as exact modes, so the umask plays no part. Each
        // refused case loosens only one of the two: 0777 on the folder with 0755 on the library,
        // or 0755 with 0775.
        fs::permissions(folder.path, c.folder);
        fs::permissions(folder.path / "kiv-pass-through-request-handler.so", c.library);
        LogCapture log;
        if (c.why == nullptr) {
            EXPECT_NE(factory.Create(folder.path.string(), kProduct, &successor)->GetRequestHandler(), nullptr);
            continue;
        }
        try {
            factory.Create(folder.path.string(), kProduct, &successor);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        bool logged = false;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. One such line among those captured is enough.
        for (const auto& line : log.Lines()) logged = logged || (line.rfind("error: Plug-in folder", 0) == 0);
        EXPECT_TRUE(logged);
    }
    EXPECT_THROW(CheckPluginFolderIsTrusted("relative/folder"), std::runtime_error);
}
