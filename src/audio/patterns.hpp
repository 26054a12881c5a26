#pragma once
// The built-in sounds: ringtones by ringtone id and the DTMF key frequencies.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "audio/tones.hpp"

namespace tesk::audio {

// Built-in ringtones by the ids of the setting audio.ringtone. Built once, read-only.
const std::map<std::string, Pattern, std::less<>>& ringtonePatterns();

// (low, high) Hz for the keys "0"-"9", "*", "#" and "A"-"D" (upper case only).
using DtmfPair = std::pair<double, double>;
const std::map<char, DtmfPair>& dtmfFreqs();

}  // namespace tesk::audio
