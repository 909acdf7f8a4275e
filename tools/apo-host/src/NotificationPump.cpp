#include "NotificationPump.h"

#include <chrono>
#include <cstdio>

#include "kiv/platform/Guid.h"
#include "kiv/platform/MMDevice.h"

namespace ApoHost {

namespace {

std::u16string DeviceId(IMMDevice* device) {
    LPWSTR id = nullptr;
    if (device == nullptr || FAILED(device->GetId(&id)) || id == nullptr) return {};
    std::u16string text(id);
    CoTaskMemFree(id);
    return text;
}

std::string KeyText(const PROPERTYKEY& key) {
    return Kiv::Platform::GuidToString(key.fmtid) + "," + std::to_string(key.pid);
}

}  // namespace

NotificationPump::NotificationPump(IAudioProcessingObjectNotifications* apo,
                                   const std::atomic<std::uint64_t>& framesStreamed, std::function<void()> onIdle)
    : m_apo(apo), m_framesStreamed(framesStreamed), m_onIdle(std::move(onIdle)) {
    m_thread = std::thread([this] { Run(); });
}

NotificationPump::~NotificationPump() {
    Stop();
    for (auto& r : m_registrations)
        if (r.device) r.device->Release();
}

int NotificationPump::Register(std::string& error) {
    APO_NOTIFICATION_DESCRIPTOR* descriptors = nullptr;
    DWORD count = 0;
    const HRESULT hr = m_apo->GetApoNotificationRegistrationInfo(&descriptors, &count);
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof(text), "GetApoNotificationRegistrationInfo 0x%08X", static_cast<unsigned>(hr));
        error = text;
        return -1;
    }
    // The stores each registration stands for: the effects store of the
    // context, the device properties, and no store for the volume.
    for (DWORD i = 0; i < count; ++i) {
        const APO_NOTIFICATION_DESCRIPTOR& d = descriptors[i];
        Registration r{d.type, nullptr, {}};
        switch (d.type) {
            case APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE:
                r.device = d.audioSystemEffectsPropertyChange.device;
                r.store = {DeviceId(r.device), Kiv::Platform::StoreKind::Effects,
                           d.audioSystemEffectsPropertyChange.propertyStoreContext};
                break;
            case APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE:
                r.device = d.audioEndpointPropertyChange.device;
                r.store = {DeviceId(r.device), Kiv::Platform::StoreKind::Device, GUID_NULL};
                break;
            case APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME:
                r.device = d.audioEndpointVolume.device;
                break;
            default:
                break;
        }
        m_registrations.push_back(r);
    }
    CoTaskMemFree(descriptors);

    m_watcher = std::make_unique<Kiv::Platform::PropertyStoreWatcher>(
        [this](const Kiv::Platform::PropertyStoreId& store, const PROPERTYKEY& key) { Changed(store, key); });
    for (const auto& r : m_registrations) {
        if (r.store.endpointId.empty()) continue;
        if (FAILED(m_watcher->Watch(r.store))) {
            error = "cannot watch the stores of the registrations";
            return -1;
        }
    }
    return static_cast<int>(count);
}

void NotificationPump::Stop() {
    m_watcher.reset();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void NotificationPump::Changed(const Kiv::Platform::PropertyStoreId& store, const PROPERTYKEY& key) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back({store, key});
    }
    m_wake.notify_one();
}

void NotificationPump::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_queue.empty()) {
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
            if (m_queue.empty()) {
                lock.unlock();
                if (m_onIdle) m_onIdle();
                lock.lock();
                continue;
            }
        }
        const Pending next = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        Deliver(next);
        lock.lock();
    }
}

void NotificationPump::Deliver(const Pending& pending) {
    for (const auto& r : m_registrations) {
        if (r.store.endpointId.empty() || !(r.store == pending.store)) continue;
        APO_NOTIFICATION notification{};
        notification.type = r.type;
        IPropertyStore* store = nullptr;
        if (FAILED(Kiv::Platform::OpenPropertyStore(pending.store, STGM_READ, &store))) store = nullptr;
        if (r.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE) {
            auto& change = notification.audioSystemEffectsPropertyChange;
            change.endpoint = r.device;
            change.propertyStoreContext = pending.store.storeClassId;
            change.propertyStoreType = AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_USER;
            change.propertyStore = store;
            change.propertyKey = pending.key;
        } else {
            auto& change = notification.audioEndpointPropertyChange;
            change.endpoint = r.device;
            change.propertyStore = store;
            change.propertyKey = pending.key;
        }
        const std::uint64_t before = m_framesStreamed.load(std::memory_order_acquire);
        m_apo->HandleNotification(&notification);
        const std::uint64_t after = m_framesStreamed.load(std::memory_order_acquire);
        if (store) store->Release();
        std::printf("notification %s %s delivered between frames %llu and %llu\n",
                    r.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE ? "system-effects" : "endpoint",
                    KeyText(pending.key).c_str(), static_cast<unsigned long long>(before),
                    static_cast<unsigned long long>(after));
        std::fflush(stdout);
    }
}

}  // namespace ApoHost
