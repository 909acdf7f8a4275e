// The hub component's stop sequence: the loops finish what they are doing
// before the publisher closes, under request and device-event load.
#include "ComponentFixture.h"

#include "kiv/hub-core/DeviceEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace ComponentFixture;

class ComponentStopTest : public ComponentTestBase {};

// Holds one qualification open while the stop runs: the event is sent, the fake reports that it
// has entered, and a second thread releases it during StopServers.
TEST_F(ComponentStopTest, StopWaitsForTheDeviceEventInProgress)
{
    list.Set(kFirst, "Headphones", ptm::DeviceType::headphones);
    list.Set(kSecond, "Speakers", ptm::DeviceType::internalSpeaker);
    list.defaultId = kSecond;
    auto component = Create(SettingsFile({ContentMode(1), true, true}, {ContentMode(0), true, false}));
    component->StartServers();

    // Declared after the component, so an early return destroys it first. A destroyed promise
    // makes its future ready, which wakes the held qualification before the component is torn
    // down.
    std::promise<void> release;
    {
        // The servers are running, so the flags and the future change under one lock; a call that
        // sees `hold` also finds a valid `release`.
        std::lock_guard lock(list.mutex);
        list.hold = true;
        list.toggleState = true;
        list.release = release.get_future().share();
    }
    std::future<void> entered = list.entered.get_future();
    {
        // An inproc address is reachable only within one context, hence the hub's. The block
        // closes the socket, since a context cannot terminate while one is open.
        zmq::socket_t push(*list.context, zmq::socket_type::push);
        push.set(zmq::sockopt::linger, 0);
        push.connect("inproc://device");
        push.send(zmq::buffer(*Kiv::Audio::DeviceManager::EncodeDeviceEventMessage(
                      Kiv::Audio::DeviceManager::DeviceEventKind::changed, kSecond)),
                  zmq::send_flags::none);
    }
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Released only once the stop has had time to close what the event publishes on.
    std::thread releaser([&] {
        // Runs on its own thread because StopServers is expected to block this one until the event
        // is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
    });
    component->StopServers();
    // The flag turns true after the release, so a stop that returned before it would read false
    // here.
    EXPECT_TRUE(list.qualificationReturned) << "the stop did not wait for the event being handled";
    releaser.join();
    component->WaitForServers();
}

TEST_F(ComponentStopTest, StopsCleanlyUnderRequestAndDeviceEventLoad)
{
    list.Set(kFirst, "Headphones", ptm::DeviceType::headphones);
    list.Set(kSecond, "Speakers", ptm::DeviceType::internalSpeaker);
    list.defaultId = kSecond;
    list.toggleState = true;
    const std::string settings = SettingsFile({ContentMode(1), true, true}, {ContentMode(0), true, false});
    // A SetState of the processing state, as a client sends it (the settings file's request).
    const auto setState = [](bool enabled) {
        // The two flags are opposite, so alternating the requests changes both device types each
        // time.
        return SettingsFile({ContentMode(1), enabled, true}, {ContentMode(0), !enabled, false});
    };
    const std::string requests[2] = {setState(false), setState(true)};

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto component = Create(settings);
        component->StartServers();
        const std::string endpoint = component->RequestEndpoint();
        std::atomic<bool> stopping{false};
        std::atomic<int> answered{0};
        std::atomic<bool> clientDone{false};
        // The device list outlives the rounds and its count keeps growing, so progress is measured
        // from here.
        const int qualifiedBefore = list.qualifications;

        std::thread client([&] {
            zmq::context_t context;
            zmq::socket_t socket(context, zmq::socket_type::req);
            socket.set(zmq::sockopt::linger, 0);
            // The timeout lets the receive loop look at `stopping` twice a second instead of
            // blocking for good.
            socket.set(zmq::sockopt::rcvtimeo, 500);
            socket.set(zmq::sockopt::sndtimeo, 500);
            socket.connect(endpoint);
            for (int i = 0; !stopping; ++i) {
                if (!socket.send(zmq::buffer(requests[i % 2]), zmq::send_flags::none)) break;
                zmq::message_t reply;
                bool received = false;
                // A request may wait for the device events; after the stop no reply comes.
                while (!(received = socket.recv(reply, zmq::recv_flags::none).has_value()) && !stopping) {
                }
                if (!received) break;
                ++answered;
            }
            // Ends the wait below if the client gives up early, which would otherwise never
            // finish.
            clientDone = true;
        });
        std::thread events([&] {
            zmq::socket_t push(*list.context, zmq::socket_type::push);
            push.set(zmq::sockopt::linger, 0);
            push.connect("inproc://device");
            const auto message = *Kiv::Audio::DeviceManager::EncodeDeviceEventMessage(
                Kiv::Audio::DeviceManager::DeviceEventKind::changed, kSecond);
            while (!stopping) {
                (void)push.send(zmq::buffer(message), zmq::send_flags::dontwait);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Both kinds of work are under way before the stop.
        while ((answered < 3 || list.qualifications < qualifiedBefore + 3) && !clientDone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(clientDone) << "the client ended before the stop";
        component->StopServers();
        // Set after StopServers returns, so both threads keep up the load during the whole stop.
        stopping = true;
        client.join();
        // Joined while the component still exists, because this thread's socket belongs to the
        // hub's context.
        events.join();
        component->WaitForServers();
        // The error std::thread::join gives for a thread that is no longer joinable, expected on a
        // second wait.
        EXPECT_THROW(component->WaitForServers(), std::system_error);
    }
}

}  // namespace
