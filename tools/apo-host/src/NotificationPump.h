// The engine's notification side: the registrations a processing object asks
// for, fed by the store watcher and delivered by HandleNotification on a
// thread of their own while the real-time thread streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/AudioProcessing.h"
#include "kiv/platform/PropertyStoreWatcher.h"

namespace ApoHost {

class NotificationPump {
public:
    // `framesStreamed` is the real-time thread's count of frames handed to
    // APOProcess; each delivery is reported with its value before and after.
    // `onIdle` runs on the notification thread between deliveries.
    NotificationPump(IAudioProcessingObjectNotifications* apo, const std::atomic<std::uint64_t>& framesStreamed,
                     std::function<void()> onIdle);
    ~NotificationPump();
    NotificationPump(const NotificationPump&) = delete;
    NotificationPump& operator=(const NotificationPump&) = delete;

    // Asks the object for its registrations and watches the stores they name.
    // Returns the number of registrations taken; errors go to `error`.
    int Register(std::string& error);
    // Delivers nothing more; returns once the thread has ended.
    void Stop();

private:
    struct Pending {
        Kiv::Platform::PropertyStoreId store;
        PROPERTYKEY key;
    };
    struct Registration {
        APO_NOTIFICATION_TYPE type;
        IMMDevice* device;
        Kiv::Platform::PropertyStoreId store;
    };
    void Changed(const Kiv::Platform::PropertyStoreId& store, const PROPERTYKEY& key);
    void Run();
    void Deliver(const Pending& pending);

    IAudioProcessingObjectNotifications* m_apo;
    const std::atomic<std::uint64_t>& m_framesStreamed;
    std::function<void()> m_onIdle;
    std::vector<Registration> m_registrations;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
    std::unique_ptr<Kiv::Platform::PropertyStoreWatcher> m_watcher;
};

}  // namespace ApoHost
