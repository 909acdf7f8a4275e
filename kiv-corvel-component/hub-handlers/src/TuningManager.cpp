/*
 * Answers GetState and SetState requests for the stored tuning of one product and hands requests
 * for other topics on through the RequestHandler base. A topic carries the address: product,
 * device type, bus type, SDK, SDK index and, for content scope, a content mode. Reading walks the
 * product configuration and turns stored blobs into a map from topic to value. Writing goes the
 * other way: HandleSetState parses a topic into a Target, opens transactions on the matching
 * endpoints, and ApplyTuning checks the value against the configuration before it stores it.
 * Devices and endpoints are parallel vectors, joined by index. A parameter interface holds a
 * current selection, so SDK and content mode must be selected before a read, write or remove.
 */
#include "kiv/hub-handlers/TuningManager.h"

#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <sstream>

#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-core/StateTopic.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace ptm = Kiv::Audio::ProductTuningModel;

namespace {

// Sent with code 1 in a version 1 reply, because the version that came with the request can't be
// used to answer it.
constexpr const char* kUnsupportedVersion = "Unsupported protocol version";

// These numbers are what stands in a topic, so configuration, devices and parsed tokens are all
// compared in this form.
std::uint32_t NumberOf(const ptm::DeviceType& type) {
    return static_cast<std::uint32_t>(static_cast<ptm::DeviceType::value>(type));
}
std::uint32_t NumberOf(const ptm::BusType& type) {
    return static_cast<std::uint32_t>(static_cast<ptm::BusType::value>(type));
}

// Digits only, the whole token, at most 4294967295.
std::optional<std::uint32_t> ParseNumber(std::string_view token) {
    // Ten characters is the length of 4294967295, and the largest ten-digit value, 9999999999,
    // fits easily in 64 bits, so the loop can't overflow. Leading zeros count towards the length:
    // "0000000001" gives 1, but one more zero is refused.
    if (token.empty() || token.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Needed besides the length check: "4294967296" has ten digits and would become 0 in the cast.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Turns the parser's KivAppException into an empty result, so that HandleSetState can name the bad
// topic field in its reply. Other exception types pass through.
std::optional<KivUuid> ParseUuid(std::string_view token) {
    try {
        return KivAppUtils::GetUuidForTextString(token);
    } catch (const KivAppException&) {
        return std::nullopt;
    }
}

// Codes used by the handlers: 1 for an unsupported version, 2 for a request that is malformed or
// contradicts the configuration, 3 when the configuration or the store keeps a valid request from
// being served.
CorvelReply Error(std::int32_t version, std::int32_t code, const std::string& message) {
    return CorvelReplyError(version, code, message);
}

}  // namespace

// The closing slash belongs to the format: split at '/', it gives a last, empty token, which
// HandleSetState insists on. Without a content mode that part is left out altogether, not written
// as a nil UUID, and the number of tokens tells the two forms apart.
std::string MakeTuningTopic(std::int32_t protocolVersion, const KivUuid& product, std::uint32_t deviceType,
                            std::uint32_t busType, const KivUuid& sdk, std::uint64_t sdkIndex,
                            const std::optional<KivUuid>& contentMode) {
    std::string topic = GetTopicVersionPrefix(protocolVersion) + "/tuning/stateMap/" +
                        KivAppUtils::GetTextStringForUuid(product) + "/" + std::to_string(deviceType) + "/" +
                        std::to_string(busType) + "/" + KivAppUtils::GetTextStringForUuid(sdk) + "/" +
                        std::to_string(sdkIndex) + "/";
    if (contentMode) topic += KivAppUtils::GetTextStringForUuid(*contentMode) + "/";
    return topic;
}

// Accepts an image only if its header fits the SDK and version, its declared size is the size
// received, and the checksum behind the payload matches. The CRC covers the payload alone; the
// header is judged by the first two checks.
bool IsIntactParameterImage(const std::vector<std::uint8_t>& image, const KivUuid& sdk, std::uint32_t version) {
    // A separate pointer, because the header reader takes its address and may move it. The later
    // steps start from image.data() again.
    const std::uint8_t* position = image.data();
    if (kivImageReadHeader(&position, image.size(), KivUuidToGuid(sdk), KivImageTagParameters, version) !=
        ImageReadOk)
        return false;
    // Refuses a cut-off image as well as one with extra bytes after its end.
    if (kivImageGetTotalSize(image.data()) != image.size()) return false;
    // The subtraction is unsigned and relies on the checks above having turned away anything
    // shorter than KivImageMinimumSize. The result then places the stored checksum directly behind
    // the payload.
    const std::size_t payloadSize = image.size() - KivImageMinimumSize;
    std::uint32_t stored = 0;
    kivReadUInt32(image.data() + KivImageHeaderSize + payloadSize, &stored);
    return kivCrc32(image.data() + KivImageHeaderSize, payloadSize) == stored;
}

// The endpoints vector holds unique_ptrs and can't be copied, so the manager refers to the
// caller's vector, which must outlive it. Entry i of devices describes entry i of endpoints. The
// product UUID is turned into text once, because topics are matched against it as text, letter
// case included.
TuningManager::TuningManager(const ptm::ProductConfiguration& productConfiguration,
                             const std::vector<Kiv::Audio::DeviceManager::Device>& devices,
                             const std::vector<std::unique_ptr<IKivEndpoint>>& endpoints, RequestHandler* pSuccessor)
    : RequestHandler(pSuccessor),
      m_productConfiguration(productConfiguration),
      m_devices(devices),
      m_endpoints(endpoints),
      m_productText(KivAppUtils::GetTextStringForUuid(productConfiguration.uuid().ToKivUuid())) {}

// The version is checked before the type, so a request with an unsupported version is answered
// here and doesn't reach the base handler, whatever its type.
CorvelReply TuningManager::HandleRequest(const CorvelRequest& request, msgpack::zone& zone) {
    if (request.protocolVersion != 0 && request.protocolVersion != 1) return Error(1, 1, kUnsupportedVersion);
    if (request.requestType == "SetState") return HandleSetState(request, zone);
    if (request.requestType == "GetState") return HandleGetState(request, zone);
    return RequestHandler::HandleRequest(request, zone);
}

// The pointers stay owned by m_endpoints. Devices without an endpoint description are skipped, and
// the shorter of the two vectors ends the loop. The result is empty when no device has the type.
std::vector<IKivEndpoint*> TuningManager::EndpointsOf(std::uint32_t deviceType) const {
    std::vector<IKivEndpoint*> endpoints;
    for (std::size_t i = 0; i < m_devices.size() && i < m_endpoints.size(); ++i)
        if (m_devices[i].endpoint && NumberOf(m_devices[i].endpoint->deviceType()) == deviceType)
            endpoints.push_back(m_endpoints[i].get());
    return endpoints;
}

CorvelReply TuningManager::HandleGetState(const CorvelRequest& request, msgpack::zone& zone) {
    // A reference cast throws std::bad_cast on a mismatch, so requestType "GetState" must come
    // with a CorvelRequestGetState object.
    const auto& get = dynamic_cast<const CorvelRequestGetState&>(request);
    // A prefix that doesn't lead to this product's tuning is not an error: the untouched request
    // goes on to the base handler. The "v0" is part of the topic and is required for protocol
    // version 1 as well.
    const auto tokens = SplitString(get.topicPrefix, '/');
    if (tokens.size() < 4 || tokens[0] != "v0" || tokens[1] != "tuning" || tokens[2] != "stateMap" ||
        tokens[3] != m_productText)
        return RequestHandler::HandleRequest(request, zone);
    const std::int32_t version = request.protocolVersion;
    // "v0/tuning/stateMap/<uuid>/" splits into five tokens, the last one empty. Without the final
    // slash there are four, and with a device type such as "1" behind it tokens[4] is not empty;
    // both end here. The next check catches what follows an empty token, as in "<uuid>//".
    if (tokens.size() < 5 || !tokens[4].empty())
        return Error(version, 2, "Empty token must follow product UUID in Get Tuning Request");
    if (tokens.size() > 5)
        return Error(version, 2,
                     "Unsupported format for topic for Get Tuning Request, only \"v0/tuning/stateMap/<our product "
                     "UUID>/\" is supported for now");

    // The first device of each type stands for it.
    std::map<std::uint32_t, IKivEndpoint*> byType;
    for (std::size_t i = 0; i < m_devices.size() && i < m_endpoints.size(); ++i)
        if (m_devices[i].endpoint) byType.emplace(NumberOf(m_devices[i].endpoint->deviceType()), m_endpoints[i].get());

    const KivUuid product = m_productConfiguration.uuid().ToKivUuid();
    std::map<std::string, msgpack::object> entries;
    // A topic holds the bus type but not the bus UUID, so a second configuration with the same
    // device and bus type would produce the same keys. The first one wins and later ones are
    // skipped whole.
    std::set<std::pair<std::uint32_t, std::uint32_t>> read;
    for (const auto& endpointConfiguration : m_productConfiguration.endpointConfigurations()) {
        const std::uint32_t deviceType = NumberOf(endpointConfiguration.endpoint().deviceType());
        const auto found = byType.find(deviceType);
        if (found == byType.end()) continue;
        for (const auto& busConfiguration : endpointConfiguration.busConfigurations()) {
            const std::uint32_t busType = NumberOf(busConfiguration.bus().busType());
            if (!read.insert({deviceType, busType}).second) continue;
            IKivParameterInterface& bus = found->second->GetParameterInterface(busConfiguration.bus().uuid().ToKivUuid());
            std::map<std::string, std::uint32_t> seen;  // per SDK UUID text, whatever the scope
            for (const auto& sdkConfiguration : busConfiguration.sdkConfigurations()) {
                const auto& sdk = sdkConfiguration.sdk();
                const KivUuid sdkUuid = sdk.uuid().ToKivUuid();
                const std::uint32_t index = seen[KivAppUtils::GetTextStringForUuid(sdkUuid)]++;
                // The version is optional in the model, but without it SelectSdk can't be called.
                // One SDK lacking it ends the whole request; no partial map is returned.
                if (!sdk.parametersVersion())
                    return Error(version, 3,
                                 "Internal server error: SDK parameters version not specified in product "
                                 "configuration");
                const auto parametersVersion = static_cast<std::uint32_t>(*sdk.parametersVersion());
                bus.SelectSdk(sdkUuid, parametersVersion, index);
                // Relies on the SelectSdk call just above. The mode to select and the mode for the
                // topic are separate arguments because common tuning selects the nil UUID while
                // its topic has no mode part. An SDK with no stored blob still gets an entry with
                // its format version; just a found blob fills the payload and sets sdkEnabled to
                // true.
                const auto readOne = [&](const KivUuid& contentMode, const std::optional<KivUuid>& topicMode) {
                    bus.SelectContentMode(contentMode);
                    TuningValue value;
                    value.sdkParameters.formatVersion = static_cast<std::int32_t>(parametersVersion);
                    if (auto blob = bus.Read()) {
                        value.sdkParameters.payload = std::move(*blob);
                        value.sdkEnabled = true;
                    }
                    entries[MakeTuningTopic(0, product, deviceType, busType, sdkUuid, index, topicMode)] =
                        msgpack::object(value, zone);
                };
                // A common SDK yields one entry. Any other yields one per content mode of the
                // product, so with three modes there are three topics that differ in their last
                // UUID.
                if (sdkConfiguration.scope() == ptm::SdkScope::common) {
                    try {
                        readOne(KivUuid{}, std::nullopt);
                    } catch (const KivAppException& e) {
                        return Error(version, 3,
                                     std::string("Internal server error: Error retrieving common tuning (") + e.what() +
                                         ")");
                    }
                } else {
                    for (const auto& contentMode : m_productConfiguration.contentModes()) {
                        const KivUuid mode = contentMode.uuid().ToKivUuid();
                        try {
                            readOne(mode, mode);
                        } catch (const KivAppException& e) {
                            return Error(version, 3,
                                         std::string("Internal server error: Error retrieving content tuning (") +
                                             e.what() + ")");
                        }
                    }
                }
            }
        }
    }
    // The state map is built in the caller's zone, so the reply can be used only as long as that
    // zone lives.
    CorvelReplyGetState reply;
    reply.protocolVersion = version;
    reply.stateMap = msgpack::object(entries, zone);
    return reply;
}

// Takes the topics of this product out of the request, applies them one after another, and gathers
// the rest in passOn for the base handler. Each topic is parsed, checked and applied before the
// next is looked at, so an error return leaves earlier topics applied and passOn unsent.
CorvelReply TuningManager::HandleSetState(const CorvelRequest& request, msgpack::zone& zone) {
    const auto& set = dynamic_cast<const CorvelRequestSetState&>(request);
    const std::int32_t version = request.protocolVersion;
    CorvelRequestSetState passOn;
    passOn.protocolVersion = request.protocolVersion;
    passOn.requestType = request.requestType;

    std::set<KivUuid, KivUuidLess> contentModes;
    for (const auto& contentMode : m_productConfiguration.contentModes())
        contentModes.insert(contentMode.uuid().ToKivUuid());

    for (const auto& [topic, object] : set.stateMap) {
        const auto tokens = SplitString(topic, '/');
        if (tokens.size() < 4 || tokens[0] != "v0" || tokens[1] != "tuning" || tokens[2] != "stateMap" ||
            tokens[3] != m_productText) {
            passOn.stateMap.emplace(topic, object);
            continue;
        }
        // "v0/tuning/stateMap/P/1/2/S/0/" splits into 9 tokens and addresses common tuning. With a
        // content mode M before the end there are 10, and tokens[8] is M instead of the empty end.
        if (tokens.size() != 9 && tokens.size() != 10) return Error(version, 2, "Invalid topic in Set Tuning request");
        Target target;
        target.protocolVersion = version;
        const auto deviceType = ParseNumber(tokens[4]);
        if (!deviceType) return Error(version, 2, "Invalid device type in Set Tuning request");
        const auto busType = ParseNumber(tokens[5]);
        if (!busType) return Error(version, 2, "Invalid bus type in Set Tuning request");
        const auto sdk = ParseUuid(tokens[6]);
        if (!sdk) return Error(version, 2, "Invalid SDK UUID in Set Tuning request");
        const auto sdkIndex = ParseNumber(tokens[7]);
        if (!sdkIndex) return Error(version, 2, "Invalid SDK index in Set Tuning request");
        if (tokens.size() == 10) {
            target.contentMode = ParseUuid(tokens[8]);
            if (!target.contentMode) return Error(version, 2, "Invalid content mode UUID in Set Tuning request");
        }
        // With 9 tokens, a topic ending in "/0/x" gets this far, since x is not read as a content
        // mode.
        if (!tokens.back().empty()) return Error(version, 2, "Unexpected trailing text in topic of Set Tuning request");
        target.deviceType = *deviceType;
        target.busType = *busType;
        target.sdk = *sdk;
        target.sdkIndex = *sdkIndex;
        // The conversion reports a wrong type or a missing field by throwing; it becomes a code 2
        // reply before any transaction is opened.
        try {
            object.convert(target.value);
        } catch (const std::exception&) {
            return Error(version, 2,
                         "Invalid tuning in Set Tuning request (wrong type, missing SDK version or missing payload)");
        }
        if (target.contentMode) {
            // A nil UUID is just logged. Whether it is accepted depends on the membership check
            // that follows.
            if (*target.contentMode == KivUuid{})
                spdlog::warn("Content mode \"{}\" was specified - but the nil UUID is unusual for a content mode",
                             std::string(tokens[8]));
            if (contentModes.count(*target.contentMode) == 0)
                return Error(version, 2,
                             "Invalid content mode in Set Tuning request (not present in product configuration)");
        }
        spdlog::debug("{} {} {} {} {}", target.deviceType, target.busType, KivAppUtils::GetTextStringForUuid(target.sdk),
                      target.sdkIndex,
                      target.contentMode ? KivAppUtils::GetTextStringForUuid(*target.contentMode)
                                         : std::string("(common scope)"));

        // These keep the outcomes apart: failure holds a finished reply from ApplyTuning, applied
        // stays false after an exception too, and found tells whether the configuration contains
        // the target.
        bool found = false, applied = false;
        std::optional<CorvelReply> failure;
        const auto endpoints = EndpointsOf(target.deviceType);
        std::size_t started = 0, stopped = 0;
        try {
            // Transactions are opened before ApplyTuning runs, because it selects, writes and
            // removes on these same endpoints.
            for (IKivEndpoint* endpoint : endpoints) {
                endpoint->StartTransaction();
                ++started;
            }
            failure = ApplyTuning(target, found);
            applied = !failure;
        } catch (const std::exception& e) {
            spdlog::error("Set Tuning request failed: {}", e.what());
        }
        // Placed behind the catch so that it also runs when ApplyTuning threw or returned a
        // failure. The replies below are sent after it.
        for (IKivEndpoint* endpoint : endpoints) {
            if (!endpoint->StopTransaction(true)) spdlog::error("Persistent store was updated during read!");
            ++stopped;
        }
        if (stopped != started)
            spdlog::warn("Number of transactions stopped ({}) does not match number of transactions started ({})",
                         stopped, started);
        // The order matters: a failure carries the most precise message, and applied must be
        // tested before found, which also stays false if an exception came early.
        if (failure) return *failure;
        if (!applied) return Error(version, 3, "Tuning could not be applied");
        // With no device of this type started is 0, and the topic counts as processed although
        // nothing was written.
        if (!found && started != 0)
            return Error(version, 2,
                         "Target (" + KivAppUtils::GetTextStringForUuid(target.sdk) + " bus: " +
                             std::to_string(target.busType) + " device: " + std::to_string(target.deviceType) +
                             ") of Set Tuning request not found in Product Configuration ");
    }
    // Reached only when the product's own topics all went through. The base handler's reply then
    // answers the entire request.
    if (!passOn.stateMap.empty()) return RequestHandler::HandleRequest(passOn, zone);
    spdlog::debug("State map processed successfully");
    CorvelReplySuccess success;
    success.protocolVersion = version;
    return success;
}

// Looks up the target in the product configuration, checks the value against it and stores it on
// the matching devices. Returns a reply to send on failure. An empty result covers success and
// "nothing matched" alike, and found separates the two; it is only ever set to true here, so the
// caller must start it at false.
std::optional<CorvelReply> TuningManager::ApplyTuning(const Target& target, bool& found) {
    const std::int32_t version = target.protocolVersion;
    const auto& value = target.value;
    for (const auto& endpointConfiguration : m_productConfiguration.endpointConfigurations()) {
        if (NumberOf(endpointConfiguration.endpoint().deviceType()) != target.deviceType) continue;
        for (const auto& busConfiguration : endpointConfiguration.busConfigurations()) {
            if (NumberOf(busConfiguration.bus().busType()) != target.busType) continue;
            // Starts again for each bus configuration, so an index is relative to one bus, and a
            // further bus of the same type receives the tuning too.
            std::uint32_t count = 0;
            for (const auto& sdkConfiguration : busConfiguration.sdkConfigurations()) {
                const bool contentScope = sdkConfiguration.scope() == ptm::SdkScope::contentMode;
                const auto& sdk = sdkConfiguration.sdk();
                if (contentScope != target.contentMode.has_value() || sdk.uuid().ToKivUuid() != target.sdk) continue;
                if (count++ != target.sdkIndex) continue;

                if (!sdk.parametersVersion())
                    return Error(version, 3,
                                 "Internal server error: SDK parameters version not specified in product "
                                 "configuration");
                const std::int32_t parametersVersion = *sdk.parametersVersion();
                // If the configuration says 3 and the request says 2, the request is refused. From
                // here on both numbers are equal, so either may be given to SelectSdk.
                if (parametersVersion != value.sdkParameters.formatVersion)
                    return Error(version, 2,
                                 "Invalid SDK parameters version (" + std::to_string(value.sdkParameters.formatVersion) +
                                     ") in Set Tuning request (contradicts product configuration value (" +
                                     std::to_string(parametersVersion) + "))");
                const auto& payload = value.sdkParameters.payload;
                // Payload rules apply to enabled tunings alone; a request that disables an SDK may
                // come without a payload.
                if (value.sdkEnabled && payload.empty())
                    return Error(version, 2, "Tuning payload may not be empty in Set Tuning request");
                // The processing object parses what is stored: only whole images are.
                if (value.sdkEnabled &&
                    !IsIntactParameterImage(payload, target.sdk, static_cast<std::uint32_t>(parametersVersion)))
                    return Error(version, 2, "Invalid tuning payload in Set Tuning request (damaged parameter image)");
                const KivUuid bus = busConfiguration.bus().uuid().ToKivUuid();
                // Writes to all devices of the type, whereas HandleGetState reads back from the
                // first one.
                for (std::size_t i = 0; i < m_devices.size() && i < m_endpoints.size(); ++i) {
                    const auto& device = m_devices[i];
                    if (!device.endpoint || NumberOf(device.endpoint->deviceType()) != target.deviceType) continue;
                    IKivEndpoint& endpoint = *m_endpoints[i];
                    IKivParameterInterface& parameters = endpoint.GetParameterInterface(bus);
                    parameters.SelectSdk(target.sdk, static_cast<std::uint32_t>(value.sdkParameters.formatVersion),
                                         target.sdkIndex);
                    // The nil UUID stands for common tuning, the same choice HandleGetState makes
                    // when it reads.
                    parameters.SelectContentMode(target.contentMode.value_or(KivUuid{}));
                    // Disabled is expressed as absence: the entry is removed and a payload that
                    // came along is ignored.
                    if (!value.sdkEnabled) {
                        parameters.Remove();
                    } else if (payload.size() < (std::uint64_t{1} << 32)) {
                        // The size test in the branch condition keeps the length below 4294967296,
                        // so the cast to 32 bits loses nothing.
                        parameters.Write(payload.data(), static_cast<std::uint32_t>(payload.size()));
                        // Read after the write and used for the log line alone.
                        const StateDescriptor descriptor = endpoint.ReadStateDescriptor();
                        spdlog::debug("Generation number: {} [{}]", static_cast<std::int64_t>(descriptor.sequenceNumber),
                                      std::string(device.endpoint->name()));
                    }
                }
                // Depends on the configuration matching, not on a device having taken the write.
                found = true;
                break;  // the next bus configuration
            }
        }
    }
    return std::nullopt;
}
