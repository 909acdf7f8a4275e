// Where the endpoint listing lives, shared by the set-up side and the notifier.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace Kiv::Platform {

inline constexpr const char* kListingName = "endpoint.txt";

std::filesystem::path EndpointsFolder();
std::filesystem::path DefaultsFile();
// (flow, role) -> endpoint id, as the defaults file holds them now.
std::map<std::pair<int, int>, std::u16string> ReadDefaults();

}  // namespace Kiv::Platform
