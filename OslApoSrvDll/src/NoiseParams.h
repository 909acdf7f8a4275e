// The threshold scenario's six noise parameters, and noise_params.txt: key=value
// lines read from one fixed configuration folder under the system root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "AdaptiveAuEffSwitch.h"

struct NoiseParams {
    float lower = -75.0f;  // dB; readings below are low
    float upper = -60.0f;  // dB; readings above are high
    INT32 windowNoiseMs = 2000;
    INT32 windowQuietMs = 2000;
    float lowRatio = 0.6f;   // share of low readings that selects quiet mode
    float highRatio = 0.55f;  // share of high readings that selects noise mode
};

// <system folder>/Osl/Config/noise_params.txt (C:\Windows\System32\Osl\Config).
std::filesystem::path NoiseParamsFilePath();

// Parses the text of a parameter file. On success `params` holds the file's
// values; on failure it is left as it was and `error` says why.
bool ParseNoiseParams(std::u16string_view text, NoiseParams& params, std::string& error);

// Reads and parses the file at an absolute path (a relative one is refused,
// so the current directory never counts). The out values are written only on
// success; a file that exists but is refused is reported on standard error.
bool LoadNoiseParamsAndShowFile(const std::filesystem::path& path, float* lower, float* upper,
                                INT32* windowNoiseMs, INT32* windowQuietMs, float* lowRatio, float* highRatio);
