/*
 * Keeps the contexts that clients have opened and carries out their requests on the hub service.
 * Opening a context stores a form factor under a new handle; later requests look that up and pass
 * it to the hub, so a handle stands for one kind of device. ReceiverMutex lets closing and the
 * mode, control and reset requests run one at a time, while LiveMutex guards the context map and
 * the opening counter and is held only briefly. Failures of the hub in those requests are logged
 * and not passed on, but a handle that is not open is refused with an RPC error.
 */
#include "kiv/rpc-component/RPCReceiver.h"

#include "kiv/platform/Rpc.h"
#include "kiv/platform/Utf16.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

// Memory from this function must go back through MIDL_user_free. Open and RemoteClose keep to that
// pair and run constructor and destructor by hand.
void* MIDL_user_allocate(std::size_t size) { return std::malloc(size); }
void MIDL_user_free(void* memory) { std::free(memory); }

namespace Kiv::Rpc {

namespace {

constexpr const char* kReceiverUnit = "RPCReceiver";

// Where both mutexes are needed this one is taken before LiveMutex; the reverse order could
// deadlock with RemoteClose.
std::mutex& ReceiverMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Contexts opened and not yet closed, by handle, under LiveMutex. A handle is
// the number of its context's opening, never reused: a call that still holds
// the handle of a context another call of its client closed finds nothing,
// also after a later open. A context leaves the map before it is freed, and
// only under ReceiverMutex too.
std::mutex& LiveMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<PCONTEXT_HANDLE_TYPE, RpcContext*>& LiveContexts()
{
    static std::unordered_map<PCONTEXT_HANDLE_TYPE, RpcContext*> contexts;
    return contexts;
}
std::uint64_t g_openings = 0;  // under LiveMutex

// [under ReceiverMutex] The form factor of an open context; a closed one is
// refused as the RPC runtime refuses a handle it does not hold.
FormFactor FormFactorOf(PCONTEXT_HANDLE_TYPE context, const char* operation)
{
    std::optional<OpenContextRecord> open = OpenContext(context);
    if (!open) {
        spdlog::warn("{} [{}] pphContext:[{}] is not open; the call is refused", kReceiverUnit, operation, context);
        // Raises and does not return, so the record is present at the return below.
        RefuseClosedContext();
    }
    return open->formFactor;
}

std::string Narrow(const char16_t* text)
{
    // A null text becomes an empty one, so it can be logged.
    return text != nullptr ? Kiv::Platform::Utf16ToUtf8(text) : std::string();
}

// Runs one hub client call; a failure is logged and the call goes on.
template <typename Call>
bool Guarded(const char* operation, Call&& call)
{
    // Returns true only if the call came through without an exception, so a caller can put a
    // default in place of a missing result.
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        spdlog::error("{} [{}] failed: {}", kReceiverUnit, operation, e.what());
    } catch (...) {
        spdlog::error("{} [{}] failed", kReceiverUnit, operation);
    }
    return false;
}

// [under ReceiverMutex] The control procedures' lookup: `use(entry, form
// factor)` with the entry of the control named in `table`, Guarded. A null
// name does nothing, an unknown one is logged; the answer is true either way.
template <typename Table, typename Use>
bool ForControl(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, const std::string& name,
                const char* procedure, const Table& table, Use&& use)
{
    if (controlName == nullptr) return true;
    // Stands outside Guarded on purpose: the refusal of a closed context has to reach the client
    // and would be swallowed in there. It also comes before the name lookup, so a closed context
    // is refused even when the name is unknown.
    const FormFactor formFactor = FormFactorOf(context, procedure);
    const auto entry = table.find(controlName);
    if (entry == table.end()) {
        spdlog::info("{} [{}] no control named {}", kReceiverUnit, procedure, name);
        return true;
    }
    Guarded(procedure, [&] { use(entry->second, formFactor); });
    return true;
}

}  // namespace

