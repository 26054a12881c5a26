// The media layer's socket failures keep what happened (the kind and the system's error number), so that the
// user reads the sentence chosen from it, never the system's English text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/user_error_text.hpp"
#include "media/random.hpp"
#include "media/rtp_session.hpp"
#include "media/udp_socket.hpp"

namespace tesk::media {
namespace {

// While it lives, only the `n` lowest free descriptor numbers can be taken.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int n) {
    ::getrlimit(RLIMIT_NOFILE, &usual_);
    std::vector<int> probes;
    for (int i = 0; i <= n; ++i) probes.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int firstBeyond = probes.back();
    for (int fd : probes) ::close(fd);
    rlimit limited = usual_;
    limited.rlim_cur = static_cast<rlim_t>(firstBeyond);
    ok_ = firstBeyond >= 0 && ::setrlimit(RLIMIT_NOFILE, &limited) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &usual_); }
  bool ok() const { return ok_; }

 private:
  rlimit usual_{};
  bool ok_ = false;
};

TEST(SocketErrors, KeepTheirKindAndErrnoForTheUsersSentence) {
  randomU32();  // the random source is set up before descriptors run short
  auto taken = UdpSocket::bind(0);
  ASSERT_TRUE(taken.ok());
  const std::uint16_t takenPort = taken->localPort();
  const PortRange range{20000, 20100};
  const struct Case {
    const char* what;
    int freeDescriptors;  // -1: no limit
    std::function<Error()> run;
    int errnum;
    const char* sentence;  // what the user reads begins so
  } cases[] = {
      {"a socket with no descriptor left", 0, [] { return UdpSocket::bind(0).error(); }, EMFILE,
       "há arquivos abertos demais"},
      {"an RTP port pair with one descriptor left", 1, [&] { return RtpSession::open({}, range).error(); }, EMFILE,
       "há arquivos abertos demais"},
      {"an RTP session's wake-up with two left", 2, [&] { return RtpSession::open({}, range).error(); }, EMFILE,
       "há arquivos abertos demais"},
      {"a port in use", -1, [&] { return UdpSocket::bind(takenPort).error(); }, EADDRINUSE, "a porta "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err;
    if (c.freeDescriptors >= 0) {
      DescriptorLimit limit(c.freeDescriptors);
      ASSERT_TRUE(limit.ok());
      err = c.run();
    } else {
      err = c.run();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::System) << err.text();
    EXPECT_EQ(err.code(), c.errnum) << err.text();
    EXPECT_EQ(userErrorText(err).rfind(c.sentence, 0), 0u) << userErrorText(err);
  }
}

}  // namespace
}  // namespace tesk::media
