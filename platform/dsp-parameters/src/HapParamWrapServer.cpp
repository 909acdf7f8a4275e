// Stand-in for the audio DSP's parameter server: the module status and the
// noise detection result come from the state file under the system root;
// Initialize and every parameter set are appended to the call log.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kiv/platform/Com.h"
#include "kiv/platform/ComServer.h"
#include "kiv/platform/HapParamWrap.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

using Kiv::Platform::ComModule;
using Kiv::Platform::ComObjectRoot;

// The one parameter id GetParameterEx answers; it refuses others with E_INVALIDARG.
constexpr std::uint32_t kNoiseDetection = 507;

struct State {
    std::int32_t ready = 0;
    bool noise = false;
    float levels[3] = {0.0f, 0.0f, 0.0f};  // raw, noise dB, speech
};

// Reads the file anew on each call, so an edit shows in the next query without reloading the
// server. A missing file yields no lines and leaves the defaults. When a key is repeated, the
// later line wins.
State ReadState() {
    State state;
    std::ifstream in(Kiv::Platform::HapParamWrapState(Kiv::Platform::SystemRoot()));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "ready") fields >> state.ready;
        // The flag is set only when all three numbers parse: "noise 0.5 42 1" gives levels 0.5, 42
        // and 1, while "noise 0.5 42" alone leaves noise false.
        if (key == "noise" && fields >> state.levels[0] >> state.levels[1] >> state.levels[2]) state.noise = true;
    }
    return state;
}

HRESULT Log(const std::string& line) {
    return Kiv::Platform::AppendCallLog(Kiv::Platform::HapParamWrapCallLog(Kiv::Platform::SystemRoot()), line + '\n');
}

// Initialize must succeed in reading the device id before the other methods work. Queries are then
// answered from the state file, while SetParameter only adds to the log: a value set there does
// not change what GetParameterEx returns.
class HapParamWrap final : public ComObjectRoot, public IHapParamWrap, public IHapParamWrapExt3 {
public:
    KIV_COM_UNKNOWN_METHODS
    KIV_COM_RESERVED_SLOTS_3_TO_6
    HRESULT STDMETHODCALLTYPE Initialize(const WCHAR* endpointId, IMMDevice* device, const GUID* context,
                                         const GUID* module, std::int32_t) override {
        // Context and module are required but not otherwise used, and the flags are ignored.
        if (endpointId == nullptr || device == nullptr || context == nullptr || module == nullptr) return E_INVALIDARG;
        WCHAR* deviceId = nullptr;
        if (FAILED(device->GetId(&deviceId))) return E_INVALIDARG;
        try {
            const std::string line =
                "Initialize " + Kiv::Platform::Utf16ToUtf8(endpointId) + ' ' + Kiv::Platform::Utf16ToUtf8(deviceId);
            CoTaskMemFree(deviceId);
            m_bound = true;
            return Log(line);
        } catch (...) {
            CoTaskMemFree(deviceId);
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE GetModuleStatus(std::int32_t* status, std::int32_t) override {
        if (status == nullptr) return E_POINTER;
        if (!m_bound) return E_UNEXPECTED;
        try {
            *status = ReadState().ready;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE SetParameter(std::uint32_t id, std::int32_t, std::uint32_t size,
                                           const void* data) override {
        if (!m_bound) return E_UNEXPECTED;
        // Only 4-byte values are taken, because the log prints the data as one 32-bit integer. The
        // memcpy below lets data have any alignment.
        if (data == nullptr || size != 4) return E_INVALIDARG;
        std::int32_t value;
        std::memcpy(&value, data, 4);
        try {
            return Log("SetParameter " + std::to_string(id) + ' ' + std::to_string(value));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE GetParameterEx(std::uint32_t id, std::uint32_t* size, void* buffer) override {
        if (size == nullptr || buffer == nullptr) return E_POINTER;
        if (!m_bound) return E_UNEXPECTED;
        if (id != kNoiseDetection) return E_INVALIDARG;
        try {
            // One snapshot serves both the check and the copy, so the levels belong to the same
            // read as the flag.
            const State state = ReadState();
            if (!state.noise) return E_FAIL;
            // Three floats need 12 bytes. With less room nothing is copied and *size stays as the
            // caller gave it.
            if (*size < sizeof(state.levels)) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
            std::memcpy(buffer, state.levels, sizeof(state.levels));
            *size = sizeof(state.levels);
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

protected:
    // Both bases derive from IUnknown, so IUnknown is always answered through IHapParamWrap: COM
    // compares that pointer to tell whether two interfaces are the same object. The casts matter,
    // as each base sits at its own address and the void* result can't be adjusted later.
    void* FindInterface(REFIID iid) noexcept override {
        if (iid == IID_IUnknown || iid == IID_IHapParamWrap) return static_cast<IHapParamWrap*>(this);
        if (iid == IID_IHapParamWrapExt3) return static_cast<IHapParamWrapExt3*>(this);
        return nullptr;
    }

private:
    // Set by Initialize and never cleared; until then the other methods return E_UNEXPECTED.
    bool m_bound = false;
};

// Exists for its initialiser, which makes the ServeOneClass call during static initialisation; the
// value itself is not read here.
[[maybe_unused]] const bool kMapSet = Kiv::Platform::ServeOneClass<HapParamWrap>(CLSID_HapParamWrap);

}  // namespace

KIV_COM_SERVER_EXPORTS
