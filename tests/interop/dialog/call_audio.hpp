#pragma once
// Our side's audio on a call of the interop checks: a 1000 Hz tone out every 20 ms, and what comes in
// decoded, each through the PCM coders (which follow the call's codec).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media/pcm.hpp"
#include "sip/dialog_media.hpp"
#include "tone.hpp"

namespace tesk::sip::testing {

class CallAudio {
 public:
  explicit CallAudio(std::shared_ptr<DialogMedia> m) : media_(std::move(m)) {
    sender_ = std::thread([this] { send(); });
  }
  ~CallAudio() {
    stop_ = true;
    sender_.join();
  }

  // Decoded samples received for about the given time.
  std::vector<std::int16_t> listen(std::chrono::milliseconds d) {
    using namespace std::chrono_literals;
    std::vector<std::int16_t> out;
    auto reader = media_->audioReader();
    if (!reader) return out;
    auto decoder = media::PcmDecoder::create(*reader);
    if (!decoder) return out;
    std::vector<std::uint8_t> buf(16384);
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      auto n = (*decoder)->read(Context::background().withTimeout(200ms), buf);
      if (!n) continue;
      for (std::size_t i = 0; i + 1 < *n; i += 2) out.push_back(static_cast<std::int16_t>(buf[i] | (buf[i + 1] << 8)));
    }
    return out;
  }

 private:
  void send() {
    using namespace std::chrono_literals;
    auto writer = media_->audioWriter();
    if (!writer) return;
    auto encoder = media::PcmEncoder::create(*writer);
    if (!encoder) return;
    std::vector<std::uint8_t> frame(320);
    std::size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      auto samples = sineBlock(1000, at, 160);
      at += 160;
      for (std::size_t i = 0; i < 160; ++i) {
        frame[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xff);
        frame[2 * i + 1] = static_cast<std::uint8_t>((samples[i] >> 8) & 0xff);
      }
      (void)(*encoder)->write(frame);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<DialogMedia> media_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

}  // namespace tesk::sip::testing
