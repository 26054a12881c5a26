/*
 * Wraps one libsrtp2 session per direction. create builds a policy from the suite and key, hands
 * libsrtp a local copy of the key that is wiped straight after srtp_create, and the context then
 * owns the srtp_t until its destructor frees it. The protect calls grow the vector before libsrtp
 * writes its trailer and then cut it to the length libsrtp reports. The unprotect calls shrink it
 * only on success. Every create goes through initSrtp first, so the library is set up once before
 * any session exists.
 */
#include "media/srtp.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <array>
#include <mutex>
#include <string>

namespace tesk::media {
namespace {

Error check(srtp_err_status_t s, const char* what) {
  if (s == srtp_err_status_ok) return {};
  return fail(std::string("srtp: ") + what + " failed (" + std::to_string(s) + ")");
}

srtp_t handle(void* p) { return static_cast<srtp_t>(p); }

}  // namespace

Error initSrtp() {
  static std::once_flag once;
  // Static, so every later call reports the first srtp_init's outcome; a failed init is never
  // tried again.
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  return check(status, "library init");
}

Result<std::unique_ptr<SrtpContext>> SrtpContext::create(Role role, CryptoSuite suite, const KeyMaterial& key) {
  if (auto e = initSrtp()) return e;
  srtp_policy_t policy{};
  if (suite == CryptoSuite::AesCm128HmacSha1_32) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  }
  // SRTCP keeps the 80-bit tag with either suite (RFC 4568).
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // An any-SSRC policy covers every stream in this direction, so no SSRC has to be known before
  // the first packet.
  policy.ssrc.type = role == Role::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::array<unsigned char, KeyMaterial::kSize> raw{};
  std::copy(key.bytes().begin(), key.bytes().end(), raw.begin());
  policy.key = raw.data();
  // Inbound packets are checked against a replay window of 128 sequence numbers.
  policy.window_size = 128;
  srtp_t session = nullptr;
  auto status = srtp_create(&session, &policy);
  // The copy is wiped before the status is looked at, so the key bytes are gone on the failure
  // path too.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (auto e = check(status, "create")) return e;
  return std::unique_ptr<SrtpContext>(new SrtpContext(session, suite, key));
}

SrtpContext::SrtpContext(void* session, CryptoSuite suite, const KeyMaterial& key)
    : session_(session), suite_(suite), key_(key) {}

SrtpContext::~SrtpContext() { srtp_dealloc(handle(session_)); }

Error SrtpContext::protectRtp(std::vector<std::uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  // `len` stays the plain length while the vector gets room past it; libsrtp writes the tag there
  // and updates `len`.
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  auto status = srtp_protect(handle(session_), packet.data(), &len);
  // On failure the added room is taken off again, leaving the packet at its original size.
  packet.resize(status == srtp_err_status_ok ? static_cast<std::size_t>(len) : packet.size() - SRTP_MAX_TRAILER_LEN);
  return check(status, "protect");
}

Error SrtpContext::protectRtcp(std::vector<std::uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  // Four bytes more than for RTP, for the SRTCP index that follows the packet.
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  auto status = srtp_protect_rtcp(handle(session_), packet.data(), &len);
  packet.resize(status == srtp_err_status_ok ? static_cast<std::size_t>(len)
                                             : packet.size() - SRTP_MAX_TRAILER_LEN - 4);
  return check(status, "protect rtcp");
}

Error SrtpContext::unprotectRtp(std::vector<std::uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  auto status = srtp_unprotect(handle(session_), packet.data(), &len);
  // On failure the size is left as received.
  if (status == srtp_err_status_ok) packet.resize(static_cast<std::size_t>(len));
  return check(status, "unprotect");
}

Error SrtpContext::unprotectRtcp(std::vector<std::uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  auto status = srtp_unprotect_rtcp(handle(session_), packet.data(), &len);
  if (status == srtp_err_status_ok) packet.resize(static_cast<std::size_t>(len));
  return check(status, "unprotect rtcp");
}

}  // namespace tesk::media
