/*
 * Keeps the list of registered clients and calls them when the endpoint files or the device
 * properties change. The first registration sets up the inotify watches, takes a snapshot of
 * listing and defaults and starts a thread; removing the last client takes all that down again.
 * File events only say that something happened: the thread then reads the files anew, compares
 * them with the snapshot and delivers the differences. Property changes arrive on another thread,
 * from the property-store watcher, and go through the same delivery step, so client calls are made
 * one at a time. Locks are taken in the order lifecycle, delivery, clients.
 */
#include "EndpointNotifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "EndpointFiles.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/InotifyLoop.h"
#include "kiv/platform/PropertyStoreWatcher.h"

namespace Kiv::Platform::EndpointNotifier {
namespace {

// True on a thread while it delivers notifications.
thread_local bool t_delivering = false;

struct Listed {
    EDataFlow flow;
    DWORD state;
};

class Notifier {
public:
    ~Notifier() { Stop(); }

    // The lifecycle mutex is held throughout, so the list cannot gain the same client between the
    // duplicate check and the insertion. A refused duplicate takes no reference and starts
    // nothing.
    HRESULT Register(IMMNotificationClient* client) {
        std::lock_guard lifecycle(m_lifecycleMutex);
        {
            std::lock_guard lock(m_clientsMutex);
            if (std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end()) return E_INVALIDARG;
        }
        // A joinable thread doubles as the mark that watching is on. Stop joins it, so a later
        // registration starts over with a fresh snapshot.
        if (!m_thread.joinable()) {
            if (const HRESULT hr = Start(); FAILED(hr)) return hr;
        }
        client->AddRef();
        std::lock_guard lock(m_clientsMutex);
        m_clients.push_back(client);
        return S_OK;
    }

    // The client is erased while the delivery mutex is held, so no delivery is under way at that
    // moment and later ones copy a list without it.
    HRESULT Unregister(IMMNotificationClient* client) {
        if (t_delivering) return E_UNEXPECTED;  // would wait for itself
        std::lock_guard lifecycle(m_lifecycleMutex);
        bool last = false;
        {
            std::lock_guard delivery(m_deliveryMutex);  // a running callback ends first
            std::lock_guard lock(m_clientsMutex);
            const auto found = std::find(m_clients.begin(), m_clients.end(), client);
            if (found == m_clients.end()) return E_NOTFOUND;
            m_clients.erase(found);
            // Stop must wait until the block has ended: the notification thread may need the
            // delivery mutex to finish a rescan, and joining it with that mutex held would never
            // return.
            last = m_clients.empty();
        }
        if (last) Stop();
        // The reference goes last, when no delivery can still use the pointer.
        client->Release();
        return S_OK;
    }

private:
    // Called with the lifecycle mutex held and no thread running. A failure leaves the thread
    // unstarted and the descriptors closed, so the next registration can try again.
    HRESULT Start() {
        const auto folder = EndpointsFolder();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // The root folder reports new endpoint folders and, through IN_MOVED_TO, the defaults
        // file, which is replaced by a rename. An error from creating the folder is not looked at
        // above, because a missing folder makes this watch fail.
        m_folderWatch = m_inotify < 0 ? -1
                                      : ::inotify_add_watch(m_inotify, folder.c_str(),
                                                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                                                IN_CLOSE_WRITE | IN_ONLYDIR);
        if (m_stop < 0 || m_folderWatch < 0) {
            CloseDescriptors();
            return E_FAIL;
        }
        // The root is watched before its subfolders are walked, so a folder created meanwhile
        // shows up as an event. Adding a watch twice for one folder just returns the same watch
        // descriptor.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.is_directory(ec)) WatchEndpointFolder(entry.path());
        // The snapshot follows the watches, so no change is missed.
        m_properties = std::make_unique<PropertyStoreWatcher>(
            [this](const PropertyStoreId& store, const PROPERTYKEY& key) { PropertyChanged(store, key); });
        m_listed.clear();
        for (const auto& endpoint : ListEndpoints()) {
            m_listed[endpoint.id] = {endpoint.flow, endpoint.state};
            m_properties->Watch({endpoint.id, StoreKind::Device, GUID_NULL});
        }
        m_defaults = ReadDefaults();
        // The thread starts last, so the snapshot it reads is complete and needs no lock.
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            m_properties.reset();
            CloseDescriptors();
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Also runs from the destructor and when nothing was started, hence the joinable test and the
    // guarded closes.
    void Stop() {
        if (m_thread.joinable()) {
            // An eventfd takes an 8-byte number; a nonzero count makes it readable, which wakes
            // the loop. The join comes before the closing, since the loop still uses both
            // descriptors until it returns.
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof(one));
            m_thread.join();
        }
        m_properties.reset();
        CloseDescriptors();
    }

    // Closing the inotify descriptor drops its watches, so the folder watch is only reset. The -1
    // values make a second call do nothing.
    void CloseDescriptors() {
        if (m_inotify >= 0) ::close(m_inotify);
        if (m_stop >= 0) ::close(m_stop);
        m_inotify = m_stop = m_folderWatch = -1;
    }

