#include "audio/jitter_drain.hpp"

#include <algorithm>
#include <utility>

namespace tesk::audio {

JitterDrain::JitterDrain(std::size_t target, std::size_t frame, int rate)
    : target_(target),
      frame_(frame),
      window_(frame * kWindowFrames),
      horizon_(static_cast<std::size_t>(rate) * kBurstHorizonMs / 1000) {}

std::size_t JitterDrain::longestGap() const { return std::max(gapNow_, gapBefore_); }

void JitterDrain::noteArrival() {
  if (!gapRanDry_) gapNow_ = std::max(gapNow_, sinceArrival_);
  sinceArrival_ = 0;
  gapRanDry_ = false;
}

void JitterDrain::forget() {
  played_ = 0;
  low_ = SIZE_MAX;
  windowCount_ = 0;
}

bool JitterDrain::period(std::size_t level, std::size_t n, Period what) {
  const bool arrival = std::exchange(arrived_, false);
  if (arrival) noteArrival();
  sinceArrival_ += n;
  gapAge_ += n;
  if (gapAge_ >= horizon_) {
    gapBefore_ = std::exchange(gapNow_, 0);
    gapAge_ = 0;
  }
  if (what != Period::Played) {
    if (what == Period::RanDry) {
      gapRanDry_ = true;
      forget();
    }
    return false;
  }
  low_ = std::min(low_, level);
  played_ += n;
  // A window ends only where packets came: the period before, inside it, found the lowest level of the gap
  // they ended.
  return arrival && played_ >= window_ && closeWindow();
}

bool JitterDrain::closeWindow() {
  newest_ = (newest_ + 1) % windows_.size();
  windows_[newest_] = {low_ + tookOut_, played_};
  windowCount_ = std::min(windowCount_ + 1, windows_.size());
  played_ = 0;
  low_ = SIZE_MAX;

  const std::size_t horizon = longestGap() > window_ ? horizon_ : window_;
  std::uint64_t lowest = UINT64_MAX;
  std::size_t covered = 0;
  for (std::size_t i = 0; i < windowCount_ && covered < horizon; ++i) {
    const auto& w = windows_[(newest_ + windows_.size() - i) % windows_.size()];
    lowest = std::min(lowest, w.low);
    covered += w.length;
  }
  // Each window's lowest, less what was taken out since, is what it would find now.
  return covered >= horizon && lowest > tookOut_ + target_ + frame_;
}

}  // namespace tesk::audio