// Returns a copy, so the caller holds nothing that a later close could free. It takes only
// LiveMutex, which is why ListenForDeviceEvents can call it while holding its own mutex.
std::optional<OpenContextRecord> OpenContext(PCONTEXT_HANDLE_TYPE context)
{
    std::lock_guard lock(LiveMutex());
    const auto found = LiveContexts().find(context);
    if (found == LiveContexts().end()) return std::nullopt;
    return OpenContextRecord{found->second->FormFactor, reinterpret_cast<std::uintptr_t>(context)};
}

// The reference is good only until the context is closed. RemoteClose frees contexts under
// ReceiverMutex, so holding that mutex keeps it valid.
RpcContext& ContextOf(PCONTEXT_HANDLE_TYPE handle)
{
    std::lock_guard lock(LiveMutex());
    const auto found = LiveContexts().find(handle);
    if (found == LiveContexts().end()) RefuseClosedContext();
    return *found->second;
}

// Must not return: ContextOf and FormFactorOf use their lookup result right after it.
void RefuseClosedContext() { RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH); }

// A number outside the known modes, which a client is free to send, counts as off.
int ContentModeNumberForOperatingMode(std::int16_t rpcMode)
{
    switch (static_cast<RpcOperatingMode>(rpcMode)) {
    case RpcOperatingMode::music: return Kiv::Service::kMusic;
    case RpcOperatingMode::movie: return Kiv::Service::kMovie;
    case RpcOperatingMode::voice: return Kiv::Service::kVoice;
    case RpcOperatingMode::gaming: return Kiv::Service::kGaming;
    case RpcOperatingMode::custom: return Kiv::Service::kCustom;
    case RpcOperatingMode::automatic: return Kiv::Service::kAutomatic;
    default: return Kiv::Service::kOff;
    }
}

// The reverse of ContentModeNumberForOperatingMode for the six modes listed; other hub numbers are
// reported as off.
std::int16_t OperatingModeForContentModeNumber(int number)
{
    RpcOperatingMode mode = RpcOperatingMode::off;
    switch (number) {
    case Kiv::Service::kMusic: mode = RpcOperatingMode::music; break;
    case Kiv::Service::kMovie: mode = RpcOperatingMode::movie; break;
    case Kiv::Service::kVoice: mode = RpcOperatingMode::voice; break;
    case Kiv::Service::kGaming: mode = RpcOperatingMode::gaming; break;
    case Kiv::Service::kCustom: mode = RpcOperatingMode::custom; break;
    case Kiv::Service::kAutomatic: mode = RpcOperatingMode::automatic; break;
    default: break;
    }
    return static_cast<std::int16_t>(mode);
}

// Fills two tables from control name to hub call, so SetControlValue and GetControlValue need no
// case per control. The entries hold the bare hub pointer, which m_hubService owns, so they must
// not be used once that is reset.
RPCReceiver::RPCReceiver(std::unique_ptr<Kiv::Service::IHubService> hubService) : m_hubService(std::move(hubService))
{
    Kiv::Service::IHubService* hub = m_hubService.get();
    m_setters.emplace(u"GEQ Enable", [hub](int value, FormFactor ff) { hub->SetGEQEnable(value, ff); });
    m_getters.emplace(u"GEQ Enable", [hub](FormFactor ff) { return hub->GetGEQEnable(ff); });
    // Band 0 becomes "GEQ Band0 Gain" and band 9 "GEQ Band9 Gain". Each entry captures its band by
    // value, as the loop variable is gone when the entry is called.
    for (int band = 0; band < 10; ++band) {
        const std::u16string name = u"GEQ Band" + Kiv::Platform::Utf8ToUtf16(std::to_string(band)) + u" Gain";
        m_setters.emplace(name, [hub, band](int value, FormFactor ff) { hub->SetGEQBandGain(band, value, ff); });
        m_getters.emplace(name, [hub, band](FormFactor ff) { return hub->GetGEQBandGain(band, ff); });
    }
    m_setters.emplace(u"ClearDialog Level", [hub](int value, FormFactor ff) { hub->SetClearDialogLevel(value, ff); });
    m_getters.emplace(u"ClearDialog Level", [hub](FormFactor ff) { return hub->GetClearDialogLevel(ff); });
    m_setters.emplace(u"ClearDialog Enable", [hub](int value, FormFactor ff) { hub->SetClearDialogEnable(value, ff); });
    m_getters.emplace(u"ClearDialog Enable", [hub](FormFactor ff) { return hub->GetClearDialogEnable(ff); });
}

