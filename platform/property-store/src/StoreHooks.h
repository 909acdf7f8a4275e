// The process-wide test hook and reporter, as the store code calls them.
#pragma once

#include <string>

#include "kiv/platform/PropertyStore.h"

namespace Kiv::Platform::Hooks {

HRESULT Intercept(StoreOperation operation, const PropertyStoreId& id, const PROPERTYKEY* key,
                  const PROPVARIANT* value);
void Report(const std::string& message);

}  // namespace Kiv::Platform::Hooks
