// Stand-in for the codec vendor's effect-setting server: every condition set
// is appended to the call log under the system root, with the path of the
// server library that took it.
#include <sstream>

#include "kiv/platform/ApoEffectSetting.h"
#include "kiv/platform/ComServer.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

using Kiv::Platform::ComModule;
using Kiv::Platform::ComObjectRoot;

// Keeps no state of its own: a call needs no earlier set-up, and its only lasting effect is the
// text added to the log.
class EffectSetting final : public ComObjectRoot, public IApoEffectSetting {
public:
    KIV_COM_UNKNOWN_METHODS
    KIV_COM_RESERVED_SLOTS_3_TO_6
    HRESULT STDMETHODCALLTYPE SetCondition(const WCHAR* endpointId, UINT32 count, const GUID* conditionIds,
                                           const std::int32_t* values) override {
        // A count of 0 is an error rather than an empty success, so an accepted call has at least
        // one line to log.
        if (endpointId == nullptr || conditionIds == nullptr || values == nullptr || count == 0) return E_INVALIDARG;
        try {
            // The lines are gathered first and appended in one go, so an exception while
            // formatting logs none of them. Entry i pairs conditionIds[i] with values[i]; a count
            // of 2 gives two lines with the same endpoint and library path.
            std::ostringstream lines;
            for (UINT32 i = 0; i < count; ++i)
                lines << "SetCondition " << Kiv::Platform::Utf16ToUtf8(endpointId) << ' '
                      << Kiv::Platform::GuidToString(conditionIds[i]) << ' ' << values[i] << ' '
                      << Kiv::Platform::Utf16ToUtf8(ComModule::Instance().ModulePath()) << '\n';
            return Kiv::Platform::AppendCallLog(Kiv::Platform::EffectSettingCallLog(Kiv::Platform::SystemRoot()),
                                                lines.str());
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

protected:
    void* FindInterface(REFIID iid) noexcept override {
        if (iid == IID_IUnknown || iid == IID_IApoEffectSetting) return static_cast<IApoEffectSetting*>(this);
        return nullptr;
    }
};

// Defined for the call in its initialiser, which ties the class to its CLSID; the bool is not read
// here.
[[maybe_unused]] const bool kMapSet = Kiv::Platform::ServeOneClass<EffectSetting>(CLSID_ApoEffectSetting);

}  // namespace

KIV_COM_SERVER_EXPORTS
