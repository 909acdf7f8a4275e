/*
 * Turns the text of the noise parameter file into checked numbers, in two layers.
 * LoadNoiseParamsAndShowFile reads the file into memory, traces it and hands the text to
 * ParseNoiseParams, which first gathers the key=value lines in a map and only then converts and
 * checks them. The conversion helpers are as lenient as the C library, so strictness comes from
 * the checks in ParseNoiseParams. Both functions fill a local NoiseParams first, so refused text
 * leaves the caller's values alone. No state is kept between calls.
 */
#include "NoiseParams.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include "OslTrace.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace {

// The C library's white-space class in the "C" locale.
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The result is a view into the caller's characters and must not outlive them. Text of nothing but
// white space comes back empty, which ParseNoiseParams relies on to skip blank lines and to notice
// a missing key or value.
std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string Narrow(std::u16string_view text) { return Kiv::Platform::Utf16ToUtf8(text); }

// As the wide-string-to-float conversion: leading white space, the longest
// valid prefix, 0.0 when there is none, trailing text ignored. A value out of
// the float range reads as infinite.
float ParseFloat(std::u16string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    bool negative = false;
    // std::from_chars takes no leading plus, so the sign is removed by hand here and applied to
    // the result at the end.
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    std::string digits;
    for (char16_t c : text) {
        if (c > 0x7F) break;
        digits.push_back(static_cast<char>(c));
    }
    // from_chars would accept a minus left over after the first sign and read "+-5" as -5, where
    // the C conversion finds no number at all.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return 0.0f;  // a second sign
    float value = 0.0f;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        value = std::numeric_limits<float>::infinity();
    else if (error != std::errc())
        value = 0.0f;
    return negative ? -value : value;
}

// As the wide-string-to-long conversion of the 32-bit platform: white space,
// an optional sign, decimal digits, saturated to the 32-bit range; none when
// no digit was converted.
std::optional<INT32> ParseInteger(std::u16string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') break;
        // The cap at 2^32 keeps a long run of digits from overflowing 64 bits and still lies
        // outside the 32-bit range, so the clamp below gives the limit: "99999999999" is held at
        // 4294967296 and returned as 2147483647.
        magnitude = std::min<std::int64_t>(magnitude * 10 + (c - u'0'), std::int64_t{1} << 32);
        ++digits;
    }
    // The digit count tells a real "0" from text without a number; the magnitude is 0 in both
    // cases.
    if (digits == 0) return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    return static_cast<INT32>(std::clamp<std::int64_t>(value, std::numeric_limits<INT32>::min(),
                                                       std::numeric_limits<INT32>::max()));
}

std::string Format(const char* format, double a, double b) {
    // Large enough for both messages: the biggest float prints as 39 digits with ".00" and perhaps
    // a sign, so two of them take at most 86 characters beside the fixed text.
    char text[160];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

}  // namespace

std::filesystem::path NoiseParamsFilePath() {
    return Kiv::Platform::SystemFolder() / "Osl" / "Config" / "noise_params.txt";
}

