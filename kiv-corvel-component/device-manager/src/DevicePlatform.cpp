/*
 * Converts text between UTF-16 and UTF-8 and wraps the COM pointers used for finding audio
 * devices, releasing them in destructors. RAIIDeviceEnumerator hands out RAIIDevice objects, and
 * RAIIPropertyStore opens the property store of a device. Failed COM calls become KivAppException,
 * except that GetId returns an empty string and a missing default device is an empty optional. COM
 * must already be initialised on the thread that builds an enumerator.
 */
#include "kiv/device-manager/DevicePlatform.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <stdexcept>

#include "kiv/hub-core/KivAppException.h"

namespace Kiv::Audio::App {

// An unpaired surrogate makes the whole result empty, so the caller cannot tell bad input from
// empty input. Utf8ToWide throws instead.
std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes
            // the low half, so the loop does not meet it again.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // 0x1F600 becomes F0 9F 98 80: three bits in the lead byte, then six in each
            // continuation byte.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto bad = [] { throw std::range_error("Utf8ToWide: invalid UTF-8"); };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Number of continuation bytes, while c starts with the payload bits of the lead byte. C0,
        // C1 and F5 upwards begin no valid sequence and end in bad().
        int extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07;
        } else {
            bad();
        }
        // i + extra is the index of the last byte needed. With size 3, i = 1 and extra = 2 it is
        // 3, one past the end, so the truncated text is refused before the loop reads it.
        if (extra > 0 && i + extra >= text.size()) bad();
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) bad();
            // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            bad();
        if (c >= 0x10000) {
            // The reverse of the pairing in WideToUtf8: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and whose low ten bits give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Takes over the caller's reference without AddRef, so the caller must not release the pointer
// afterwards.
RAIIDevice::RAIIDevice(IMMDevice* device) : m_pDevice(device) {
    if (m_pDevice == nullptr) throw KivAppException("RAIIDevice pEndpointBeingQueried cannot be nullptr");
}

RAIIDevice::~RAIIDevice() {
    if (m_pDevice != nullptr) m_pDevice->Release();
}

// Nulling the source leaves one owner to call Release. A moved-from object may be destroyed, but
// GetId would dereference null.
RAIIDevice::RAIIDevice(RAIIDevice&& other) noexcept : m_pDevice(other.m_pDevice) { other.m_pDevice = nullptr; }

std::string RAIIDevice::GetId() const {
    LPWSTR id = nullptr;
    if (FAILED(m_pDevice->GetId(&id)) || id == nullptr) return {};
    std::string text;
    // The id is COM task memory owned by this method. The conversion can throw when memory runs
    // out, so the buffer is freed on that path too.
    try {
        text = WideToUtf8(id);
    } catch (...) {
        CoTaskMemFree(id);
        throw;
    }
    CoTaskMemFree(id);
    return text;
}

RAIIDeviceEnumerator::RAIIDeviceEnumerator() {
    const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                        reinterpret_cast<void**>(&m_pDeviceEnumerator));
    if (FAILED(hr) || m_pDeviceEnumerator == nullptr) {
        m_pDeviceEnumerator = nullptr;
        throw KivAppException("RAIIDeviceEnumerator m_pDeviceEnumerator nullptr.");
    }
}

RAIIDeviceEnumerator::~RAIIDeviceEnumerator() {
    if (m_pDeviceEnumerator != nullptr) m_pDeviceEnumerator->Release();
}

std::optional<RAIIDevice> RAIIDeviceEnumerator::GetDefaultDevice(EDataFlow flow, ERole role) const {
    IMMDevice* device = nullptr;
    const HRESULT hr = m_pDeviceEnumerator->GetDefaultAudioEndpoint(flow, role, &device);
    // Having no endpoint for this flow and role is a normal state, for instance with nothing
    // plugged in, so it is not an exception.
    if (hr == E_NOTFOUND) {
        spdlog::info("No default device found!");
        return std::nullopt;
    }
    if (FAILED(hr)) {
        spdlog::error("Failed to GetDefaultDevice");
        throw KivAppException("RAIIDeviceEnumerator GetDefaultDevice failed.");
    }
    return RAIIDevice(device);
}

// An id that is not valid UTF-8 leaves as std::range_error before the enumerator is asked.
RAIIDevice RAIIDeviceEnumerator::GetDeviceWithId(const std::string& id) const {
    const std::u16string wide = Utf8ToWide(id);
    IMMDevice* device = nullptr;
    const HRESULT hr = m_pDeviceEnumerator->GetDevice(wide.c_str(), &device);
    if (FAILED(hr) || device == nullptr) throw KivAppException("RAIIDeviceEnumerator GetDeviceWithId failed.");
    return RAIIDevice(device);
}

// The device is borrowed for this call and its reference stays with the caller.
RAIIPropertyStore::RAIIPropertyStore(IMMDevice* device, bool writable) {
    if (device == nullptr) throw KivAppException("RAIIPropertyStore m_pEndpointBeingQueried nullptr.");
    const HRESULT hr = device->OpenPropertyStore(writable ? STGM_READWRITE : STGM_READ, &m_pPropertyStore);
    if (FAILED(hr) || m_pPropertyStore == nullptr) {
        m_pPropertyStore = nullptr;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
        throw KivAppException(std::string("RAIIPropertyStore OpenPropertyStore failed. hr=0x") + hex);
    }
}

RAIIPropertyStore::~RAIIPropertyStore() {
    if (m_pPropertyStore != nullptr) m_pPropertyStore->Release();
}

}  // namespace Kiv::Audio::App
