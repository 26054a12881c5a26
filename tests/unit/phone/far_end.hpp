#pragma once
// A far end made of the media layer's own RTP media on loopback, and a call of the rig connected to it
// without a SIP dialog (a hold or resume then succeeds without a request).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "call_rig.hpp"
#include "media/pcm.hpp"
#include "sip/dialog_media.hpp"

namespace tesk::phone::testing {

using namespace std::chrono_literals;

inline std::shared_ptr<sip::RtpMedia> openMedia() {
  media::MediaOptions o;
  o.localAddress = "127.0.0.1";
  auto m = sip::RtpMedia::open(o);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : nullptr;
}

inline int16_t peak(std::span<const int16_t> s) {
  int16_t p = 0;
  for (int16_t v : s) p = std::max<int16_t>(p, static_cast<int16_t>(std::abs(v)));
  return p;
}

// The far end: sends a tone of its own every 20 ms and keeps, for every packet it hears, when it came and
// its loudest sample.
struct FarEnd {
  struct Packet {
    std::chrono::steady_clock::time_point at;
    int16_t loudest;
  };

  std::shared_ptr<sip::RtpMedia> media;
  std::unique_ptr<media::PcmDecoder> in;
  std::unique_ptr<media::PcmEncoder> out;
  Context stop = Context::background().withCancel();
  std::mutex mu;
  std::vector<Packet> packets;
  std::jthread sender, receiver;

  explicit FarEnd(std::shared_ptr<sip::RtpMedia> m) : media(std::move(m)) {
    auto decoder = media::PcmDecoder::create(*media->audioReader(nullptr));
    auto encoder = media::PcmEncoder::create(*media->audioWriter(nullptr, nullptr));
    in = std::move(*decoder);
    out = std::move(*encoder);
    // Paced by its own clock, as a real sender is: a late wake-up on a busy machine sends what fell due.
    sender = std::jthread([this] {
      std::vector<uint8_t> frame(320);
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0; !stop.waitFor(20ms - (std::chrono::steady_clock::now() - start) % 20ms);) {
        for (const int due = int((std::chrono::steady_clock::now() - start) / 20ms); n < due; ++n) {
          for (int i = 0; i < 160; ++i) {
            auto v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (n * 160 + i) / 8000.0));
            frame[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff);
            frame[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
          }
          if (out->write(frame)) return;
        }
      }
    });
    receiver = std::jthread([this] {
      std::vector<uint8_t> buf(4096);
      while (!stop.done()) {
        auto n = in->read(stop, buf);
        if (!n) return;
        auto now = std::chrono::steady_clock::now();
        std::span<const int16_t> s(reinterpret_cast<const int16_t*>(buf.data()), *n / 2);
        std::lock_guard lk(mu);
        packets.push_back({now, peak(s)});
      }
    });
  }
  // Whether, within `limit` (a busy machine's worst), a packet louder than `level` comes from now on.
  bool hears(int16_t level, std::chrono::seconds limit = 10s) {
    return heardWithin(limit, [level](std::span<const Packet> since) {
      return std::any_of(since.begin(), since.end(), [level](const Packet& p) { return p.loudest > level; });
    });
  }
  // Whether, within `limit`, `run` packets in a row from now on are all quieter than `level`.
  bool hearsQuiet(int16_t level, size_t run = 20, std::chrono::seconds limit = 10s) {
    return heardWithin(limit, [level, run](std::span<const Packet> since) {
      size_t quiet = 0;
      for (const Packet& p : since) {
        quiet = p.loudest < level ? quiet + 1 : 0;
        if (quiet >= run) return true;
      }
      return false;
    });
  }
  template <typename F>
  bool heardWithin(std::chrono::seconds limit, F done) {
    size_t from = heardSoFar().size();
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu);
        if (done(std::span<const Packet>(packets).subspan(from))) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Packet> heardSoFar() {
    std::lock_guard lk(mu);
    return packets;
  }
  ~FarEnd() {
    stop.cancel();
    media->close();
  }
};

// Connects the rig's call with a far end over loopback RTP.
inline std::shared_ptr<Call> connectedCall(CallRig& rig, std::shared_ptr<sip::RtpMedia>& theirs,
                                           const std::string& number = "1002") {
  auto ours = openMedia();
  theirs = openMedia();
  if (!ours || !theirs) return nullptr;
  auto offer = ours->createOffer(media::Direction::SendRecv);
  auto answer = theirs->answerOffer(*offer);
  EXPECT_TRUE(answer) << answer.error().text();
  if (!answer || ours->acceptAnswer(*answer)) return nullptr;
  auto c = rig.call("out", "calling", number);
  EXPECT_FALSE(c->setDialogMedia(ours));
  return c;
}

}  // namespace tesk::phone::testing
