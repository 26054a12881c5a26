/*
 * Simulated audio devices and the backend that registers them. Each started NullDevice runs its
 * own thread, which waits on the backend's clock for every period deadline, fills a zeroed buffer
 * through the device callback and the backend's tap or feed, then records the next deadline with
 * the backend. The backend keeps all shared state under `mu_`: devices not yet released (`open_`,
 * with their lost flags), started devices and their next deadlines (`running_`, which `settle`
 * waits on), and the plugged, unplugged and still-listed names. Hooks and taps are copied out
 * under the lock and called after it is dropped.
 */
#include "audio/null_backend.hpp"

#include <algorithm>
#include <thread>

#include "audio/device_id.hpp"
#include "base/context.hpp"

namespace tesk::audio {

class NullDevice final : public BackendDevice {
 public:
  NullDevice(std::shared_ptr<NullBackend> owner, NullDeviceInfo info, DataCallback callback)
      : owner_(std::move(owner)),
        info_(info),
        callback_(std::move(callback)),
        buffer_(info.periodFrames * static_cast<std::size_t>(info.channels) * bytesPerSample(info.format)) {}

  // Stopping first ends the worker thread, so nothing touches the buffer or the backend while
  // `forget` runs the release hook.
  ~NullDevice() override {
    stop();
    owner_->forget(info_);
  }

  Error start() override {
    // A second start on a running device does nothing.
    if (worker_.joinable()) return {};
    stop_ = Context::background().withCancel();
    auto t0 = owner_->clock_.now();
    // The first deadline is registered before the thread exists, so a `settle` called right after
    // `start` already waits for the first callback.
    owner_->setNextDue(info_, dueAt(t0, 1));
    worker_ = std::thread([this, t0, ctx = stop_] { run(ctx, t0); });
    return {};
  }

  void stop() override {
    if (!worker_.joinable()) return;
    // Cancelling wakes the worker's `waitUntil`; removing the entry only after the join lets
    // `settle` stop waiting for this device.
    stop_.cancel();
    worker_.join();
    owner_->setNextDue(info_, std::nullopt);
  }

 private:
  // The start of the k-th period: k periods of frames at the device's rate, rounded down to the clock's
  // tick only once, so a period that is no whole number of ticks does not drift either.
  Clock::time_point dueAt(Clock::time_point t0, std::int64_t k) const {
    using ticks = Clock::duration;
    // For 960 frames at 48000 Hz with nanosecond ticks, k = 1: 960 / 48000 = 0 whole seconds, plus
    // 960 × 10⁹ / 48000 = 20 000 000 ticks, which is 20 ms.
    auto frames = k * std::int64_t{info_.periodFrames};
    auto perSecond = std::chrono::duration_cast<ticks>(std::chrono::seconds(1)).count();
    return t0 + ticks(frames / info_.sampleRate * perSecond + frames % info_.sampleRate * perSecond / info_.sampleRate);
  }

  void run(const Context& ctx, Clock::time_point t0) {
    // Deadlines are multiples of the period from the start, so late wake-ups never add up to drift.
    for (std::int64_t k = 1;; ++k) {
      // False only once `stop` cancels the context; the thread then returns.
      if (!owner_->clock_.waitUntil(ctx, dueAt(t0, k))) return;
      std::span<std::byte> data(buffer_);
      // Zeroing every period means a capture device with no feed, or a lost one, hands over
      // silence.
      std::fill(data.begin(), data.end(), std::byte{0});
      // Playback: the callback writes first and the tap sees the result; capture: the feed writes
      // first and the callback reads it.
      if (info_.kind == DeviceKind::Playback) {
        callback_(data, {}, info_.periodFrames);
        owner_->deliver(info_, data, {});
      } else {
        owner_->deliver(info_, {}, data);
        callback_({}, data, info_.periodFrames);
      }
      // Set after delivering, so `settle` returns only once this period's tap or feed has run.
      owner_->setNextDue(info_, dueAt(t0, k + 1));
    }
  }

