// Small helpers of the store classes: an owned PROPVARIANT and result text.
#pragma once

#include <string>

#include "kiv/platform/PropVariant.h"

struct StoreValue {
    PROPVARIANT pv;
    StoreValue() noexcept { PropVariantInit(&pv); }
    ~StoreValue() { PropVariantClear(&pv); }
    StoreValue(const StoreValue&) = delete;
    StoreValue& operator=(const StoreValue&) = delete;
};

// An HRESULT in signed decimal, as messages carry it.
inline std::string ResultText(HRESULT hr) { return std::to_string(static_cast<std::int32_t>(hr)); }
