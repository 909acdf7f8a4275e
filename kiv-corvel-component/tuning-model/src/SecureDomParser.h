// Parses a tuning-model document into a DOM document as outside input: no
// DOCTYPE, no external entities or DTDs, no schema named by the document; an
// entity expansion limit; comments dropped; entity references expanded.
#pragma once

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/sax/InputSource.hpp>

#include "kiv/tuning-model/xml-schema.hxx"

namespace Kiv::Audio::ProductTuningModel::Detail {

// Diagnostics go to the handler; on an error the result may be null or partial
// and the caller raises. Without dont_validate in the flags the document is
// validated against the embedded schemas.
xml_schema::dom::unique_ptr<xercesc::DOMDocument> ParseDom(const xercesc::InputSource& source,
                                                           xsd::cxx::xml::error_handler<char>& handler,
                                                           xml_schema::flags flags);

}  // namespace Kiv::Audio::ProductTuningModel::Detail
