/*
 * Runs a DTLS-SRTP handshake over memory BIOs. Datagrams come in through receive, and output
 * leaves through the send callback via flush. advance drives the handshake and is called from
 * start (client only), receive and the retransmit timer. When the handshake completes, exportKeys
 * checks the peer certificate and derives the SRTP keys, and finish reports the outcome once
 * through the done callback. After that, receive still answers the peer's repeated flights, and
 * close sends a close_notify.
 */
#include "media/webrtc/dtls_endpoint.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/log.hpp"

namespace tesk::media::webrtc {
namespace {

constexpr std::size_t kMtu = 1200;  // what WebRTC stacks assume a path carries
// A DTLS record header is 13 bytes, with the record's length in bytes 11 and 12.
constexpr std::size_t kRecordHeader = 13;
constexpr unsigned kFirstRetransmitUs = 250'000;
constexpr unsigned kLongestRetransmitUs = 8'000'000;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// An AES-128-CM master key is 16 bytes and its salt 14 bytes.
constexpr std::size_t kKeySize = 16, kSaltSize = 14;

int endpointIndex() {
  // Allocated once per process; it lets the static verify callback find its endpoint from the SSL.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's first timeout is a whole second, too slow for a call that waits on it.
unsigned retransmitTimer(SSL*, unsigned previousUs) {
  if (previousUs == 0) return kFirstRetransmitUs;
  // Doubles from 250 ms (500 ms, 1 s, 2 s, 4 s) up to 8 s, then stays there; the doubled value
  // never exceeds 16 million, so it cannot overflow.
  return std::min(previousUs * 2, kLongestRetransmitUs);
}

std::string openSslError(std::string_view lead) {
  std::string text(lead);
  // Only the first queued error goes into the text; the rest are cleared so they don't show up in
  // a later report.
  unsigned long code = ERR_get_error();
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(MainLoop& loop, std::shared_ptr<const Certificate> local,
                                                           DtlsRole role, std::vector<Fingerprint> peer, SendFn send,
                                                           DoneFn done) {
  if (peer.empty()) return fail("no fingerprint for the peer's certificate");
  std::unique_ptr<DtlsEndpoint> e(new DtlsEndpoint(loop, role, std::move(peer), std::move(send), std::move(done)));
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail(openSslError("DTLS context"));
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) && SSL_CTX_use_certificate(ctx, local->x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, local->key()) == 1 &&
            SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") == 0;  // 0 is success here
  if (ok) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
    e->ssl_ = SSL_new(ctx);
  }
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  if (!ok || !e->ssl_) return fail(openSslError("DTLS setup"));
  e->in_ = BIO_new(BIO_s_mem());
  e->out_ = BIO_new(BIO_s_mem());
  // The BIOs are not yet bound to the SSL, so they are freed here; the SSL itself is freed by the
  // destructor.
  if (!e->in_ || !e->out_) {
    BIO_free(e->in_);
    BIO_free(e->out_);
    e->in_ = e->out_ = nullptr;
    return fail("DTLS buffers");
  }
  BIO_set_mem_eof_return(e->in_, -1);  // empty means "wait for more", not end of stream
  // The SSL now owns both BIOs, and SSL_free releases them.
  SSL_set_bio(e->ssl_, e->in_, e->out_);
  SSL_set_ex_data(e->ssl_, endpointIndex(), e.get());
  // There is no socket to query, so record sizes follow kMtu.
  SSL_set_options(e->ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(e->ssl_, kMtu);
  DTLS_set_timer_cb(e->ssl_, retransmitTimer);
  // The client sends its hello on start; the server waits for the peer's hello in receive.
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(e->ssl_);
  } else {
    SSL_set_accept_state(e->ssl_);
  }
  return e;
}

DtlsEndpoint::DtlsEndpoint(MainLoop& loop, DtlsRole role, std::vector<Fingerprint> peer, SendFn send, DoneFn done)
    : loop_(loop), role_(role), peer_(std::move(peer)), send_(std::move(send)), done_(std::move(done)) {}

DtlsEndpoint::~DtlsEndpoint() {
  timer_.cancel();
  SSL_free(ssl_);
}

bool DtlsEndpoint::matches(X509* cert, const std::vector<Fingerprint>& fingerprints) {
  if (!cert) return false;
  // Each fingerprint is tried with its own hash, and any single match is enough.
  for (const auto& want : fingerprints) {
    auto got = fingerprintOf(cert, want.algorithm);
    if (got && *got == want) return true;
  }
  return false;
}

int DtlsEndpoint::verify(int, X509_STORE_CTX* store) {
  // The peer's certificate is self-signed: the fingerprint from its description is the whole trust.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsEndpoint*>(SSL_get_ex_data(ssl, endpointIndex()));
  if (matches(X509_STORE_CTX_get_current_cert(store), self->peer_)) return 1;
  // The flag lets advance report kFingerprintMismatch rather than a generic handshake failure.
  self->mismatch_ = true;
  return 0;
}

void DtlsEndpoint::start() {
  // Repeated calls and calls after close do nothing.
  if (started_ || closed_) return;
  started_ = true;
  if (role_ == DtlsRole::Client) advance();
}

void DtlsEndpoint::receive(std::span<const std::uint8_t> datagram) {
  if (closed_ || datagram.empty()) return;
  if (role_ == DtlsRole::Client && !started_) return;  // nothing can be for a hello not yet sent
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  advance();
}

void DtlsEndpoint::advance() {
  if (!finished_) {
    int r = SSL_do_handshake(ssl_);
    // On completion the last flight is sent and the timer stopped before the keys are exported and
    // reported.
    if (r == 1) {
      flush();
      timer_.cancel();
      finish(exportKeys());
      return;
    }
    int err = SSL_get_error(ssl_, r);
    flush();
    // While waiting, the retransmit timer is re-armed from OpenSSL's timeout after each step.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      armTimer();
      return;
    }
    timer_.cancel();
    finish(mismatch_ ? fail(kFingerprintMismatch) : fail(openSslError("DTLS handshake failed")));
    return;
  }
  // After the handshake: a repeated last flight of the peer's is answered here; no data is expected.
  std::uint8_t sink[2048];
  // SSL_read also handles a retransmitted handshake flight from the peer; any application data it
  // yields is discarded.
  while (SSL_read(ssl_, sink, sizeof sink) > 0) {
  }
  ERR_clear_error();
  flush();
}

void DtlsEndpoint::flush() {
  int pending = BIO_pending(out_);
  if (pending <= 0) return;
  pending_.resize(static_cast<std::size_t>(pending));
  int got = BIO_read(out_, pending_.data(), pending);
  if (got <= 0) return;
  pending_.resize(static_cast<std::size_t>(got));
  // Whole records, as many as fit in one datagram.
  std::span<const std::uint8_t> rest = pending_;
  std::size_t start = 0, at = 0;
  while (at + kRecordHeader <= rest.size()) {
    // Records go out whole: with records of 600, 500 and 300 bytes, the first two (1100 bytes)
    // share a datagram and the third goes alone. A single record longer than kMtu is still sent on
    // its own.
    std::size_t len = kRecordHeader + (static_cast<std::size_t>(rest[at + 11]) << 8 | rest[at + 12]);
    if (at + len > rest.size()) break;
    if (at > start && at + len - start > kMtu) {
      send_(rest.subspan(start, at - start));
      start = at;
    }
    at += len;
  }
  if (at > start) send_(rest.subspan(start, at - start));
}

void DtlsEndpoint::armTimer() {
  timeval tv{};
  // No timeout is pending, so no timer is needed.
  if (!DTLSv1_get_timeout(ssl_, &tv)) {
    timer_.cancel();
    return;
  }
  // Rounds microseconds up to whole milliseconds: 250000 µs becomes 250 ms, and 1 µs becomes 1 ms.
  auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  timer_ = loop_.after(delay, [this] {
    // The handle is cleared first because this timer has already fired.
    timer_ = {};
    if (finished_ || closed_) return;
    // A negative result means OpenSSL gave up retransmitting; otherwise advance sends what the
    // timeout produced.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      flush();
      finish(fail(openSslError("DTLS handshake timed out")));
      return;
    }
    advance();
  });
}

