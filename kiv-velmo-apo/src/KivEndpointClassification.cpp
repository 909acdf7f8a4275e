/*
 * Decides whether an endpoint counts as speakers, headphones or unsupported, using its property
 * store and the registry. ClassifyEndpoint creates a classifier when its turn comes and asks it
 * through Ask, so a later one is not built once an answer is found. The device-id classifier hands
 * a match on to the form-factor classifier, which also runs by itself as the last resort; the
 * registry classifier ignores the store. A null store, a value that cannot be read or a failed
 * allocation gives kEndpointUnsupported, which lets the search move on.
 */
#include "KivEndpointClassification.h"

#include <new>
#include <string>

#include "KivGuidText.h"
#include "KivSystemDiagnostics.h"

namespace {

constexpr int kFormFactorKey = 2;
constexpr int kMatchingDeviceIdKey = 3;

class KivGenericEndpointClassifier final : public IKivEndpointClassifier {
public:
    EndpointType Classify(const GUID&, IKivPropertyStore* store) override {
        if (store == nullptr) return kEndpointUnsupported;
        auto value = store->GetValue(MakeEndpointPropertyKey(kFormFactorKey));
        std::uint32_t type = 0;
        if (!value || !value->GetEndpointTypeFromFormFactor(type)) return kEndpointUnsupported;
        // The variant answers 10 for a form factor that is neither; that is unsupported here.
        return type == kEndpointHeadphones || type == kEndpointSpeakers ? static_cast<EndpointType>(type)
                                                                        : kEndpointUnsupported;
    }
};

class KivCirrusEndpointClassifier final : public IKivEndpointClassifier {
public:
    EndpointType Classify(const GUID& endpointGuid, IKivPropertyStore* store) override {
        if (store == nullptr) return kEndpointUnsupported;
        auto value = store->GetValue(MakeEndpointPropertyKey(kMatchingDeviceIdKey));
        std::string id;
        if (!value || !value->GetUtf8String(id)) return kEndpointUnsupported;
        // A match settles which rule applies, not the answer: if the form factor is neither
        // speakers nor headphones, the result is still unsupported and ClassifyEndpoint goes on to
        // the registry.
        for (const char* aggregate : kAggregateSpeakerDeviceIds) {
            if (id == aggregate) return KivGenericEndpointClassifier().Classify(endpointGuid, store);
        }
        return kEndpointUnsupported;
    }
};

class KivOsTrelEndpointClassifier final : public IKivEndpointClassifier {
public:
    EndpointType Classify(const GUID& endpointGuid, IKivPropertyStore*) override {
        // The Render branch for every endpoint, whatever its direction.
        const std::string key = std::string(kOsTrelFxPropertiesRoot) + GuidToBracedText(endpointGuid) + "\\FxProperties\\";
        auto registry = CreateKivWinReg();
        UINT32 value = 0;
        if (!registry || !registry->ReadDword(key.c_str(), kOsTrelEndpointTypeValue, value)) return kEndpointUnsupported;
        // The stored numbers differ from the enum's, where 0 is unsupported, 1 headphones and 2
        // speakers, so they are mapped and must not be cast.
        if (value == 0) return kEndpointSpeakers;
        if (value == 1) return kEndpointHeadphones;
        return kEndpointUnsupported;
    }
};

template <typename T>
std::unique_ptr<IKivEndpointClassifier> Make() noexcept {
    // A failed allocation gives an empty pointer instead of an exception, and Ask reads that as
    // unsupported.
    return std::unique_ptr<IKivEndpointClassifier>(new (std::nothrow) T());
}

EndpointType Ask(std::unique_ptr<IKivEndpointClassifier> classifier, const GUID& guid, IKivPropertyStore* store) {
    return classifier ? classifier->Classify(guid, store) : kEndpointUnsupported;
}

}  // namespace

std::unique_ptr<IKivEndpointClassifier> CreateKivCirrusEndpointClassifier() noexcept {
    return Make<KivCirrusEndpointClassifier>();
}
std::unique_ptr<IKivEndpointClassifier> CreateKivOsTrelEndpointClassifier() noexcept {
    return Make<KivOsTrelEndpointClassifier>();
}
std::unique_ptr<IKivEndpointClassifier> CreateKivGenericEndpointClassifier() noexcept {
    return Make<KivGenericEndpointClassifier>();
}

EndpointType ClassifyEndpoint(const GUID& endpointGuid, IKivPropertyStore* store) noexcept {
    try {
        // The bare test relies on kEndpointUnsupported being 0.
        if (const EndpointType type = Ask(CreateKivCirrusEndpointClassifier(), endpointGuid, store)) return type;
        if (const EndpointType type = Ask(CreateKivOsTrelEndpointClassifier(), endpointGuid, store)) return type;
        return Ask(CreateKivGenericEndpointClassifier(), endpointGuid, store);
    } catch (...) {
        // Building the registry key allocates and can throw. The exception has to stop here
        // because the function is noexcept, and the classifiers that had not been asked yet are
        // then not tried.
        return kEndpointUnsupported;
    }
}
