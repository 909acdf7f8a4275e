/*
 * Lists the audio render endpoints and decides which of them each strategy accepts. QualifyDevices
 * moves accepted devices from candidates to qualified, so strategies can run one after another on
 * the same two lists. Each one drops endpoints without an effects store, judges a working copy
 * through ForEachDevice, and finishes with Conclude and then RemoveQualified, in that order. The
 * Ostrel strategy can also start a thread per endpoint that watches a registry key and reports
 * changes to a callback until monitoring stops.
 */
#include "kiv/device-manager/QualificationStrategies.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "StoreValues.h"
#include "kiv/device-manager/DevicePlatform.h"
#include "kiv/device-manager/EndpointPropertyReaders.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Synchronization.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Audio::DeviceManager {

using Kiv::Audio::App::RAIIDevice;
using Kiv::Audio::App::RAIIDeviceEnumerator;
using Kiv::Audio::App::RAIIPropertyStore;
using Kiv::Audio::App::ScopedComInit;
using Kiv::Audio::ProductTuningModel::DeviceType;
using Kiv::Audio::ProductTuningModel::EndpointNature;

// A throw here means that the destructor does not run, so CoUninitialize is called only after a
// successful CoInitializeEx. S_FALSE, for a thread already initialised, is a success too and needs
// the same balancing call. COM counts per thread, so create and destroy the object on the same
// one.
ComInitialisedStrategy::ComInitialisedStrategy() {
    if (FAILED(CoInitializeEx(nullptr, Kiv::Audio::App::kHubComFlags)))
        throw KivIllegalStateException("CoInitialize failed");
}

ComInitialisedStrategy::~ComInitialisedStrategy() { CoUninitialize(); }

namespace {

// Sets what an accepted device holds, from its store opened for reading.
void Fill(Device& device, IMMDevice* endpoint, IPropertyStore* store, const std::string& friendlyName,
          DeviceType type) {
    // Everything is read into locals before the device is changed, so a reader that throws leaves
    // it as it was.
    std::string interfaceName = GetInterfaceFriendlyNameFromPropertyStore(store);
    std::string description = GetDescriptionFromPropertyStore(store);
    std::string devicePath = GetDevicePathFromPropertyStore(store);
    const DeviceState state = GetDeviceStateFromIMMDevice(endpoint);
    device.endpoint.emplace(friendlyName, type, EndpointNature::render);
    device.state = state;
    device.interfaceName = std::move(interfaceName);
    device.description = std::move(description);
    device.devicePath = std::move(devicePath);
}

void RemoveWithoutEffectsStore(std::vector<Device>& devices, const KivUuid& productUuid) {
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&](const Device& d) { return !HasEffectsPropertyStore(d.id, productUuid); }),
                  devices.end());
}

// Appends the accepted devices, sorts both lists and takes the accepted ids
// out of the candidates by one merge walk.
void Conclude(std::vector<Device>& working, std::vector<Device>& candidates, std::vector<Device>& qualified) {
    // The devices are moved out, so working must not be used afterwards. Both lists are sorted
    // here because RemoveQualified relies on that order and does not sort.
    qualified.insert(qualified.end(), std::make_move_iterator(working.begin()), std::make_move_iterator(working.end()));
    std::sort(qualified.begin(), qualified.end());
    std::sort(candidates.begin(), candidates.end());
}

// Walks both sorted lists once: candidates a, b, c, d with qualified b, d leave a, c. Qualified
// devices from earlier strategies that are no candidates are stepped over. A match does not
// advance q, so a repeated candidate is dropped as well. Qualified devices carry filled-in fields
// that the candidates lack, so this works only while Device's < and == ignore those fields.
void RemoveQualified(std::vector<Device>& candidates, const std::vector<Device>& qualified) {
    std::vector<Device> remaining;
    auto q = qualified.begin();
    for (auto& candidate : candidates) {
        while (q != qualified.end() && *q < candidate) ++q;
        if (q != qualified.end() && *q == candidate) continue;
        remaining.push_back(std::move(candidate));
    }
    candidates = std::move(remaining);
}