Result<SrtpKeys> DtlsEndpoint::exportKeys() {
  // The peer certificate is checked again here, not only in the verify callback.
  if (!matches(SSL_get0_peer_certificate(ssl_), peer_)) return fail(kFingerprintMismatch);
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) return fail("DTLS: the peer agreed to no SRTP profile");
  std::array<std::uint8_t, 2 * (kKeySize + kSaltSize)> material{};
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kExporterLabel, sizeof kExporterLabel - 1,
                                 nullptr, 0, 0) != 1) {
    return fail(openSslError("DTLS: SRTP keys could not be exported"));
  }
  // client key, server key, client salt, server salt (RFC 5764 section 4.2)
  auto keyOf = [&](bool client) {
    std::array<std::uint8_t, KeyMaterial::kSize> k{};
    // The material is laid out as client key, server key, client salt, server salt. The client's
    // master key is bytes 0–15 followed by bytes 32–45, and the server's is bytes 16–31 followed
    // by bytes 46–59.
    std::copy_n(material.begin() + (client ? 0 : kKeySize), kKeySize, k.begin());
    std::copy_n(material.begin() + 2 * kKeySize + (client ? 0 : kSaltSize), kSaltSize, k.begin() + kKeySize);
    auto m = KeyMaterial::fromBytes(k);
    OPENSSL_cleanse(k.data(), k.size());
    return *m;  // the size is right by construction
  };
  bool isClient = role_ == DtlsRole::Client;
  // This side's own key comes first and the peer's second, whichever role this side has.
  SrtpKeys keys{keyOf(isClient), keyOf(!isClient)};
  OPENSSL_cleanse(material.data(), material.size());
  return keys;
}

void DtlsEndpoint::finish(Result<SrtpKeys> outcome) {
  // Only the first outcome is reported, so the done callback runs at most once.
  if (finished_) return;
  finished_ = true;
  if (!outcome) log::warn("webrtc: DTLS failed", "err", outcome.error());
  if (done_) done_(std::move(outcome));
}

void DtlsEndpoint::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  // A close_notify goes out only after a completed handshake; otherwise close only stops the
  // timer.
  if (finished_ && SSL_is_init_finished(ssl_)) {
    SSL_shutdown(ssl_);
    flush();
  }
}

}  // namespace tesk::media::webrtc
