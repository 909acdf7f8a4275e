// Version value of the tuning-model documents (major, minor, patch, build).
//
// Included at the end of the generated CommonTypes.hxx; include either.
#pragma once

#include <cstdint>

#include "kiv/tuning-model/CommonTypes.hxx"

namespace Kiv::Audio {

struct VersionNumbers {
    std::int32_t major;
    std::int32_t minor;
    std::int32_t patch;
    std::int32_t build;
};

class Version : public VersionBase {
public:
    Version(const major_type& major, const minor_type& minor, const patch_type& patch,
            const build_type& build);
    Version(const xercesc::DOMElement& e, xml_schema::flags f = 0, xml_schema::container* c = nullptr);
    Version(const Version& x, xml_schema::flags f = 0, xml_schema::container* c = nullptr);
    Version& operator=(const Version&) = default;

    // Returns a new copy owned by the caller.
    Version* _clone(xml_schema::flags f = 0, xml_schema::container* c = nullptr) const override;

    VersionNumbers GetVersionNumbers() const;
};

}  // namespace Kiv::Audio
