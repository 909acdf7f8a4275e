/*
 * Checks that changes to the endpoint listing reach registered IMMNotificationClient objects, in
 * order and on a thread other than the one that registers them. The fixture lists one active
 * render endpoint and creates the device enumerator. A test then registers a RecordingClient,
 * changes the listing through the platform functions and compares the text lines the client has
 * stored. Callbacks and test body run on different threads and meet in the client's line list,
 * which a mutex guards and a condition variable announces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

using namespace Kiv::Platform;

namespace {

const std::u16string kWatchedSpeakers = u"{0.0.0.00000000}.{cccccccc-0000-0000-0000-000000000001}";
const std::u16string kWatchedHeadset = u"{0.0.0.00000000}.{cccccccc-0000-0000-0000-000000000002}";

// Writes each notification as one line of text; optionally throws after it.
class RecordingClient final : public IMMNotificationClient {
public:
    // With throws set, Record still stores the line and wakes waiters before it throws, so a
    // failing client can be checked like any other.
    explicit RecordingClient(bool throws = false) : m_throws(throws) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
            *object = static_cast<IMMNotificationClient*>(this);
            // A successful query hands out a new reference, which shows up in refs and would upset
            // the exact counts the tests compare.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count. The clients are local variables of the tests, so reaching
    // zero deletes nothing, and a client must be unregistered before its scope ends.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return Record("state " + Utf16ToUtf8(id) + " " + std::to_string(state));
    }
    HRESULT OnDeviceAdded(LPCWSTR id) override { return Record("added " + Utf16ToUtf8(id)); }
    HRESULT OnDeviceRemoved(LPCWSTR id) override { return Record("removed " + Utf16ToUtf8(id)); }
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        // A null id means that the flow and role no longer have a default device. The enums are
        // printed as numbers, so eRender with eMultimedia gives "default 0 1 none".
        return Record("default " + std::to_string(flow) + " " + std::to_string(role) + " " +
                      (id == nullptr ? std::string("none") : Utf16ToUtf8(id)));
    }
    HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
        return Record("property " + Utf16ToUtf8(id) + " " + GuidToString(key.fmtid) + "," + std::to_string(key.pid));
    }

    // The lines seen once `count` have arrived (or after five seconds).
    std::vector<std::string> WaitFor(std::size_t count) {
        // On a timeout the lines collected so far are returned, so the caller's comparison fails
        // and prints them instead of hanging. More than count lines may come back, which lets a
        // comparison catch surplus notifications.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_lines.size() >= count; });
        return m_lines;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // True as long as no callback has run on the thread that constructed this client. It is also
    // true when no callback came at all, so check it after waiting for some.
    bool OnOtherThreadOnly() const { return !m_sameThread; }

    // Starts at one for the test's own reference. It is atomic and public because callbacks may
    // count on another thread while the test reads it.
    std::atomic<ULONG> refs{1};

private:
    HRESULT Record(std::string line) {
        // Sticky: one callback on the constructing thread sets the flag for good.
        m_sameThread = m_sameThread || std::this_thread::get_id() == m_registeringThread;
        {
            // The lock covers just the push. It is released before the notify and before the
            // throw, so a woken waiter can take the mutex at once.
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        m_changed.notify_all();
        if (m_throws) throw std::runtime_error("client failure");
        return S_OK;
    }

    const bool m_throws;
    // Taken at construction, so a client has to be created on the same thread that registers it
    // and makes the changes.
    const std::thread::id m_registeringThread = std::this_thread::get_id();
    std::atomic<bool> m_sameThread{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class EndpointNotificationTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The speakers are listed before any client registers, so the tests expect no "added" line
        // for them.
        ASSERT_EQ(AddEndpoint({kWatchedSpeakers, eRender, DEVICE_STATE_ACTIVE, {}}), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)),
                  S_OK);
    }
    void TearDown() override {
        // The interface is released before CoUninitialize, since COM objects must not be used
        // after their apartment is closed.
        enumerator->Release();
        CoUninitialize();
    }

    // Writes one string property into the endpoint's device store, the change that clients see as
    // a property notification. An ASSERT in here leaves only this helper, not the calling test.
    static void SetDeviceProperty(const std::u16string& id, const PROPERTYKEY& key, const char16_t* text) {
        IPropertyStore* store = nullptr;
        ASSERT_EQ(OpenPropertyStore({id, StoreKind::Device, GUID_NULL}, STGM_READWRITE, &store), S_OK);
        PROPVARIANT v;
        InitPropVariantFromString(text, &v);
        EXPECT_EQ(store->SetValue(key, v), S_OK);
        PropVariantClear(&v);
        store->Release();
    }

    Kiv::Testing::TempSystemRoot root;
    IMMDeviceEnumerator* enumerator = nullptr;
};

TEST_F(EndpointNotificationTests, ChangesToTheListingArriveInOrderOnTheNotificationThread) {
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    // A second registration of the same client is refused and must take no reference, which the
    // count of 2 further down confirms.
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), E_INVALIDARG);

    const std::string speakers = Utf16ToUtf8(kWatchedSpeakers), headset = Utf16ToUtf8(kWatchedHeadset);
    // Matches the "fmtid,pid" form that OnPropertyValueChanged writes; 14 is the pid of
    // PKEY_Device_FriendlyName.
    const std::string name = GuidToString(PKEY_Device_FriendlyName.fmtid) + ",14";
    // Each step waits for its notification, so the order is the order of the changes.
    struct Step {
        // An ASSERT inside one of these lambdas returns from the lambda only. The loop goes on,
        // and the missing line then shows up in the comparison after it.
        std::function<void()> change;
        std::string line;
    } steps[] = {
        {[&] { ASSERT_EQ(AddEndpoint({kWatchedHeadset, eRender, DEVICE_STATE_UNPLUGGED, {}}), S_OK); }, "added " + headset},
        {[&] { ASSERT_EQ(SetEndpointState(kWatchedHeadset, DEVICE_STATE_ACTIVE), S_OK); }, "state " + headset + " 1"},
        {[&] { SetDeviceProperty(kWatchedHeadset, PKEY_Device_FriendlyName, u"Headset"); }, "property " + headset + " " + name},
        {[&] { ASSERT_EQ(SetDefaultEndpoint(eRender, eMultimedia, kWatchedHeadset), S_OK); }, "default 0 1 " + headset},
        {[&] { ASSERT_EQ(SetEndpointState(kWatchedSpeakers, DEVICE_STATE_DISABLED), S_OK); }, "state " + speakers + " 2"},
        {[&] { ASSERT_EQ(SetDefaultEndpoint(eRender, eMultimedia, u""), S_OK); }, "default 0 1 none"},
        {[&] { ASSERT_EQ(RemoveEndpoint(kWatchedHeadset), S_OK); }, "removed " + headset},
    };
    std::vector<std::string> expected;
    for (auto& step : steps) {
        step.change();
        expected.push_back(step.line);
        // The whole history is compared at each step: after the third change, expected holds the
        // added, state and property lines. A duplicate or stray notification that has arrived by
        // then fails the step too.
        EXPECT_EQ(client.WaitFor(expected.size()), expected);
    }
    EXPECT_TRUE(client.OnOtherThreadOnly());
    EXPECT_EQ(client.refs, 2u);  // the platform holds one reference while registered

    ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_EQ(client.refs, 1u);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
    // The last step removed the headset, so adding it again is a real change that a registered
    // client would be told about.
    ASSERT_EQ(AddEndpoint({kWatchedHeadset, eRender, DEVICE_STATE_ACTIVE, {}}), S_OK);
    // Absence cannot be waited for with the condition variable, so a fixed pause gives a late
    // notification time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.Lines(), expected);  // nothing after unregistering
}

// The throwing client is registered beside a healthy one, and both must receive both changes. An
// exception may therefore neither stop the delivery to others nor drop the client that threw.
TEST_F(EndpointNotificationTests, AClientThatThrowsDoesNotEndTheNotifications) {
    RecordingClient failing(true), recording;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&failing), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&recording), S_OK);
    ASSERT_EQ(AddEndpoint({kWatchedHeadset, eRender, DEVICE_STATE_ACTIVE, {}}), S_OK);
    // Waiting for "added" before removing the endpoint keeps the two changes apart, so that both
    // produce a line.
    ASSERT_EQ(recording.WaitFor(1).size(), 1u);
    ASSERT_EQ(RemoveEndpoint(kWatchedHeadset), S_OK);
    const std::vector<std::string> both = {"added " + Utf16ToUtf8(kWatchedHeadset), "removed " + Utf16ToUtf8(kWatchedHeadset)};
    EXPECT_EQ(recording.WaitFor(2), both);
    EXPECT_EQ(failing.WaitFor(2), both);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&failing), S_OK);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&recording), S_OK);
}

}  // namespace
