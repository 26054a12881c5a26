#pragma once
// One side of DTLS-SRTP (RFC 5763, 5764) over OpenSSL with memory BIOs: the handshake in the role the
// SDP settled, the peer's certificate held against the fingerprints of its description, the use_srtp
// extension with SRTP_AES128_CM_SHA1_80 and the SRTP master keys exported from the session.
//
// Lives on a main loop: create it, call every method and destroy it on the loop thread. The send and
// done functions are called there too; the retransmission timer runs on that loop.
#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "media/sdes.hpp"
#include "media/webrtc/certificate.hpp"
#include "media/webrtc/main_loop.hpp"

namespace tesk::media::webrtc {

enum class DtlsRole { Client, Server };  // SDP "active" is the client

// The SRTP master key and salt of each direction, for SRTP_AES128_CM_SHA1_80.
struct SrtpKeys {
  KeyMaterial local;   // protects what this side sends
  KeyMaterial remote;  // unprotects what the peer sends
};

// The texts of the ways a handshake ends badly, for callers that tell them apart.
inline constexpr const char* kFingerprintMismatch =
    "DTLS: the peer's certificate does not match the fingerprint in its description";

class DtlsEndpoint {
 public:
  using SendFn = std::function<void(std::span<const std::uint8_t>)>;  // one datagram
  using DoneFn = std::function<void(Result<SrtpKeys>)>;               // once

  static Result<std::unique_ptr<DtlsEndpoint>> create(MainLoop& loop, std::shared_ptr<const Certificate> local,
                                                      DtlsRole role, std::vector<Fingerprint> peer, SendFn send,
                                                      DoneFn done);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  DtlsRole role() const { return role_; }
  // The client sends its hello; the server waits for one. Call once the transport carries packets.
  void start();
  // One datagram from the peer.
  void receive(std::span<const std::uint8_t> datagram);
  // Sends close_notify when the session is up; nothing more happens afterwards.
  void close();

  // Whether a certificate matches one of the fingerprints (of a hash this side knows).
  static bool matches(X509* cert, const std::vector<Fingerprint>& fingerprints);

 private:
  DtlsEndpoint(MainLoop& loop, DtlsRole role, std::vector<Fingerprint> peer, SendFn send, DoneFn done);
  void advance();  // drives the handshake after any input or timer
  void flush();    // sends what OpenSSL wrote, as datagrams
  void armTimer();
  void finish(Result<SrtpKeys> outcome);
  Result<SrtpKeys> exportKeys();
  static int verify(int preverified, X509_STORE_CTX* store);

  MainLoop& loop_;
  DtlsRole role_;
  std::vector<Fingerprint> peer_;
  SendFn send_;
  DoneFn done_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  MainLoop::Timer timer_;
  bool started_ = false, finished_ = false, closed_ = false, mismatch_ = false;
  std::vector<std::uint8_t> pending_;
};

}  // namespace tesk::media::webrtc
