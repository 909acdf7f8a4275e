#include "kiv/tuning-model/Version.h"

namespace Kiv::Audio {

Version::Version(const major_type& major, const minor_type& minor, const patch_type& patch,
                 const build_type& build)
    : VersionBase(major, minor, patch, build) {}

Version::Version(const xercesc::DOMElement& e, xml_schema::flags f, xml_schema::container* c)
    : VersionBase(e, f, c) {}

Version::Version(const Version& x, xml_schema::flags f, xml_schema::container* c) : VersionBase(x, f, c) {}

Version* Version::_clone(xml_schema::flags f, xml_schema::container* c) const { return new Version(*this, f, c); }

VersionNumbers Version::GetVersionNumbers() const { return {major(), minor(), patch(), build()}; }

}  // namespace Kiv::Audio
