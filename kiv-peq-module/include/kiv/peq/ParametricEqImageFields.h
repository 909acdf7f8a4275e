// The fields of one filter as the parametric equalizer's images lay them out
// (a KivImageLayout element); the content equalizer's images hold the same.
#pragma once

// An UNCO filter's design: topology, type and order, then frequency, Q and gain.
inline constexpr auto KivParametricEqualizerFilterDesignFields = [](auto& f, auto& filter) {
    f(filter.topology, filter.type, filter.order, filter.frequencyHz, filter.qFactor, filter.gainDb);
};

// A COMP filter: its sections, then its channel.
inline constexpr auto KivParametricEqualizerCompiledFilterFields = [](auto& f, auto& filter) {
    f(filter.sections, filter.channelIndex);
};