bool ParseNoiseParams(std::u16string_view text, NoiseParams& params, std::string& error) {
    std::map<std::u16string, std::u16string> values;
    while (!text.empty()) {
        const std::size_t end = text.find(u'\n');
        std::u16string_view line = text.substr(0, end);
        text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);

        // The earliest of the three markers ends the line, wherever it stands: "lower = -70 // dB"
        // is cut to "lower = -70". A marker that is absent gives npos, which the minimum ignores.
        // Trim also removes the carriage return of a CRLF line end.
        std::size_t cut = line.size();
        for (std::u16string_view marker : {std::u16string_view(u"//"), std::u16string_view(u";"),
                                           std::u16string_view(u"#")})
            cut = std::min(cut, line.find(marker));
        line = Trim(line.substr(0, cut));
        if (line.empty()) continue;
        const std::size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos) {
            OSL_TRACE(2, "Skip line without '=': %s", std::u16string(line).c_str());
            continue;
        }
        const std::u16string_view key = Trim(line.substr(0, equals));
        const std::u16string_view value = Trim(line.substr(equals + 1));
        if (key.empty() || value.empty()) {
            OSL_TRACE(2, "Skip malformed line: %s", std::u16string(line).c_str());
            continue;
        }
        std::u16string lowered(key);
        for (char16_t& c : lowered)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        // Keys are stored in lower case, so "Lower" and "LOWER" share one entry, and a later line
        // replaces an earlier one with the same key. Unknown keys are stored too but have no
        // effect.
        values[lowered] = std::u16string(value);
    }

    for (const char16_t* required : {u"lower", u"upper", u"low_ratio", u"high_ratio"}) {
        if (values.count(required) == 0) {
            error = "Missing required key: " + Narrow(required);
            return false;
        }
    }
    const auto has = [&](const char16_t* key) { return values.count(key) != 0; };
    if (!has(u"window_ms") && !has(u"window_noise_ms") && !has(u"window_quiet_ms")) {
        error = "Missing window length: provide window_noise_ms/window_quiet_ms or legacy window_ms.";
        return false;
    }

    NoiseParams parsed;
    parsed.lower = ParseFloat(values[u"lower"]);
    parsed.upper = ParseFloat(values[u"upper"]);
    parsed.lowRatio = ParseFloat(values[u"low_ratio"]);
    parsed.highRatio = ParseFloat(values[u"high_ratio"]);
    for (const auto& [key, value] : {std::pair{u"lower", parsed.lower}, std::pair{u"upper", parsed.upper},
                                     std::pair{u"low_ratio", parsed.lowRatio},
                                     std::pair{u"high_ratio", parsed.highRatio}}) {
        // from_chars also reads "inf" and "nan". NaN has to be stopped here, because the
        // comparisons further down are all false for it and would let it through.
        if (!std::isfinite(value)) {
            error = Narrow(key) + " must be a finite number, got: " + Narrow(values[key]);
            return false;
        }
    }

    // Slot 0 is the legacy key, 1 the noise window and 2 the quiet window, in the order of
    // windowKeys; an empty slot means that the key is absent.
    std::optional<INT32> windows[3];
    const char16_t* windowKeys[3] = {u"window_ms", u"window_noise_ms", u"window_quiet_ms"};
    for (int i = 0; i < 3; ++i) {
        if (!has(windowKeys[i])) continue;
        windows[i] = ParseInteger(values[windowKeys[i]]);
        // Trailing text is ignored, so "2000ms" counts as 2000, but "0.5" reads as 0 and is
        // refused. A key that is present must be valid even if its value is not used below.
        if (!windows[i] || *windows[i] < 1) {
            error = Narrow(windowKeys[i]) + " must be a positive integer, got: " + Narrow(values[windowKeys[i]]);
            return false;
        }
    }
    // The two specific keys win over the legacy one, and a single specific key serves for both
    // windows: window_ms=500 with window_noise_ms=3000 gives 3000 for noise and quiet alike.
    if (windows[1] && windows[2]) {
        parsed.windowNoiseMs = *windows[1];
        parsed.windowQuietMs = *windows[2];
    } else if (windows[1] || windows[2]) {
        parsed.windowNoiseMs = parsed.windowQuietMs = windows[1] ? *windows[1] : *windows[2];
    } else {
        parsed.windowNoiseMs = parsed.windowQuietMs = *windows[0];
    }

    if (parsed.lower > parsed.upper) {
        error = Format("lower > upper (%.2f > %.2f)", parsed.lower, parsed.upper);
        return false;
    }
    if (parsed.lowRatio < 0.0f || parsed.lowRatio > 1.0f || parsed.highRatio < 0.0f || parsed.highRatio > 1.0f) {
        error = Format("Ratios must be in [0,1]: low_ratio=%.2f, high_ratio=%.2f", parsed.lowRatio, parsed.highRatio);
        return false;
    }
    // The caller's structure is written only here, after the last check, which is what keeps it
    // unchanged on failure.
    params = parsed;
    return true;
}

bool LoadNoiseParamsAndShowFile(const std::filesystem::path& path, float* lower, float* upper,
                                INT32* windowNoiseMs, INT32* windowQuietMs, float* lowRatio, float* highRatio) {
    if (lower == nullptr || upper == nullptr || windowNoiseMs == nullptr || windowQuietMs == nullptr ||
        lowRatio == nullptr || highRatio == nullptr)
        return false;
    const std::u16string shown = Kiv::Platform::Utf8ToUtf16(path.string());
    std::ifstream file;
    // A relative path is simply not opened, so it ends in the same branch as a file that cannot be
    // opened.
    if (path.is_absolute()) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        OSL_TRACE(2, "Cannot open file: %s", shown.c_str());
        return false;
    }
    // One character per byte: the file is meant to be plain ASCII.
    std::u16string text;
    try {
        for (auto it = std::istreambuf_iterator<char>(file); it != std::istreambuf_iterator<char>(); ++it)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*it)));
    } catch (...) {
        OSL_TRACE(2, "Exception occurred while parsing numeric values.");
        return false;
    }
    OSL_TRACE(0, "Parsing parameters from file...");
    OSL_TRACE(0, "%s", text.c_str());

    NoiseParams params;
    std::string error;
    bool parsed = false;
    // The map and the strings allocate memory and may throw; an exception becomes a plain false
    // before any out value has been written.
    try {
        parsed = ParseNoiseParams(text, params, error);
    } catch (...) {
        OSL_TRACE(2, "Exception occurred while parsing numeric values.");
        return false;
    }
    if (!parsed) {
        OSL_TRACE(2, "%s", Kiv::Platform::Utf8ToUtf16(error).c_str());
        std::fprintf(stderr, "%s refused: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    *lower = params.lower;
    *upper = params.upper;
    *windowNoiseMs = params.windowNoiseMs;
    *windowQuietMs = params.windowQuietMs;
    *lowRatio = params.lowRatio;
    *highRatio = params.highRatio;
    OSL_TRACE(0, "Loaded params successfully from file.");
    return true;
}
