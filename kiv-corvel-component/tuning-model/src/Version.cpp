#include "kiv/tuning-model/Version.h"

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdint>
#include <string_view>

namespace Kiv::Audio {

namespace {

constexpr std::u16string_view kCommonTypesNamespace = u"http://schemas.kiv-audio.example/Kiv/Audio";

std::u16string_view View(const XMLCh* text) {
    if (text == nullptr) return {};
    return {reinterpret_cast<const char16_t*>(text), xercesc::XMLString::stringLen(text)};
}

// True when the text, without surrounding XML whitespace, is an optional sign
// and decimal digits whose value fits 32 bits: the texts the binding turns
// into exactly that number.
bool IsDecimalInt32(std::u16string_view text) {
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == u'-';
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
        if (value > std::int64_t{INT32_MAX} + 1) return false;
    }
    return negative || value <= INT32_MAX;
}

}  // namespace

Version::Version(const major_type& major, const minor_type& minor, const patch_type& patch,
                 const build_type& build)
    : VersionBase(major, minor, patch, build) {}

// A number child whose text is not a decimal integer (empty, a word, out of
// range) reads 0: the binding's conversion leaves such a value unset.
Version::Version(const xercesc::DOMElement& e, xml_schema::flags f, xml_schema::container* c)
    : VersionBase(e, f, c) {
    for (const xercesc::DOMElement* child = e.getFirstElementChild(); child != nullptr;
         child = child->getNextElementSibling()) {
        if (View(child->getNamespaceURI()) != kCommonTypesNamespace || IsDecimalInt32(View(child->getTextContent()))) {
            continue;
        }
        const std::u16string_view name = View(child->getLocalName());
        if (name == u"major") major(0);
        if (name == u"minor") minor(0);
        if (name == u"patch") patch(0);
        if (name == u"build") build(0);
    }
}

Version::Version(const Version& x, xml_schema::flags f, xml_schema::container* c) : VersionBase(x, f, c) {}

Version* Version::_clone(xml_schema::flags f, xml_schema::container* c) const { return new Version(*this, f, c); }

VersionNumbers Version::GetVersionNumbers() const { return {major(), minor(), patch(), build()}; }

}  // namespace Kiv::Audio
