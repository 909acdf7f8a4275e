/*
 * Turns a stream, an input source or a finished DOM document into a typed tree for one of two root
 * elements. The stream step starts Xerces and wraps the stream, the source step parses it with
 * ParseDom and raises what the handler collected, and the DOM step checks the root's name and
 * builds the tree. The public overloads just pick the root type; the source step goes back through
 * the DOM overload with own_dom added.
 */
#include "kiv/tuning-model/TuningModel.h"

#include <type_traits>

#include <xsd/cxx/tree/error-handler.hxx>
#include <xsd/cxx/xml/dom/elements.hxx>
#include <xsd/cxx/xml/sax/std-input-source.hxx>

#include "SecureDomParser.h"

namespace Kiv::Audio::ProductTuningModel {
namespace {

// Left undefined, so a root type without its own specialization fails to compile.
template <class Root>
struct RootElement;
template <>
struct RootElement<ProductConfiguration> {
    static constexpr const char* name = "ProductConfiguration";
};
template <>
struct RootElement<TuningPackage> {
    static constexpr const char* name = "TuningPackage";
};

template <class Root>
std::unique_ptr<Root> FromSource(const xercesc::InputSource& is, xml_schema::flags f) {
    xsd::cxx::tree::error_handler<char> handler;
    xml_schema::dom::unique_ptr<xercesc::DOMDocument> document(Detail::ParseDom(is, handler, f));
    // Comes before the null check because this exception carries the collected diagnostics, while
    // the one below has none.
    handler.throw_if_failed<xml_schema::parsing>();
    if (!document) throw xml_schema::parsing();
    // The added own_dom flag tells the DOM step that it may keep this document without cloning it.
    if constexpr (std::is_same_v<Root, ProductConfiguration>)
        return ParseProductConfiguration(std::move(document), f | xml_schema::flags::own_dom);
    else
        return ParseTuningPackage(std::move(document), f | xml_schema::flags::own_dom);
}

template <class Root>
std::unique_ptr<Root> FromDocument(xml_schema::dom::unique_ptr<xercesc::DOMDocument> d, xml_schema::flags f) {
    // With keep_dom the tree refers to the DOM, which then must be ours to keep.
    xml_schema::dom::unique_ptr<xercesc::DOMDocument> copy(
        (f & xml_schema::flags::keep_dom) && !(f & xml_schema::flags::own_dom)
            ? static_cast<xercesc::DOMDocument*>(d->cloneNode(true))
            : nullptr);
    xercesc::DOMDocument& document = copy ? *copy : *d;
    const xercesc::DOMElement& root = *document.getDocumentElement();
    const xsd::cxx::xml::qualified_name<char> name(xsd::cxx::xml::dom::name<char>(root));

    // The user data holds the address of the owning pointer, and the tree's root node takes the
    // document over through it. That pointer must therefore still be alive when the tree is
    // created.
    if (f & xml_schema::flags::keep_dom)
        document.setUserData(xml_schema::dom::tree_node_key, copy ? &copy : &d, nullptr);

    // Name and namespace must both match. The check precedes the tree's construction, so a wrong
    // root is reported as such and not as a missing member.
    if (name.name() != RootElement<Root>::name || name.namespace_() != KIV_TUNING_MODEL_NS)
        throw xml_schema::unexpected_element(name.name(), name.namespace_(), RootElement<Root>::name,
                                             KIV_TUNING_MODEL_NS);
    return std::unique_ptr<Root>(xsd::cxx::tree::traits<Root, char>::create(root, f, nullptr));
}

template <typename Root>
std::unique_ptr<Root> FromStream(std::istream& is, xml_schema::flags f) {
    // Xerces is shut down on return unless keep_dom is set, since a kept DOM still needs the
    // runtime. Declared before the source, so that it is destroyed after it.
    xsd::cxx::xml::auto_initializer platform((f & xml_schema::flags::dont_initialize) == 0,
                                             (f & xml_schema::flags::keep_dom) == 0);
    xsd::cxx::xml::sax::std_input_source source(is);
    return FromSource<Root>(source, f);
}

}  // namespace

std::unique_ptr<ProductConfiguration> ParseProductConfiguration(std::istream& is, xml_schema::flags f,
                                                                const xml_schema::properties&) {
    return FromStream<ProductConfiguration>(is, f);
}

// Starts no Xerces runtime, unlike the stream overload; the caller must have initialized it
// beforehand.
std::unique_ptr<ProductConfiguration> ParseProductConfiguration(const xercesc::InputSource& is, xml_schema::flags f,
                                                                const xml_schema::properties&) {
    return FromSource<ProductConfiguration>(is, f);
}

std::unique_ptr<ProductConfiguration> ParseProductConfiguration(xml_schema::dom::unique_ptr<xercesc::DOMDocument> d,
                                                                xml_schema::flags f, const xml_schema::properties&) {
    return FromDocument<ProductConfiguration>(std::move(d), f);
}

std::unique_ptr<TuningPackage> ParseTuningPackage(std::istream& is, xml_schema::flags f,
                                                  const xml_schema::properties&) {
    return FromStream<TuningPackage>(is, f);
}

std::unique_ptr<TuningPackage> ParseTuningPackage(const xercesc::InputSource& is, xml_schema::flags f,
                                                  const xml_schema::properties&) {
    return FromSource<TuningPackage>(is, f);
}

std::unique_ptr<TuningPackage> ParseTuningPackage(xml_schema::dom::unique_ptr<xercesc::DOMDocument> d,
                                                  xml_schema::flags f, const xml_schema::properties&) {
    return FromDocument<TuningPackage>(std::move(d), f);
}

// The configuration is read completely before the package stream is touched. If either read
// raises, no partial pair is returned. Schema validation is skipped, so the tree's constructors
// alone enforce the structure.
TuningModelDocuments ParseTuningModelDocuments(std::istream& productConfiguration, std::istream& tuningPackage) {
    TuningModelDocuments documents;
    documents.productConfiguration =
        ParseProductConfiguration(productConfiguration, xml_schema::flags::dont_validate, xml_schema::properties());
    documents.tuningPackage =
        ParseTuningPackage(tuningPackage, xml_schema::flags::dont_validate, xml_schema::properties());
    return documents;
}

}  // namespace Kiv::Audio::ProductTuningModel
