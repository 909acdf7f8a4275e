// Our schema documents, built into the library so that validation never loads
// a schema from a location a document names.
#pragma once

#include <span>
#include <string_view>

namespace Kiv::Audio::ProductTuningModel::Detail {

struct EmbeddedSchema {
    std::string_view targetNamespace;  // empty for the no-namespace schema
    std::string_view fileName;
    std::string_view text;
};

std::span<const EmbeddedSchema> EmbeddedSchemas();

// The schema that imports all the others.
inline constexpr std::string_view kRootSchemaFile = "ProductTuningModel.xsd";

}  // namespace Kiv::Audio::ProductTuningModel::Detail
