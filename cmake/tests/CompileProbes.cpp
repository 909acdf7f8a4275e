// Mistakes the shared module forms refuse at compile time, one a build: the
// probe named by KIV_PROBE must fail to compile with its diagnostic, and the
// file with KIV_PROBE=0 (every form written right) must compile.
#include <cstdint>

#include "kiv/dsp/KivImageRecord.h"
#include "kiv/dsp/KivModuleShell.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

#define KIV_SWAPPED_READER 1
#define KIV_MISSPELT_OPTION 2
#define KIV_MISTYPED_STOP 3
#define KIV_LATE_REPEAT 4

namespace {

struct Record {
    std::uint32_t count;
    std::uint32_t again;
    float* values;
};

// A reader in a ReadParametersImage entry (image, length, record, size).
using ReaderEntry = std::int32_t (&)(const std::uint8_t*, std::uint64_t, Record*, std::uint64_t) noexcept;
std::int32_t Reader(const std::uint8_t*, std::uint64_t, Record*, std::uint64_t) noexcept { return 0; }
#if KIV_PROBE == KIV_SWAPPED_READER
// It takes the record size where the entry gives the image length.
std::int32_t Swapped(const std::uint8_t*, std::uint64_t, Record*) noexcept { return 0; }
constexpr ReaderEntry kRead = Kiv::GenericSdk::Adapt<Swapped>;
#else
constexpr ReaderEntry kRead = Kiv::GenericSdk::Adapt<Reader>;
#endif

struct Head {
    KivModuleConfig config;
    std::uint64_t marker;
};
KivModuleResult CheckConfig(const KivModuleConfig*) noexcept { return 0; }
KivModuleResult CheckCompiled(const KivModuleConfig*, const Record*) noexcept { return 0; }

struct Description : KivModuleRecords<Head, Record, Record, CheckConfig, CheckCompiled> {
#if KIV_PROBE == KIV_MISSPELT_OPTION
    static constexpr KivModuleShellOptions Options{.memoryCheckFirst = true};
#else
    static constexpr KivModuleShellOptions Options{.memoryChecksFirst = true};
#endif
    static void Lay(KivModuleLayout&, const KivModuleConfig&, Head&) noexcept {}
    static KivModuleResult Start(Head&, const Record&, bool) noexcept { return 0; }
#if KIV_PROBE == KIV_MISTYPED_STOP
    static KivModuleResult Stop(Head&, bool) noexcept { return 0; }
#else
    static KivModuleResult Stop(Head&) noexcept { return 0; }
#endif
};

#if KIV_PROBE == KIV_LATE_REPEAT
// The count stored again after the values it counts.
constexpr auto kFields = [](auto& f, auto& r) {
    f(r.count);
    f.Floats(r.values, r.count);
    f.Repeat(r.count);
};
#else
constexpr auto kFields = [](auto& f, auto& r) {
    f(r.count);
    f.Repeat(r.count);
    f.Floats(r.values, r.count);
};
#endif
constexpr GUID kUuid{};
constexpr KivImageLayout kLayout{kUuid, KivImageTagParameters, 1, kFields};

}  // namespace

int main() {
    alignas(32) std::uint8_t memory[256] = {};
    KivModuleInst* inst = reinterpret_cast<KivModuleInst*>(memory);
    const KivModuleConfig config{};
    Record record{};
    const bool repeats = kLayout.ReadHead(memory, &record);
    return kRead(memory, 0, &record, 0) + KivModuleShell<Description>::Init(inst, &config, &record, true) +
           (repeats ? 0 : 1);
}
