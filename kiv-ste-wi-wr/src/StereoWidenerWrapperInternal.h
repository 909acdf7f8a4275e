// What the wrapper's source files share.
#pragma once

#include "kiv/stereo-widener/StereoWidenerWrapper.h"

// The outer record's configuration against `config` (channels, frames,
// rates, in that order) and its reserved word.
KivModuleResult StereoWidenerWrapperCheckRecord(const KivModuleConfig* config,
                                                const KivStereoWidenerWrapperCompiledParameters* compiled) noexcept;
