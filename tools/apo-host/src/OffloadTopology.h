// The topology a driver installation would describe for an offload-capable
// render endpoint: its connector to a topology filter, whose input comes from
// a wave filter served by a simulated DSP.
#pragma once

#include <string>

namespace ApoHost {

// Writes (replaces) the endpoint's topology and its two filters, named after
// the endpoint, with the wave filter's driver the DSP `dspName`.
bool WriteOffloadTopology(const std::u16string& endpoint, const std::string& dspName, std::string& error);

}  // namespace ApoHost
