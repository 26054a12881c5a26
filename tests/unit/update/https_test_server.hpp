#pragma once
// An HTTPS server on 127.0.0.1 for the updater's tests: fixed replies per path, counted requests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_tls.hpp"

namespace tesk::app::testing {

struct Reply {
  enum class Mode { Whole, HalfBody, Silent };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Whole;
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const sip::testing::TestCert& cert);
  ~HttpsTestServer();

  std::string base() const;
  void set(const std::string& path, Reply reply);  // paths without a reply get 404
  int hits(const std::string& path) const;
  // Waits (up to 10 s) until the path has been asked for n times.
  bool waitForHits(const std::string& path, int n) const;
  // The last request's headers for the path, names in lower case.
  std::map<std::string, std::string> lastHeaders(const std::string& path) const;

 private:
  void accept();
  boost::asio::ssl::context ctx_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
  std::thread thread_;
};

}  // namespace tesk::app::testing
