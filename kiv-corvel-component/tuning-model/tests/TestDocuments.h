// The test documents of tests/data (every requirement kind, made-up effects)
// and a way to parse texts of them from memory.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kiv/tuning-model/MemoryInputStream.h"
#include "kiv/tuning-model/TuningModel.h"

namespace Kiv::Audio::ProductTuningModel::Testing {

// Feeds the parser tests with XML texts: a sample file is read once, optionally edited by Replace,
// and parsed from memory by ParseConfiguration or ParsePackage. Outcome wraps such a call and
// turns its result or exception into one line, so a test can compare a whole failure as a string.
// The cached samples are shared by the tests of a process, so an edit is made on the copy that
// Replace takes by value.
inline std::string ReadSample(const std::string& name) {
    std::ifstream file(std::string(KIV_SOURCE_DIR) + "/kiv-corvel-component/tuning-model/tests/data/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A file that cannot be opened also leaves the text empty, so this one check covers both
    // cases.
    if (text.str().empty()) throw std::runtime_error("missing sample " + name);
    return text.str();
}

inline const std::string& ProductConfigurationSample() {
    // Read on the first call and kept; if ReadSample throws, the static stays uninitialised and
    // the next call tries again.
    static const std::string text = ReadSample("ProductConfiguration.xml");
    return text;
}

inline const std::string& TuningPackageSample() {
    static const std::string text = ReadSample("TuningPackage.xml");
    return text;
}

inline constexpr const char* kTuningModelNs = "http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel";
inline constexpr const char* kCommonTypesNs = "http://schemas.kiv-audio.example/Kiv/Audio";
inline constexpr const char* kSignatureNs = "http://www.w3.org/2000/09/xmldsig#";

inline std::unique_ptr<ProductConfiguration> ParseConfiguration(const std::string& text,
                                                                xml_schema::flags f = xml_schema::flags::dont_validate) {
    MemoryInputStream stream(text.data(), text.size());
    return ParseProductConfiguration(stream, f);
}

inline std::unique_ptr<TuningPackage> ParsePackage(const std::string& text,
                                                   xml_schema::flags f = xml_schema::flags::dont_validate) {
    MemoryInputStream stream(text.data(), text.size());
    return ParseTuningPackage(stream, f);
}

// `text` with the first occurrence of `from` replaced; `from` must occur.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    // Without this throw a misspelt `from` would leave the sample unchanged, and the test would go
    // on to parse the wrong document.
    if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// What a parse ended with, as one comparable line: "ok", or the exception's
// kind with the names it carries.
inline std::string Outcome(const std::function<void()>& action) {
    // Exceptions outside this list, such as the runtime_error of ReadSample, pass through to the
    // test. A failed Replace inside the action comes back as "logic_error fixture text not found:
    // ...", so it cannot be taken for "ok".
    try {
        action();
        return "ok";
    } catch (const xml_schema::expected_element& e) {
        return "expected_element " + e.name() + " " + e.namespace_();
    } catch (const xml_schema::unexpected_element& e) {
        return "unexpected_element " + e.encountered_name() + " " + e.encountered_namespace() + " / " +
               e.expected_name() + " " + e.expected_namespace();
    } catch (const xml_schema::expected_attribute& e) {
        return "expected_attribute " + e.name() + " " + e.namespace_();
    } catch (const xml_schema::unexpected_enumerator& e) {
        return "unexpected_enumerator " + e.enumerator();
    } catch (const xml_schema::expected_text_content&) {
        return "expected_text_content";
    } catch (const xml_schema::no_prefix_mapping& e) {
        return "no_prefix_mapping " + e.prefix();
    } catch (const xml_schema::no_type_info& e) {
        return "no_type_info " + e.type_name() + " " + e.type_namespace();
    } catch (const xml_schema::not_derived&) {
        return "not_derived";
    } catch (const xml_schema::parsing& e) {
        return "parsing";
    } catch (const std::logic_error& e) {
        return std::string("logic_error ") + e.what();
    }
}

}  // namespace Kiv::Audio::ProductTuningModel::Testing