  std::shared_ptr<NullBackend> owner_;
  NullDeviceInfo info_;
  DataCallback callback_;
  std::vector<std::byte> buffer_;
  Context stop_ = Context::background();
  std::thread worker_;
};

std::shared_ptr<NullBackend> NullBackend::Make(Clock& clock) { return std::make_shared<NullBackend>(clock); }

Result<std::vector<DeviceInfo>> NullBackend::enumerate(DeviceKind kind) {
  DeviceInfo info;
  info.name = kind == DeviceKind::Playback ? kNullPlaybackName : kNullCaptureName;
  info.isDefault = true;
  std::vector<DeviceInfo> out{info};
  std::lock_guard lk(mu_);
  for (const auto& [k, id] : plugged_) {
    if (k == kind) out.push_back(DeviceInfo{id, nameFromIdentifier(id), false});
  }
  for (auto it = stillListed_.begin(); it != stillListed_.end();) {
    if (it->first.first != kind) {
      ++it;
      continue;
    }
    out.push_back(DeviceInfo{it->first.second, nameFromIdentifier(it->first.second), false});
    // Each listing of the kind uses up one count; with `listedFor` = 2 the name appears in two
    // more listings and is then erased.
    it = --it->second > 0 ? std::next(it) : stillListed_.erase(it);
  }
  return out;
}

void NullBackend::plug(DeviceKind kind, const std::string& name) {
  std::pair entry{kind, identifierFromName(name)};
  // Copied under the lock and called after it, so the hook may call back into the backend without
  // blocking on `mu_`.
  std::shared_ptr<const std::function<void()>> arrival;
  {
    std::lock_guard lk(mu_);
    std::erase(unplugged_, entry);
    stillListed_.erase(entry);
    // Plugging an already plugged name adds no second entry.
    if (std::find(plugged_.begin(), plugged_.end(), entry) == plugged_.end()) plugged_.push_back(entry);
    arrival = arrival_;
  }
  if (arrival) (*arrival)();
}

void NullBackend::onDeviceArrival(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  arrival_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void NullBackend::unplug(DeviceKind kind, const std::string& name, int listedFor) {
  std::pair entry{kind, identifierFromName(name)};
  std::lock_guard lk(mu_);  // held while the devices hear of it: none is released meanwhile
  std::erase(plugged_, entry);
  // With `listedFor` 0 the name leaves the list at once.
  if (listedFor > 0) stillListed_[entry] = listedFor;
  if (std::find(unplugged_.begin(), unplugged_.end(), entry) == unplugged_.end()) unplugged_.push_back(entry);
  // `onLost` runs with `mu_` held, so it must not call back into this backend.
  for (auto& [serial, open] : open_) {
    if (open.lost || !unplugged(open.info)) continue;
    open.lost = true;
    if (open.onLost) open.onLost();
  }
}

bool NullBackend::unplugged(const NullDeviceInfo& info) const {
  // A device opened without an identifier (the default) is never unplugged.
  return info.id && std::find(unplugged_.begin(), unplugged_.end(), std::pair{info.kind, *info.id}) != unplugged_.end();
}

void NullBackend::forget(const NullDeviceInfo& info) {
  std::shared_ptr<const std::function<void(const NullDeviceInfo&)>> hook;
  {
    std::lock_guard lk(mu_);
    hook = releaseHook_;
  }
  // The device stays in `open_` while the hook holds the release, and is dropped only afterwards.
  if (hook) (*hook)(info);
  std::lock_guard lk(mu_);
  open_.erase(info.serial);
}

void NullBackend::setReleaseHook(std::function<void(const NullDeviceInfo&)> hook) {
  std::lock_guard lk(mu_);
  releaseHook_ = hook ? std::make_shared<const std::function<void(const NullDeviceInfo&)>>(std::move(hook)) : nullptr;
}

Result<std::unique_ptr<BackendDevice>> NullBackend::open(const DeviceConfig& config) {
  if (config.sampleRate <= 0 || config.channels <= 0 || config.periodMs <= 0) {
    return fail("formato de dispositivo inválido");
  }
  NullDeviceInfo info;
  info.kind = config.kind;
  info.id = config.id;
  info.format = config.format;
  info.channels = config.channels;
  info.sampleRate = config.sampleRate;
  // For example 48000 Hz × 20 ms / 1000 = 960 frames.
  info.periodFrames = static_cast<std::uint32_t>(config.sampleRate * config.periodMs / 1000);
  {
    std::lock_guard lk(mu_);
    if (unplugged(info)) return fail("dispositivo não encontrado");
    if (captureBlock_ && info.kind == DeviceKind::Capture) {
      info.periodFrames = static_cast<std::uint32_t>(config.sampleRate * captureBlock_->count() / 1000);
    }
    if (playbackBlock_ && info.kind == DeviceKind::Playback) {
      // The block here is in microseconds: 48000 Hz × 10 000 µs / 1 000 000 = 480 frames.
      info.periodFrames = static_cast<std::uint32_t>(config.sampleRate * playbackBlock_->count() / 1000000);
    }
    info.serial = ++opened_;
    open_.emplace(info.serial, Open{info, config.onLost});
  }
  // `shared_from_this` needs the backend to be owned by a `shared_ptr`, as `Make` does.
  return std::unique_ptr<BackendDevice>(std::make_unique<NullDevice>(shared_from_this(), info, config.callback));
}

void NullBackend::setPlaybackTap(PlaybackTap tap) {
  std::lock_guard lk(mu_);
  tap_ = tap ? std::make_shared<const PlaybackTap>(std::move(tap)) : nullptr;
}

void NullBackend::setCaptureFeed(CaptureFeed feed) {
  std::lock_guard lk(mu_);
  feed_ = feed ? std::make_shared<const CaptureFeed>(std::move(feed)) : nullptr;
}

void NullBackend::setCaptureBlock(std::optional<std::chrono::milliseconds> block) {
  std::lock_guard lk(mu_);
  captureBlock_ = block;
}

void NullBackend::setPlaybackBlock(std::optional<std::chrono::microseconds> block) {
  std::lock_guard lk(mu_);
  playbackBlock_ = block;
}

void NullBackend::deliver(const NullDeviceInfo& info, std::span<std::byte> out, std::span<std::byte> in) {
  std::shared_ptr<const PlaybackTap> tap;
  std::shared_ptr<const CaptureFeed> feed;
  {
    std::lock_guard lk(mu_);
    // A lost device skips the tap and feed: playback is discarded and capture keeps its zeroed
    // buffer.
    if (auto it = open_.find(info.serial); it != open_.end() && it->second.lost) return;  // into nothing, silence
    tap = tap_;
    feed = feed_;
  }
  if (info.kind == DeviceKind::Playback && tap) (*tap)(info, out);
  if (info.kind == DeviceKind::Capture && feed) (*feed)(info, in);
}

void NullBackend::setNextDue(const NullDeviceInfo& info, std::optional<time_point> due) {
  {
    std::lock_guard lk(mu_);
    if (due) {
      running_.insert_or_assign(info.serial, Running{info, *due});
    } else {
      running_.erase(info.serial);
    }
  }
  cv_.notify_all();
}

void NullBackend::settle() {
  std::unique_lock lk(mu_);
  // Re-checked on each notification; with no running devices it returns at once.
  cv_.wait(lk, [&] {
    auto now = clock_.now();
    return std::all_of(running_.begin(), running_.end(), [&](const auto& r) { return r.second.due > now; });
  });
}

std::vector<NullDeviceInfo> NullBackend::running() const {
  std::lock_guard lk(mu_);
  std::vector<NullDeviceInfo> out;
  // `running_` is keyed by serial, so the result comes out in opening order.
  for (const auto& [serial, r] : running_) out.push_back(r.info);
  return out;
}

}  // namespace tesk::audio