// Runs `judge` on each device in order; it returns false to erase the device.
// One endpoint whose device or store cannot be opened is skipped with a log
// line instead of failing the whole qualification; `onError` handles the
// readers' failures (the device is erased).
template <typename Judge, typename OnError>
void ForEachDevice(std::vector<Device>& devices, const Judge& judge, const OnError& onError) {
    try {
        const RAIIDeviceEnumerator enumerator;
        for (auto it = devices.begin(); it != devices.end();) {
            // Starts as false, so a device whose check throws is erased just like one that judge
            // rejects.
            bool keep = false;
            try {
                // Device and store live inside the inner try and are released before the list
                // changes below.
                RAIIDevice device = enumerator.GetDeviceWithId(it->id);
                const RAIIPropertyStore store(device.Get(), false);
                keep = judge(*it, device.Get(), store.Get());
            } catch (const KivAppException& e) {
                spdlog::error("Skipping endpoint {}: {}", it->id, e.what());
            } catch (const std::runtime_error& e) {
                onError(e);
            }
            // erase returns the element after the removed one, so nothing is skipped.
            it = keep ? it + 1 : devices.erase(it);
        }
    } catch (const std::runtime_error& e) {
        // Reached when the enumerator cannot be set up, for example. With no way to judge the
        // devices, none is accepted.
        spdlog::error("PopulateDevices runtime error: {}", e.what());
        devices.clear();
    }
}

}  // namespace

// Includes endpoints in any state, also disabled and unplugged ones, and leaves it to the
// strategies to filter. Failures are not reported: a failed enumeration gives an empty list and a
// failed item is left out.
std::vector<Device> DeviceDiscoveryStrategyCapx::Discover() {
    std::vector<Device> devices;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))) ||
        enumerator == nullptr)
        return devices;
    IMMDeviceCollection* collection = nullptr;
    UINT count = 0;
    // If the enumeration fails, GetCount is not called on the null collection and count keeps its
    // 0, so the loop below does not run.
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection)) &&
        FAILED(collection->GetCount(&count)))
        count = 0;
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* item = nullptr;
        if (FAILED(collection->Item(i, &item)) || item == nullptr) continue;
        LPWSTR id = nullptr;
        if (SUCCEEDED(item->GetId(&id)) && id != nullptr) {
            // The UTF-8 id with its terminator must fit 128 bytes.
            const std::string text = Kiv::Platform::Utf16ToUtf8(id);
            // An id of 127 bytes passes (127 + 1 = 128), one of 128 bytes is left out. The length
            // is that of the UTF-8 text, not of the UTF-16 original.
            if (text.size() + 1 <= 128) devices.emplace_back(text);
            // GetId allocates the string for the caller, so it is freed whether or not the id was
            // taken.
            CoTaskMemFree(id);
        }
        item->Release();
    }
    if (collection != nullptr) collection->Release();
    enumerator->Release();
    return devices;
}

// No default endpoint, an empty id and a KivAppException all give an empty optional, so callers
// cannot tell them apart.
std::optional<std::string> DeviceDiscoveryStrategyCapx::GetDefaultDevice() {
    try {
        const RAIIDeviceEnumerator enumerator;
        const auto device = enumerator.GetDefaultDevice(eRender, eMultimedia);
        if (!device) return std::nullopt;
        std::string id = device->GetId();
        if (id.empty()) return std::nullopt;
        return id;
    } catch (const KivAppException&) {
        return std::nullopt;
    }
}

