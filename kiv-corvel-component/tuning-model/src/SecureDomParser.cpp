/*
 * Builds a Xerces parser for one call, configures it, loads the embedded schemas if validation is
 * wanted, and parses the caller's source into a DOM document. The resolver hands out schema text
 * from memory, while the error proxy passes Xerces' reports to the caller's handler and remembers
 * whether parsing failed. Order matters: resolver and proxy are set before the grammar is loaded,
 * because loading the root schema already resolves imports and can report errors.
 */
#include "SecureDomParser.h"

#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMImplementationRegistry.hpp>
#include <xercesc/dom/DOMLSParser.hpp>
#include <xercesc/dom/DOMLSResourceResolver.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <xsd/cxx/xml/dom/bits/error-handler-proxy.hxx>
#include <xsd/cxx/xml/string.hxx>

#include "EmbeddedSchemas.h"

namespace Kiv::Audio::ProductTuningModel::Detail {
namespace {

using namespace xercesc;

// No document of ours needs more; a DOCTYPE is refused anyway.
constexpr XMLSize_t kEntityExpansionLimit = 64;

// The caller owns the returned wrapper, which adopts the source and deletes it too. The schema
// text itself is not copied, so it must outlive the parse. The file name serves as system id.
DOMLSInput* EmbeddedSchemaInput(const EmbeddedSchema& schema) {
    auto* source = new MemBufInputSource(reinterpret_cast<const XMLByte*>(schema.text.data()), schema.text.size(),
                                         xsd::cxx::xml::string(std::string(schema.fileName)).c_str());
    return new Wrapper4InputSource(source, true);
}

// Serves our schemas by namespace, whatever location was asked for; serves
// nothing else. With default entity resolution disabled, nothing is opened.
class EmbeddedSchemaResolver final : public DOMLSResourceResolver {
public:
    DOMLSInput* resolveResource(const XMLCh* resourceType, const XMLCh* namespaceUri, const XMLCh*, const XMLCh*,
                                const XMLCh*) override {
        if (resourceType == nullptr || !XMLString::equals(resourceType, XMLUni::fgDOMXMLSchemaType)) return nullptr;
        // A null namespace becomes an empty string and so selects the no-namespace schema.
        const std::string ns = namespaceUri ? xsd::cxx::xml::transcode<char>(namespaceUri) : std::string();
        for (const EmbeddedSchema& schema : EmbeddedSchemas())
            if (schema.targetNamespace == ns) return EmbeddedSchemaInput(schema);
        return nullptr;
    }
};

const EmbeddedSchema& RootSchema() {
    for (const EmbeddedSchema& schema : EmbeddedSchemas())
        if (schema.fileName == kRootSchemaFile) return schema;
    throw std::logic_error("tuning-model schema not embedded");
}

}  // namespace

xml_schema::dom::unique_ptr<DOMDocument> ParseDom(const InputSource& source,
                                                  xsd::cxx::xml::error_handler<char>& handler,
                                                  xml_schema::flags flags) {
    const XMLCh ls[] = {chLatin_L, chLatin_S, chNull};
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(ls);
    xml_schema::dom::unique_ptr<DOMLSParser> parser(impl->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, 0));
    DOMConfiguration* conf = parser->getDomConfig();

    conf->setParameter(XMLUni::fgDOMComments, false);
    // Normalization works from schema types, so it takes effect only when the document is
    // validated.
    conf->setParameter(XMLUni::fgDOMDatatypeNormalization, true);
    conf->setParameter(XMLUni::fgDOMEntities, false);  // expand references in place
    conf->setParameter(XMLUni::fgDOMNamespaces, true);
    conf->setParameter(XMLUni::fgDOMElementContentWhitespace, false);

    // Outside input: no DTD at all, nothing fetched on a document's behalf.
    SecurityManager securityManager;
    securityManager.setEntityExpansionLimit(kEntityExpansionLimit);
    EmbeddedSchemaResolver resolver;
    conf->setParameter(XMLUni::fgDOMDisallowDoctype, true);
    conf->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
    conf->setParameter(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    conf->setParameter(XMLUni::fgXercesSecurityManager, &securityManager);
    // The parameter travels as a void pointer, so the cast fixes the exact base type the parser
    // reads back. The parser does not own the resolver, the security manager or the proxy; they
    // must live until parsing ends.
    conf->setParameter(XMLUni::fgDOMResourceResolver, static_cast<DOMLSResourceResolver*>(&resolver));
    conf->setParameter(XMLUni::fgXercesLoadSchema, false);

    xsd::cxx::xml::dom::bits::error_handler_proxy<char> proxy(handler);
    conf->setParameter(XMLUni::fgDOMErrorHandler, &proxy);

    if (flags & xml_schema::flags::dont_validate) {
        conf->setParameter(XMLUni::fgDOMValidate, false);
        conf->setParameter(XMLUni::fgXercesSchema, false);
        conf->setParameter(XMLUni::fgXercesSchemaFullChecking, false);
    } else {
        conf->setParameter(XMLUni::fgDOMValidate, true);
        conf->setParameter(XMLUni::fgXercesSchema, true);
        conf->setParameter(XMLUni::fgXercesSchemaFullChecking, false);
        conf->setParameter(XMLUni::fgXercesHandleMultipleImports, true);
        // Lets the parse find the grammar that loadGrammar caches below. Without it the document
        // would be validated with no schema at hand, since loading by location is off.
        conf->setParameter(XMLUni::fgXercesUseCachedGrammarInParse, true);
        xml_schema::dom::unique_ptr<DOMLSInput> root(EmbeddedSchemaInput(RootSchema()));
        // A null grammar is reported here only if the proxy has seen no error, which avoids a
        // second diagnostic for one cause.
        if (!parser->loadGrammar(root.get(), Grammar::SchemaGrammarType, true) && !proxy.failed())
            handler.handle(std::string(kRootSchemaFile), 0, 0, xsd::cxx::xml::error_handler<char>::severity::error,
                           "schema could not be loaded");
        if (proxy.failed()) return xml_schema::dom::unique_ptr<DOMDocument>();
    }

    // Detaches the document from the parser; otherwise both the parser and the returned pointer
    // would free it.
    conf->setParameter(XMLUni::fgXercesUserAdoptsDOMDocument, true);

    // The false leaves the source with the caller, who owns it.
    Wrapper4InputSource input(const_cast<InputSource*>(&source), false);
    xml_schema::dom::unique_ptr<DOMDocument> document(parser->parse(&input));
    if (proxy.failed()) document.reset();
    return document;
}

}  // namespace Kiv::Audio::ProductTuningModel::Detail
