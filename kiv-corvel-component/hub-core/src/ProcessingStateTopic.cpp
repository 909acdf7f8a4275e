/*
 * Converts between a processing topic's text and its version and product UUID. Parse takes apart
 * what Make puts together, in the shape "v2/processing/<uuid>/stateMap/", and changes the object
 * only when the whole topic is valid.
 */
#include "kiv/hub-core/ProcessingStateTopic.h"

#include "kiv/hub-core/StateTopic.h"

#include <charconv>
#include <exception>

namespace {

// "v" and a decimal int32 exactly as GetTopicVersionPrefix writes it.
bool ReadVersionToken(std::string_view token, std::int32_t& version)
{
    if (token.size() < 2 || token[0] != 'v') {
        return false;
    }
    const std::string_view digits = token.substr(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Refuses numbers beyond int32 and trailing characters: for "v2x" the conversion stops at the
    // x, short of the end.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return false;
    }
    if (GetTopicVersionPrefix(value) != token) {
        return false;  // leading zeros, "-0"
    }
    version = value;
    return true;
}

}  // namespace

bool ProcessingStateTopic::Parse(std::string_view topic)
{
    const std::vector<std::string_view> tokens = SplitString(topic, '/');
    // Tokens past the fourth must exist but their content is not checked.
    if (tokens.size() < 5 || tokens[1] != "processing" || tokens[3] != "stateMap") {
        return false;
    }
    std::int32_t version = 0;
    if (!ReadVersionToken(tokens[0], version)) {
        return false;
    }
    try {
        m_uuid = KivAppUtils::GetUuidForTextString(tokens[2]);
    } catch (const std::exception&) {
        return false;
    }
    m_version = version;
    return true;
}

std::string ProcessingStateTopic::Make(std::int32_t version, const KivUuid& product)
{
    return GetTopicVersionPrefix(version) + "/processing/" + KivAppUtils::GetTextStringForUuid(product) +
           "/stateMap/";
}
