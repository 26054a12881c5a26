#include "audio/player.hpp"

#include <algorithm>
#include <cstring>

#include "audio/tones.hpp"

namespace tesk::audio {

namespace {
constexpr std::size_t kScratchFrames = 4096;
}

Player::Player(std::unique_ptr<Generator> gen, float volume) : gen_(std::move(gen)), vol_(volume) {
  scratch_.reserve(kScratchFrames);
}

Player::~Player() { Stop(); }

Result<std::shared_ptr<Player>> Player::Start(Backend& backend, const std::optional<DeviceIdentifier>& device,
                                              std::unique_ptr<Generator> gen, float volume) {
  auto player = std::make_shared<Player>(std::move(gen), volume);
  DeviceConfig cfg;
  cfg.kind = DeviceKind::Playback;
  cfg.format = SampleFormat::F32;
  cfg.channels = 1;
  cfg.sampleRate = kToneRate;
  cfg.periodMs = 20;
  cfg.id = device;
  // The device is released in Stop, which the destructor runs, so the raw pointer never dangles.
  cfg.callback = [p = player.get()](std::span<std::byte> out, std::span<const std::byte>, std::uint32_t frames) {
    p->onData(out, frames);
  };
  auto dev = backend.open(cfg);
  if (!dev) return dev.error();
  if (auto err = (*dev)->start()) return err;  // the device is released on the way out
  std::lock_guard lk(player->devMu_);
  player->dev_ = std::move(*dev);
  return player;
}

void Player::Stop() { Halt().reset(); }

std::unique_ptr<BackendDevice> Player::Halt() {
  std::unique_ptr<BackendDevice> dev;
  {
    std::lock_guard lk(devMu_);
    dev = std::move(dev_);
  }
  // Once stopped, the device never calls back into this player again: it may outlive it.
  if (dev) dev->stop();
  return dev;
}

void Player::onData(std::span<std::byte> output, std::uint32_t frames) {
  if (frames == 0 || output.size() < std::size_t{frames} * sizeof(float)) return;
  if (scratch_.size() != frames) scratch_.resize(frames);  // allocates only past the largest request so far
  float vol;
  {
    std::lock_guard lk(mu_);
    if (done_) {
      std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    } else if (gen_->Fill(scratch_)) {
      done_ = true;
    }
    vol = vol_;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    float v = scratch_[i] * vol;
    std::memcpy(output.data() + i * sizeof(float), &v, sizeof v);
  }
}

}  // namespace tesk::audio