void KivDeviceQualificationStrategy::QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) {
    const ScopedComInit com;
    // Judging a copy leaves candidates whole, so a device rejected here is still there for the
    // next strategy.
    std::vector<Device> working = candidates;
    RemoveWithoutEffectsStore(working, m_productUuid);
    ForEachDevice(
        working,
        [](Device& device, IMMDevice* endpoint, IPropertyStore* store) {
            const std::string name = GetFriendlyNameFromPropertyStore(store);
            const auto type = GetDeviceTypeFromPropertyStore(store);
            // Rejects an endpoint for which no device type can be read.
            if (!type) return false;
            if (GetDeviceStateFromIMMDevice(endpoint) == DeviceState::disabled) return false;
            Fill(device, endpoint, store, name, *type);
            return true;
        },
        [](const std::runtime_error&) {});
    Conclude(working, candidates, qualified);
    RemoveQualified(candidates, qualified);
}

// Accepts endpoints by their matching device id. Unlike the other two strategies it does not test
// the device state, so a disabled endpoint can qualify and Fill records its state.
void CirrusDeviceQualificationStrategy::QualifyDevices(std::vector<Device>& candidates,
                                                       std::vector<Device>& qualified) {
    const ScopedComInit com;
    std::vector<Device> working = candidates;
    RemoveWithoutEffectsStore(working, m_productUuid);
    spdlog::trace("QualifyDevices - CirrusDeviceQualificationStrategy. Devices to qualify size = {}", working.size());
    ForEachDevice(
        working,
        [](Device& device, IMMDevice* endpoint, IPropertyStore* store) {
            // Has to outlive id below, which is a view into the string that this value holds.
            StoreValue matching;
            const bool text = SUCCEEDED(store->GetValue(DEVPKEY_Device_MatchingDeviceId, &matching.pv)) &&
                              matching.pv.vt == VT_LPWSTR && matching.pv.pwszVal != nullptr;
            const std::u16string_view id = text ? std::u16string_view(matching.pv.pwszVal) : std::u16string_view();
            // The whole id must equal one of the two constants, with case; a mere prefix does not
            // match.
            if (!text || (id != kCombinedSpeakerMatchingId && id != kAggregatedSpeakerMatchingId)) {
                spdlog::trace("PopulateDevicesWithCirrusCombinedEndpoint not a cirrus device!");
                return false;
            }
            const std::string name = GetFriendlyNameFromPropertyStore(store);
            const auto type = GetDeviceTypeFromPropertyStore(store);
            if (!type) {
                spdlog::trace("PopulateDevicesWithCirrusCombinedEndpoint deleting {}", name);
                return false;
            }
            Fill(device, endpoint, store, name, *type);
            return true;
        },
        [](const std::runtime_error& e) {
            spdlog::error("Error during Cirrus composite device qualification: {}", e.what());
        });
    Conclude(working, candidates, qualified);
    spdlog::trace("QualifyDevices - CirrusDeviceQualificationStrategy-  qualifiedDevices size = {}", qualified.size());
    RemoveQualified(candidates, qualified);
}

// A std::thread destroyed while still joinable ends the process, so the watches are stopped and
// joined first.
OstrelDeviceQualificationStrategy::~OstrelDeviceQualificationStrategy() { StopMonitoring(); }

void OstrelDeviceQualificationStrategy::QualifyDevices(std::vector<Device>& candidates,
                                                       std::vector<Device>& qualified) {
    const ScopedComInit com;
    // Only active endpoints go on, to this strategy and to the next.
    try {
        const RAIIDeviceEnumerator enumerator;
        // Unlike the other strategies this one filters candidates itself, so the endpoints dropped
        // here are gone for later strategies too.
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](const Device& candidate) {
                                            try {
                                                const RAIIDevice device = enumerator.GetDeviceWithId(candidate.id);
                                                return GetDeviceStateFromIMMDevice(device.Get()) != DeviceState::active;
                                            } catch (...) {
                                                // An endpoint whose state cannot be read counts as
                                                // not active and is removed.
                                                return true;
                                            }
                                        }),
                         candidates.end());
    } catch (const std::runtime_error& e) {
        spdlog::error("QualifyDevices runtime error: {}", e.what());
        // Without an enumerator no endpoint can be shown to be active, so none goes on.
        candidates.clear();
    }
    RemoveWithoutEffectsStore(candidates, m_productUuid);
    std::vector<Device> working = candidates;
    Populate(working);
    Conclude(working, candidates, qualified);
    RemoveQualified(candidates, qualified);
}

