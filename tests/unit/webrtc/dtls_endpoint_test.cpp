/*
 * Runs two DtlsEndpoint objects against each other on one MainLoop to check that handshakes export
 * mirrored SRTP keys even when datagrams are lost, that a fingerprint differing from the one
 * expected fails both ends, and that fingerprint matching and SDP parsing behave. Pair creates and
 * starts both endpoints inside the loop, wires each one's send callback to post a copy of its
 * datagram to the peer's receive, and stores each side's outcome under a mutex that wait() watches
 * through a condition variable.
 */
#include "media/webrtc/dtls_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tesk::media::webrtc {
namespace {

using namespace std::chrono_literals;

// Unwraps a certificate result; on error it records a test failure and gives null.
std::shared_ptr<const Certificate> make(Result<std::shared_ptr<const Certificate>> c) {
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

// Two endpoints joined by an in-memory "network" on one loop; datagrams can be dropped on the way.
class Pair {
 public:
  struct Side {
    std::shared_ptr<const Certificate> cert;
    std::vector<Fingerprint> expects;  // what its peer's description claimed
  };

  // The drop counts say how many of each side's first datagrams are lost on the way.
  Pair(Side client, Side server, int dropFromClient = 0, int dropFromServer = 0)
      : dropClient_(dropFromClient), dropServer_(dropFromServer) {
    // Each send callback holds a pointer to the peer's slot and reads it only on delivery, so the
    // client can be created before the server exists.
    loop_.run([&] {
      client_ = create(DtlsRole::Client, client, &server_, &dropClient_, &clientOutcome_);
      server_ = create(DtlsRole::Server, server, &client_, &dropServer_, &serverOutcome_);
      server_->start();
      client_->start();
    });
  }
  // Both are reset on the loop; deliveries still queued find a null slot and are dropped.
  ~Pair() {
    loop_.run([&] {
      client_.reset();
      server_.reset();
    });
  }

  // Waits until both sides ended their handshakes.
  bool wait() {
    std::unique_lock lk(mu_);
    // Gives false if either side has not reported within ten seconds.
    return cv_.wait_for(lk, 10s, [&] { return clientOutcome_ && serverOutcome_; });
  }
  // Dereferences the outcome, so wait() must have returned true first.
  const Result<SrtpKeys>& client() const { return *clientOutcome_; }
  const Result<SrtpKeys>& server() const { return *serverOutcome_; }

 private:
  std::unique_ptr<DtlsEndpoint> create(DtlsRole role, const Side& side, std::unique_ptr<DtlsEndpoint>* peer,
                                       std::atomic<int>* drop, std::optional<Result<SrtpKeys>>* outcome) {
    auto send = [this, peer, drop](std::span<const std::uint8_t> d) {
      // fetch_sub returns the value before the decrement: with a count of 2, the first two
      // datagrams see 2 and 1 and are dropped, the third sees 0 and is sent, and later ones go
      // below zero and are sent too.
      if (drop->fetch_sub(1) > 0) return;
      // The span is only valid during the call, but delivery happens later from the loop, so the
      // bytes are copied.
      std::vector<std::uint8_t> copy(d.begin(), d.end());
      loop_.post([peer, copy] {
        if (*peer) (*peer)->receive(copy);
      });
    };
    // Stores the result under mu_ and wakes wait().
    auto done = [this, outcome](Result<SrtpKeys> r) {
      std::lock_guard lk(mu_);
      outcome->emplace(std::move(r));
      cv_.notify_all();
    };
    auto e = DtlsEndpoint::create(loop_, side.cert, role, side.expects, send, done);
    EXPECT_TRUE(e) << e.error().text();
    return e ? std::move(*e) : nullptr;
  }

  MainLoop loop_;
  std::atomic<int> dropClient_, dropServer_;
  std::unique_ptr<DtlsEndpoint> client_, server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<SrtpKeys>> clientOutcome_, serverOutcome_;
};

TEST(DtlsEndpoint, HandshakeExportsMirroredSrtpKeys) {
  struct Case {
    const char* name;
    int dropFromClient, dropFromServer;  // lost datagrams that the retransmission timer must recover
  };
  for (const auto& c : {Case{"clean", 0, 0}, Case{"lost hello", 1, 0}, Case{"lost server flight", 0, 2}}) {
    SCOPED_TRACE(c.name);
    auto a = make(Certificate::local());
    // One certificate from local() and one freshly generated, so both kinds take part in the
    // handshake.
    auto b = make(Certificate::generate());
    Pair p({a, {b->fingerprint()}}, {b, {a->fingerprint()}}, c.dropFromClient, c.dropFromServer);
    ASSERT_TRUE(p.wait());
    ASSERT_TRUE(p.client()) << p.client().error().text();
    ASSERT_TRUE(p.server()) << p.server().error().text();
    // Each side's local keys must equal its peer's remote keys, and a side's two directions must
    // use different keys.
    EXPECT_EQ(p.client()->local, p.server()->remote);
    EXPECT_EQ(p.client()->remote, p.server()->local);
    EXPECT_FALSE(p.client()->local == p.client()->remote);
  }
}

TEST(DtlsEndpoint, CertificateThatDoesNotMatchTheDescriptionFails) {
  auto a = make(Certificate::local());
  auto b = make(Certificate::generate());
  auto stranger = make(Certificate::generate());
  Fingerprint tampered = a->fingerprint();
  // Swaps the first character for another letter, A becoming B and anything else A, so the value
  // differs from the real fingerprint.
  tampered.value[0] = tampered.value[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::vector<Fingerprint> clientExpects, serverExpects;
    bool clientMismatch, serverMismatch;  // which side finds the fault itself
  };
  const Case cases[] = {
      {"server sees a tampered fingerprint", {b->fingerprint()}, {tampered}, false, true},
      {"client sees another certificate", {stranger->fingerprint()}, {a->fingerprint()}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p({a, c.clientExpects}, {b, c.serverExpects});
    ASSERT_TRUE(p.wait());
    // Both ends fail: the side that checks aborts, and its alert ends the other's handshake.
    ASSERT_FALSE(p.client());
    ASSERT_FALSE(p.server());
    // Only the side that checked the certificate reports kFingerprintMismatch; the other ends with
    // a different error from the alert.
    EXPECT_EQ(p.client().error().text() == kFingerprintMismatch, c.clientMismatch) << p.client().error().text();
    EXPECT_EQ(p.server().error().text() == kFingerprintMismatch, c.serverMismatch) << p.server().error().text();
  }
}

TEST(DtlsEndpoint, FingerprintsMatchOnAnyHashTheyName) {
  auto a = make(Certificate::local());
  auto sha1 = fingerprintOf(a->x509(), "sha-1");
  ASSERT_TRUE(sha1);
  // A certificate matches when any listed fingerprint matches under its own hash, here SHA-1.
  EXPECT_TRUE(DtlsEndpoint::matches(a->x509(), {*sha1}));
  // A non-matching SHA-512 entry does not stop a later matching one from counting.
  EXPECT_TRUE(DtlsEndpoint::matches(a->x509(), {Fingerprint{"sha-512", "00"}, a->fingerprint()}));
  // An empty list and a null certificate never match.
  EXPECT_FALSE(DtlsEndpoint::matches(a->x509(), {}));
  EXPECT_FALSE(DtlsEndpoint::matches(nullptr, {a->fingerprint()}));
}

TEST(Fingerprint, ParsesTheSdpForm) {
  auto a = make(Certificate::local());
  auto parsed = parseFingerprint(a->fingerprint().sdpValue());
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, a->fingerprint());

  std::string lower = a->fingerprint().value;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Hash names and hex digits are accepted in either case.
  auto mixed = parseFingerprint("SHA-256 " + lower);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, a->fingerprint());

  struct Bad {
    const char* text;
    const char* why;
  };
  for (const auto& b : {Bad{"sha-256", "no value"}, Bad{"md5 AB:CD", "unknown hash"},
                        Bad{"sha-256 AB:CD", "too short for its hash"}, Bad{"sha-1 AB:CD:EF:GH", "not hex"},
                        Bad{"sha-1 ABC:DE", "misplaced colon"}}) {
    EXPECT_FALSE(parseFingerprint(b.text)) << b.why;
  }
}

}  // namespace
}  // namespace tesk::media::webrtc
