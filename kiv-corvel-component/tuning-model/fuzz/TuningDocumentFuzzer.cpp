// libFuzzer entry: one input is one tuning document (product configuration or
// tuning package), parsed and validated as the hub reads them. A document the
// reader refuses raises xml_schema::exception; nothing else may escape.
#include "kiv/tuning-model/TuningModel.h"

#include <xercesc/util/PlatformUtils.hpp>

#include <cstdint>
#include <sstream>
#include <string>

namespace Model = Kiv::Audio::ProductTuningModel;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    xercesc::XMLPlatformUtils::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::istringstream in(text);
        (void)Model::ParseProductConfiguration(in);
    } catch (const xml_schema::exception&) {
    }
    try {
        std::istringstream in(text);
        (void)Model::ParseTuningPackage(in);
    } catch (const xml_schema::exception&) {
    }
    return 0;
}
