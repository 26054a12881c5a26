#pragma once
// Names of call recordings, and what feeds a recording from the call's stream.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "audio/stream.hpp"

namespace tesk::audio {
class QueuedRecorder;
}  // namespace tesk::audio

namespace tesk::phone {

// The stream's monitor that hands every block to the recorder's queue.
audio::Monitor recordingMonitor(const std::shared_ptr<audio::QueuedRecorder>& recorder);

// "2026-03-05_14-07-09_recebida_1234.wav": the local start time, the direction ("in": "recebida",
// "out": "efetuada") and the number with the characters that file names forbid (and control
// characters) replaced by "_".
std::string recordingName(const std::tm& localStart, std::string_view direction, std::string_view number);

}  // namespace tesk::phone
