// Change notification for endpoint property stores: tells a watching process
// which store and which keys another process (or this one) changed.
#pragma once

#include <functional>
#include <memory>

#include "kiv/platform/PropertyStore.h"

namespace Kiv::Platform {

class PropertyStoreWatcher {
public:
    // [watcher thread] One call per write (a value set or removed), in write
    // order, after the new version of the store is in place; a key written
    // twice is reported twice. When more writes than the store remembers
    // came between two looks, or the file was replaced from outside, one call
    // per key whose value differs, in store order.
    using Callback = std::function<void(const PropertyStoreId& store, const PROPERTYKEY& key)>;

    explicit PropertyStoreWatcher(Callback callback);
    // Stops the watcher thread; no callback runs after it returns.
    ~PropertyStoreWatcher();
    PropertyStoreWatcher(const PropertyStoreWatcher&) = delete;
    PropertyStoreWatcher& operator=(const PropertyStoreWatcher&) = delete;

    // [any thread] Starts reporting changes of the store from its present
    // contents on (creating its folder when needed). Returns S_OK, or a failing
    // result when the folder cannot be watched.
    HRESULT Watch(const PropertyStoreId& store);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Kiv::Platform
