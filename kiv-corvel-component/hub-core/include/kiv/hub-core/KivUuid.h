// The hub's 16-byte identifier (product, effect component, bus and content-mode
// ids) in GUID layout. Held by value; every bit pattern is valid.
#pragma once

#include <cstdint>

struct KivUuid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};

inline bool operator==(const KivUuid& a, const KivUuid& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

inline bool operator!=(const KivUuid& a, const KivUuid& b) { return !(a == b); }
