// Identifier value of the tuning-model documents: the element's text, kept as
// written, with the conversion to the hub's identifier record.
//
// Included at the end of the generated CommonTypes.hxx; include either.
#pragma once

#include <string>

#include "kiv/tuning-model/CommonTypes.hxx"
#include "kiv/hub-core/KivUuid.h"

namespace Kiv::Audio {

class Uuid : public UuidBase {
public:
    Uuid(const char* text);
    Uuid(const std::string& text);
    Uuid(const xercesc::DOMElement& e, xml_schema::flags f = 0, xml_schema::container* c = nullptr);
    Uuid(const xercesc::DOMAttr& a, xml_schema::flags f = 0, xml_schema::container* c = nullptr);
    Uuid(const std::string& s, const xercesc::DOMElement* e, xml_schema::flags f = 0,
         xml_schema::container* c = nullptr);
    Uuid(const Uuid& x, xml_schema::flags f = 0, xml_schema::container* c = nullptr);
    Uuid& operator=(const Uuid&) = default;

    // Returns a new copy owned by the caller.
    Uuid* _clone(xml_schema::flags f = 0, xml_schema::container* c = nullptr) const override;

    // The record named by the text: five hexadecimal groups of 8, 4, 4, 4 and 12
    // digits, either case, nothing else. Raises xml_schema::parsing otherwise.
    KivUuid ToKivUuid() const;
};

}  // namespace Kiv::Audio