RPCReceiver::~RPCReceiver()
{
    // The table entries point to the hub, so they go before it does.
    m_setters.clear();
    m_getters.clear();
    m_hubService.reset();
}

// Creates a context and publishes its handle. The caller's handle is written only after everything
// has succeeded, so a failed opening leaves it null; a handle that is not null is left as it is.
void RPCReceiver::Open(handle_t binding, PCONTEXT_HANDLE_TYPE* context, FormFactor formFactor, const char* operation)
{
    if (*context != nullptr) {
        spdlog::info("Remote open received: context already open \n\r");
        return;
    }
    void* memory = MIDL_user_allocate(sizeof(RpcContext));
    if (memory == nullptr) throw std::bad_alloc();
    auto* created = new (memory) RpcContext();
    created->FormFactor = formFactor;
    PCONTEXT_HANDLE_TYPE handle = nullptr;
    try {
        std::lock_guard lock(LiveMutex());
        // Counting up before use makes the first handle 1, so null never names an open context. If
        // the insertion below throws, that number is skipped, not used again.
        handle = reinterpret_cast<PCONTEXT_HANDLE_TYPE>(static_cast<std::uintptr_t>(++g_openings));
        LiveContexts().emplace(handle, created);
    } catch (...) {
        // The map did not take the context, so nothing else would free it.
        created->~RpcContext();
        MIDL_user_free(memory);
        throw;
    }
    *context = handle;
    spdlog::info("{} [{}] RemoteOpen server implementation: pphContext:[{}] hBinding:[{}] \n\r", kReceiverUnit,
                 operation, *context, binding);
}

void RPCReceiver::RemoteOpen(handle_t binding, PCONTEXT_HANDLE_TYPE* context)
{
    // No device is named here, so the requests on this context reach the hub with no form factor.
    Open(binding, context, FormFactor::none, "RemoteOpen");
}

void RPCReceiver::RemoteOpenWithDeviceId(handle_t binding, PCONTEXT_HANDLE_TYPE* context, const char16_t* deviceId)
{
    // Tested here as well as in Open, so the hub is not asked about a device when nothing will be
    // opened.
    if (*context != nullptr) {
        spdlog::info("Remote open received: context already open \n\r");
        return;
    }
    // This hub call is not Guarded: an exception goes to the caller, and no context has been
    // created by then.
    const FormFactor formFactor =
        deviceId != nullptr ? m_hubService->GetFormFactorForDevice(deviceId) : FormFactor::none;
    Open(binding, context, formFactor, "RemoteOpenWithDeviceId");
}

void RPCReceiver::RemoteClose(PCONTEXT_HANDLE_TYPE* context)
{
    spdlog::info("{} [{}] RemoteClose server implementation : pphContext:[{}]\n\r", kReceiverUnit, "RemoteClose",
                 *context);
    if (*context == nullptr) {
        spdlog::info("Remote close received: context already NULL \n\r");
        return;
    }
    // Waits for a running request to finish, so a context is not freed while one is using it.
    std::lock_guard lock(ReceiverMutex());
    RpcContext* closed = nullptr;
    {
        std::lock_guard live(LiveMutex());
        const auto found = LiveContexts().find(*context);
        if (found != LiveContexts().end()) {
            closed = found->second;
            // Once the entry is gone no lookup finds the context, so it can be destroyed after
            // LiveMutex is released.
            LiveContexts().erase(found);
        }
    }
    // A second close with the same handle ends here. The handle is set to null in this case too,
    // so the client does not keep it.
    if (closed == nullptr) {
        spdlog::warn("{} [{}] pphContext:[{}] is not open; nothing to close", kReceiverUnit, "RemoteClose", *context);
        *context = nullptr;
        return;
    }
    closed->~RpcContext();
    MIDL_user_free(closed);
    *context = nullptr;
}