void OstrelDeviceQualificationStrategy::Populate(std::vector<Device>& devices) {
    ForEachDevice(
        devices,
        [this](Device& device, IMMDevice* endpoint, IPropertyStore* store) {
            std::uint16_t vendor = 0, product = 0;
            // Both ids must match m_ids. Testing them first keeps other hardware from reaching the
            // registry lookup, which may start a watch.
            if (!GetHardwareIdsFromPropertyStore(store, vendor, product) || vendor != m_ids.vendorId ||
                product != m_ids.deviceId)
                return false;
            const std::string guid = GetEndpointGuidFromPropertyStore(store);
            // May throw std::runtime_error, for instance on an unexpected registry value; the
            // handler below then logs it and only this device is dropped.
            const DeviceType type = GetOstrelCombinedDeviceStateFromRegistry(device.id, guid);
            const std::string name = GetFriendlyNameFromPropertyStore(store);
            if (GetDeviceStateFromIMMDevice(endpoint) == DeviceState::disabled) {
                spdlog::error("Disqualifying inactive device: {}", name);
                return false;
            }
            Fill(device, endpoint, store, name, type);
            return true;
        },
        [](const std::runtime_error& e) {
            spdlog::error("Error during Ostrel composite device qualification: {}", e.what());
        });
}

