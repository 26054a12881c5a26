#pragma once
// Names of call recordings.
#include <ctime>
#include <string>
#include <string_view>

namespace tesk::phone {

// "2026-03-05_14-07-09_recebida_1234.wav": the local start time, the direction ("in": "recebida",
// "out": "efetuada") and the number with the characters that file names forbid (and control
// characters) replaced by "_".
std::string recordingName(const std::tm& localStart, std::string_view direction, std::string_view number);

}  // namespace tesk::phone