void RPCReceiver::SetOperatingMode(PCONTEXT_HANDLE_TYPE context, int mode)
{
    std::lock_guard lock(ReceiverMutex());
    spdlog::info("{} [{}] SetOperatingMode server implementation : pphContext:[{}] mode:[ {} ] \n\r", kReceiverUnit,
                 "SetOperatingMode", context, mode);
    // Looked up before Guarded, so a closed context is refused while a failing hub is only logged.
    const FormFactor formFactor = FormFactorOf(context, "SetOperatingMode");
    Guarded("SetOperatingMode", [&] { m_hubService->ChangeContentMode(mode, formFactor); });
    spdlog::info("RPCReceiver: after SetOperatingMode() call \n\r");
}

bool RPCReceiver::GetOperatingMode(PCONTEXT_HANDLE_TYPE context, int* mode)
{
    std::lock_guard lock(ReceiverMutex());
    const FormFactor formFactor = FormFactorOf(context, "GetOperatingMode");
    // The hub's failure is reported as off, and the method still returns true.
    if (!Guarded("GetOperatingMode", [&] { *mode = m_hubService->GetContentMode(formFactor); })) {
        *mode = Kiv::Service::kOff;
    }
    spdlog::info("{} [{}] GetOperatingMode server implementation: pphContext:[{}] mode return :[{}]\n\r", kReceiverUnit,
                 "GetOperatingMode", context, *mode);
    return true;
}

bool RPCReceiver::SetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int value)
{
    std::lock_guard lock(ReceiverMutex());
    const std::string name = Narrow(controlName);
    std::printf("SetControlValue server implementation: pphContext:[%p] control name :[%s]  value: [%d]\n\r", context,
                name.c_str(), value);
    // Written to stdout, which may be buffered, so the flush makes the line appear at once.
    std::fflush(stdout);
    return ForControl(context, controlName, name, "SetControlValue", m_setters,
                      [&](const auto& setter, FormFactor formFactor) { setter(value, formFactor); });
}

bool RPCReceiver::GetControlValue(PCONTEXT_HANDLE_TYPE context, const char16_t* controlName, int* value)
{
    std::lock_guard lock(ReceiverMutex());
    const std::string name = Narrow(controlName);
    std::printf("GetControlValue server implementation: pphContext:[%p] control name :[%s]  \n\r", context,
                name.c_str());
    std::fflush(stdout);
    // The value is written only when the control exists and the hub answers, so the caller has to
    // set it beforehand.
    return ForControl(context, controlName, name, "GetControlValue", m_getters,
                      [&](const auto& getter, FormFactor formFactor) { *value = getter(formFactor); });
}

void RPCReceiver::ResetToFactoryDefaults(PCONTEXT_HANDLE_TYPE context)
{
    std::lock_guard lock(ReceiverMutex());
    spdlog::info("{} [{}] ResetToFactoryDefaults server implementation: pphContext:[{}] \n\r", kReceiverUnit,
                 "ResetToFactoryDefaults", context);
    // Called only for its refusal of a closed context. The form factor is not needed, as ResetGEQ
    // takes none.
    FormFactorOf(context, "ResetToFactoryDefaults");
    Guarded("ResetToFactoryDefaults", [&] { m_hubService->ResetGEQ(); });
}

}  // namespace Kiv::Rpc
