#pragma once
// One direction of SRTP and SRTCP (RFC 3711) over libsrtp2, keyed from SDES key material.
// Not thread-safe: each instance is used under its owner's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "media/sdes.hpp"

namespace tesk::media {

// Initialises libsrtp2 once per process; every user of the library in this program goes through here,
// since a second srtp_init() fails.
Error initSrtp();

class SrtpContext {
 public:
  enum class Role { Outbound, Inbound };

  static Result<std::unique_ptr<SrtpContext>> create(Role role, CryptoSuite suite, const KeyMaterial& key);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // Protect in place: `packet` grows by the authentication tag (and the SRTCP index).
  Error protectRtp(std::vector<std::uint8_t>& packet);
  Error protectRtcp(std::vector<std::uint8_t>& packet);
  // Verify and decrypt in place; on success `packet` shrinks to the plain packet.
  Error unprotectRtp(std::vector<std::uint8_t>& packet);
  Error unprotectRtcp(std::vector<std::uint8_t>& packet);

  CryptoSuite suite() const { return suite_; }
  bool usesKey(const KeyMaterial& key) const { return key_ == key; }

 private:
  SrtpContext(void* session, CryptoSuite suite, const KeyMaterial& key);
  void* session_;  // srtp_t, kept out of this header
  CryptoSuite suite_;
  KeyMaterial key_;
};

}  // namespace tesk::media