// Reads the endpoint's type from the registry and, when a callback is set and the id is not yet
// watched, starts a watch on the same key. Without a new watch the key is closed before returning.
// With one, the key passes to the RegistryWatch and the event to the thread, which closes it.
DeviceType OstrelDeviceQualificationStrategy::GetOstrelCombinedDeviceStateFromRegistry(const std::string& id,
                                                                                       const std::string& endpointGuid) {
    const std::string path =
        std::string(kRenderEndpointsKey) + "\\" + endpointGuid + "\\" + kEffectsPropertiesKeyName + "\\";
    const std::u16string widePath = Kiv::Audio::App::Utf8ToWide(path);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widePath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        throw std::runtime_error("GetOstrelCombinedDeviceStateFromRegistry cannot open key " + path);
    HANDLE event = nullptr;
    // Closes what is open so far and always throws, so the code after a call to it does not run.
    // It must not be used once the key belongs to a RegistryWatch, or the key would be closed
    // twice.
    const auto fail = [&](const std::string& message) {
        if (event != nullptr) CloseHandle(event);
        RegCloseKey(key);
        throw std::runtime_error(message);
    };
    if (m_callback && !IsWatching(id)) {
        // Auto-reset: each wait that succeeds clears the event, so one signal wakes the thread
        // once.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr)
            fail("GetOstrelCombinedDeviceStateFromRegistry cannot create event to register for notifications of "
                 "changes to values in key " +
                 path);
        // Registered before the value is read. If the value changes from 0 to 1 just after the
        // read, the event is already set when the thread starts to wait, and the change is still
        // reported.
        if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) != ERROR_SUCCESS)
            fail("GetOstrelCombinedDeviceStateFromRegistry cannot register for notifications of changes to values in "
                 "key " +
                 path);
    }
    DWORD value = 0;
    DWORD size = sizeof(value);
    const std::u16string valueName = Kiv::Audio::App::Utf8ToWide(kCombinedDeviceStateValueName);
    if (RegGetValueW(key, nullptr, valueName.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        fail(std::string("GetOstrelCombinedDeviceStateFromRegistry cannot get value ") + kCombinedDeviceStateValueName);
    DeviceType type = DeviceType::internalSpeaker;
    // 0 gives the internal speaker and 1 the headphones; any other number, such as 2, throws, and
    // the device is not accepted.
    if (value == 0) {
        type = DeviceType::internalSpeaker;
    } else if (value == 1) {
        type = DeviceType::headphones;
    } else {
        fail(std::string("GetOstrelCombinedDeviceStateFromRegistry unexpected value in ") +
             kCombinedDeviceStateValueName);
    }
    if (event == nullptr) {
        RegCloseKey(key);
        return type;
    }
    // The slot may already exist with a null pointer, left by an earlier stop or a failed thread
    // start.
    auto& entry = m_watches[id];
    entry = std::make_unique<RegistryWatch>();
    entry->key = key;
    try {
        // The thread gets a raw pointer to the watch, so the watch must stay alive until the
        // thread is joined. The id and callback are copied, and clearing m_callback later does not
        // affect a running thread.
        entry->thread = std::thread(&OstrelDeviceQualificationStrategy::Watch, entry.get(), event, id, m_callback);
    } catch (const std::system_error&) {
        entry.reset();  // closes the key
        CloseHandle(event);
        // std::system_error is a std::runtime_error, so ForEachDevice passes it to the strategy's
        // handler and only this device is lost.
        throw;
    }
    return type;
}

// Stopped watches leave a null pointer in the map, so finding the id alone is not enough.
bool OstrelDeviceQualificationStrategy::IsWatching(const std::string& id) const {
    const auto found = m_watches.find(id);
    return found != m_watches.end() && found->second != nullptr;
}

OstrelDeviceQualificationStrategy::RegistryWatch::~RegistryWatch() {
    // After Stop the key is already null and nothing is closed here. This closes it when the
    // thread could not be started.
    if (HKEY open = key.exchange(nullptr); open != nullptr) RegCloseKey(open);
}

void OstrelDeviceQualificationStrategy::Stop(RegistryWatch& watch) {
    // Closing the key signals its pending notification, which wakes the thread.
    if (HKEY open = watch.key.exchange(nullptr); open != nullptr) RegCloseKey(open);
    // Waits for a running callback to return. The callback must therefore not stop its own watch,
    // as the thread would be joining itself.
    watch.thread.join();
}

// Returns false when the id was never watched or has already been stopped, so a repeated call does
// no harm.
bool OstrelDeviceQualificationStrategy::StopMonitoringDevice(const std::string& id) {
    const auto found = m_watches.find(id);
    if (found == m_watches.end() || found->second == nullptr) return false;
    Stop(*found->second);
    found->second.reset();
    return true;
}

void OstrelDeviceQualificationStrategy::StopMonitoring() {
    for (auto& [id, watch] : m_watches) {
        if (watch == nullptr) continue;
        Stop(*watch);
        watch.reset();
    }
    // While the callback is empty, later qualifications still read the device type but start no
    // watches.
    m_callback = nullptr;
}

void OstrelDeviceQualificationStrategy::Watch(RegistryWatch* watch, HANDLE event, std::string id,
                                              DeviceChangedCallback callback) {
    // COM is set up per thread, and the callback runs on this one.
    const ScopedComInit com;
    const auto tell = [&](const std::string& what) {
        // An exception that left the thread function would end the process, so a failing callback
        // is logged and the watch goes on.
        try {
            callback(what);
        } catch (const std::exception& e) {
            spdlog::error("Device-changed callback failed: {}", e.what());
        }
    };
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
        const HKEY key = watch->key.load();
        // A null key means that Stop has taken it and the signal came from closing the key, so no
        // change is reported for the id.
        if (key == nullptr) break;
        tell(id);
        // A registration signals only once, so it is renewed after each change; if that fails, the
        // watch ends.
        if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) != ERROR_SUCCESS) break;
    }
    CloseHandle(event);
    // Sent on every way out of the loop, after a stop as well as after a failed registration, with
    // a default-constructed string in place of the id. Stop's join returns only after this call.
    tell(std::string());
}

}  // namespace Kiv::Audio::DeviceManager
