// libFuzzer entry: one input is one endpoint property-store file. A file the
// decoder takes gives values that convert to PROPVARIANTs (copied and
// cleared), and encoding its contents again decodes to the same values.
#include "StoreFile.h"

#include "kiv/platform/PropVariant.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace Kiv::Platform;

bool Same(const StoreFile::Contents& a, const StoreFile::Contents& b)
{
    if (a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const auto& x = a.values[i];
        const auto& y = b.values[i];
        if (std::memcmp(&x.key, &y.key, sizeof x.key) != 0 || x.vt != y.vt || x.data != y.data) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string problem;
    const auto contents = StoreFile::Decode(data, size, problem);
    if (!contents) {
        if (problem.empty()) std::abort();
        return 0;
    }
    for (const StoreFile::StoredValue& stored : contents->values) {
        PROPVARIANT value;
        std::memset(&value, 0, sizeof value);
        if (StoreFile::FromStored(stored, &value) == S_OK) {
            PROPVARIANT copy;
            std::memset(&copy, 0, sizeof copy);
            if (PropVariantCopy(&copy, &value) == S_OK) PropVariantClear(&copy);
            PropVariantClear(&value);
        }
        if (contents->Find(stored.key) == nullptr) std::abort();
    }
    const std::vector<std::uint8_t> encoded = StoreFile::Encode(*contents);
    const auto decoded = StoreFile::Decode(encoded.data(), encoded.size(), problem);
    if (!decoded || !Same(*decoded, *contents)) std::abort();
    return 0;
}