    // AddEndpoint renames a finished file into this folder (IN_MOVED_TO) and RemoveEndpoint
    // deletes the listing (IN_DELETE).
    void WatchEndpointFolder(const std::filesystem::path& folder) {
        ::inotify_add_watch(m_inotify, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
    }

    void Run() {
        // The kernel fills this with inotify_event records followed by their names, hence the
        // alignment. The largest record is 16 + 255 + 1 = 272 bytes, so at least 30 fit.
        alignas(inotify_event) char buffer[8192];
        bool changed = false;
        RunInotifyLoop(
            m_inotify, m_stop, buffer, sizeof(buffer),
            [&](const inotify_event& event) {
                // A new endpoint folder gets its own watch at once. A listing written before that
                // watch existed raises no event of its own, but the rescan that follows reads it.
                if (event.wd == m_folderWatch && (event.mask & IN_ISDIR) && event.len > 0 &&
                    (event.mask & (IN_CREATE | IN_MOVED_TO)))
                    WatchEndpointFolder(EndpointsFolder() / event.name);
                changed = true;
            },
            [&] {
                // The flag is cleared as it is tested, so several events share one rescan.
                if (std::exchange(changed, false)) Rescan();
            });
    }

    // Compares the listing with the last one and reports the differences.
    void Rescan() {
        // Only the net difference counts: a state that goes 1, 8, 1 between two rescans is not
        // reported, while 1 to 8 gives one OnDeviceStateChanged with 8. Additions and state
        // changes are delivered first, then removals, then defaults, so a client hears of a new
        // endpoint before it hears that it is the default.
        std::map<std::u16string, Listed> listed;
        for (const auto& endpoint : ListEndpoints()) listed[endpoint.id] = {endpoint.flow, endpoint.state};
        auto defaults = ReadDefaults();

        for (const auto& [id, now] : listed) {
            const auto before = m_listed.find(id);
            if (before == m_listed.end()) {
                m_properties->Watch({id, StoreKind::Device, GUID_NULL});
                Deliver([&](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
            } else if (before->second.state != now.state) {
                Deliver([&](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), now.state); });
            }
        }
        for (const auto& [id, before] : m_listed)
            if (listed.find(id) == listed.end())
                Deliver([&](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
        for (int flow : {eRender, eCapture}) {
            for (int role : {eConsole, eMultimedia, eCommunications}) {
                const auto was = m_defaults.find({flow, role}), is = defaults.find({flow, role});
                const std::u16string before = was == m_defaults.end() ? u"" : was->second;
                const std::u16string now = is == defaults.end() ? u"" : is->second;
                // A pair missing from both maps compares equal. One that has gone from the file is
                // reported with a null id.
                if (before == now) continue;
                Deliver([&](IMMNotificationClient* c) {
                    c->OnDefaultDeviceChanged(static_cast<EDataFlow>(flow), static_cast<ERole>(role),
                                              now.empty() ? nullptr : now.c_str());
                });
            }
        }
        m_listed = std::move(listed);
        m_defaults = std::move(defaults);
    }

    // [property watcher thread]
    void PropertyChanged(const PropertyStoreId& store, const PROPERTYKEY& key) {
        // Rescan leaves the property watch of a removed endpoint in place, so the listing decides
        // whether the change is still reported.
        if (!FindEndpoint(store.endpointId)) return;
        Deliver([&](IMMNotificationClient* c) { c->OnPropertyValueChanged(store.endpointId.c_str(), key); });
    }

    // Calls every registered client; a client that throws does not stop the others.
    template <typename Call>
    void Deliver(const Call& call) {
        // Held through all the calls: it keeps the notification thread and the property watcher
        // from calling clients at the same time, and keeps Unregister from releasing a client that
        // is in the copied list.
        std::lock_guard delivery(m_deliveryMutex);
        std::vector<IMMNotificationClient*> clients;
        {
            std::lock_guard lock(m_clientsMutex);
            // Copied so that the clients mutex is free while client code runs. A client added
            // meanwhile is called from the next delivery on.
            clients = m_clients;
        }
        t_delivering = true;
        for (IMMNotificationClient* client : clients) {
            try {
                call(client);
            } catch (...) {
            }
        }
        t_delivering = false;
    }

    std::mutex m_lifecycleMutex;  // Register and Unregister, start and stop
    std::mutex m_deliveryMutex;   // held while callbacks run
    std::mutex m_clientsMutex;
    // Each pointer carries one reference, taken in Register and released in Unregister.
    std::vector<IMMNotificationClient*> m_clients;

    int m_inotify = -1, m_stop = -1, m_folderWatch = -1;
    std::thread m_thread;
    std::unique_ptr<PropertyStoreWatcher> m_properties;
    // Used by the notification thread once it runs.
    std::map<std::u16string, Listed> m_listed;
    std::map<std::pair<int, int>, std::u16string> m_defaults;
};

Notifier& Instance() {
    static Notifier notifier;  // stopped when the module unloads
    return notifier;
}

// The null test comes before Instance, so a null client does not even create the notifier.
// Exceptions end here because the callers are noexcept; whatever was thrown becomes E_OUTOFMEMORY.
HRESULT CallNotifier(HRESULT (Notifier::*method)(IMMNotificationClient*), IMMNotificationClient* client) noexcept {
    if (client == nullptr) return E_POINTER;
    try {
        return (Instance().*method)(client);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT Register(IMMNotificationClient* client) noexcept { return CallNotifier(&Notifier::Register, client); }

HRESULT Unregister(IMMNotificationClient* client) noexcept { return CallNotifier(&Notifier::Unregister, client); }

}  // namespace Kiv::Platform::EndpointNotifier
