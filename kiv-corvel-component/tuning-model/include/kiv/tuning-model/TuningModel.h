// Reading the product configuration and tuning package documents.
//
// Each Parse function exists in three forms, each calling the next: from a
// standard stream, from a parser input source and from an owned DOM document.
// The stream form initialises and terminates the XML parser platform around
// the parse unless flags hold dont_initialize (the platform counts nested
// initialisations). The documents are outside input: DOCTYPE declarations,
// external entities and schema locations named by a document are refused.
// Without dont_validate the document is validated against our own copies of
// the schemas; schema locations in the properties are not used either.
// Errors are the binding's exceptions (xml_schema::parsing, expected_element,
// unexpected_element, ...); nothing partial is returned.
//
// One thread at a time: the platform initialisation is not thread safe. The
// trees returned are owned by the caller.
#pragma once

#include <istream>
#include <memory>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/sax/InputSource.hpp>

#include "kiv/tuning-model/ProductTuningModel.hxx"

namespace Kiv::Audio::ProductTuningModel {

std::unique_ptr<ProductConfiguration> ParseProductConfiguration(
    std::istream& is, xml_schema::flags f = 0, const xml_schema::properties& p = xml_schema::properties());
std::unique_ptr<ProductConfiguration> ParseProductConfiguration(
    const xercesc::InputSource& is, xml_schema::flags f = 0,
    const xml_schema::properties& p = xml_schema::properties());
std::unique_ptr<ProductConfiguration> ParseProductConfiguration(
    xml_schema::dom::unique_ptr<xercesc::DOMDocument> d, xml_schema::flags f = 0,
    const xml_schema::properties& p = xml_schema::properties());

std::unique_ptr<TuningPackage> ParseTuningPackage(
    std::istream& is, xml_schema::flags f = 0, const xml_schema::properties& p = xml_schema::properties());
std::unique_ptr<TuningPackage> ParseTuningPackage(
    const xercesc::InputSource& is, xml_schema::flags f = 0,
    const xml_schema::properties& p = xml_schema::properties());
std::unique_ptr<TuningPackage> ParseTuningPackage(
    xml_schema::dom::unique_ptr<xercesc::DOMDocument> d, xml_schema::flags f = 0,
    const xml_schema::properties& p = xml_schema::properties());

// Both documents of a product, owned together.
struct TuningModelDocuments {
    std::unique_ptr<ProductConfiguration> productConfiguration;
    std::unique_ptr<TuningPackage> tuningPackage;
};

// Parses the product configuration, then the tuning package, both without
// schema validation. Any error propagates; a tree already built is destroyed.
TuningModelDocuments ParseTuningModelDocuments(std::istream& productConfiguration, std::istream& tuningPackage);

}  // namespace Kiv::Audio::ProductTuningModel
