#pragma once
// Our playback judged by the far end's tone: for each buffer the null backend's playback device plays, its
// loudest sample and the share of its (first channel's) energy at the tone. A loud buffer of anything else,
// noise or a stranger's audio, is no proof that the far end was heard.
#include <cstdlib>
#include <functional>
#include <vector>

#include "call_rig.hpp"
#include "tone.hpp"

namespace tesk::phone::testing {

inline void watchPlayedTone(CallRig& rig, double hz, std::function<void(int peak, double share)> seen) {
  rig.backend->setPlaybackTap([hz, seen = std::move(seen)](const audio::NullDeviceInfo& info,
                                                           std::span<const std::byte> buf) {
    if (info.format != audio::SampleFormat::S16 || info.channels < 1) return;
    const auto* x = reinterpret_cast<const std::int16_t*>(buf.data());
    const std::size_t n = buf.size() / 2, step = static_cast<std::size_t>(info.channels);
    std::vector<std::int16_t> first;
    int loudest = 0;
    for (std::size_t i = 0; i + step <= n; i += step) {
      first.push_back(x[i]);
      for (std::size_t c = 0; c < step; ++c) loudest = std::max(loudest, std::abs(int{x[i + c]}));
    }
    seen(loudest, tesk::sip::testing::toneShare(first, hz, info.sampleRate));
  });
}

}  // namespace tesk::phone::testing
