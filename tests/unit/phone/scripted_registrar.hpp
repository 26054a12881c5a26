#pragma once
// A registrar on a real UDP socket that answers each REGISTER as the test says, notes when (on the test's
// clock) each request came, and can send requests of its own to the phone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "sip/message.hpp"
#include "sip/parser.hpp"

namespace tesk::phone::testing {

class ScriptedRegistrar {
 public:
  struct Answer {
    Answer(int status = 200, std::string reason = "OK") : status(status), reason(std::move(reason)) {}
    int status = 200;
    std::string reason = "OK";
    bool silent = false;  // no answer at all (a lost REGISTER)
    // A 2xx's Contact carries ";expires=" this, or what the REGISTER asked when unset; none when negative.
    std::optional<int> contactExpires;
    // Further header lines of the answer ("Retry-After: 120").
    std::vector<std::string> headers;
    // A 401's challenge.
    std::string nonce = "abc123";
    bool stale = false;
  };
  using Script = std::function<Answer(const sip::Message& request, int index)>;

  explicit ScriptedRegistrar(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedRegistrar() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string domain() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until n REGISTERs have arrived; false after 10 s.
  bool awaitRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  std::vector<sip::Message> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The clock that stamps each request's arrival.
  void useClock(const Clock* clock) { clock_ = clock; }
  // When each request came, on that clock.
  std::vector<Clock::time_point> times() {
    std::lock_guard lk(mu_);
    return times_;
  }

  // Sends text (a whole request) from the registrar's socket to 127.0.0.1:port.
  void send(const std::string& text, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Waits for a response with this status to a request the registrar sent; false after 10 s.
  bool awaitResponse(int status) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& r : responses_) {
        if (r.status() == status) return true;
      }
      return false;
    });
  }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto msg = sip::parse(std::string_view(buf, static_cast<size_t>(n)));
      if (!msg) continue;
      if (msg->isResponse()) {
        {
          std::lock_guard lk(mu_);
          responses_.push_back(*msg);
        }
        cv_.notify_all();
        continue;
      }
      // A retransmission belongs to a request already seen: as a registrar's server transaction does, it
      // gets the same answer again and is neither counted nor scripted anew.
      auto cseq = msg->cseq();
      const std::string key = msg->branch() + " " + (cseq ? std::to_string(cseq->number) + " " + cseq->method : "");
      if (auto seen = answered_.find(key); seen != answered_.end()) {
        if (const auto& reply = seen->second) {
          sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        continue;
      }
      int index;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(*msg);
        const Clock* clock = clock_;
        times_.push_back(clock ? clock->now() : Clock::time_point{});
        index = static_cast<int>(requests_.size()) - 1;
      }
      cv_.notify_all();
      Answer a = msg->method() == "REGISTER" ? script_(*msg, index) : Answer{200, "OK"};
      if (a.silent) {
        answered_[key] = std::nullopt;
        continue;
      }
      std::string reply = respond(*msg, a);
      answered_[key] = reply;
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  static std::string respond(const sip::Message& req, const Answer& a) {
    sip::Message resp = sip::Message::response(a.status, a.reason);
    for (auto name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
      for (const auto& v : req.headers().values(name)) resp.appendHeader(name, v);
    }
    if (a.status == 401) {
      resp.appendHeader("WWW-Authenticate", "Digest realm=\"test\", nonce=\"" + a.nonce +
                                                "\", algorithm=MD5, qop=\"auth\"" + (a.stale ? ", stale=true" : ""));
    }
    if (a.status == 200) {
      if (auto c = req.header("Contact")) {
        std::string expires = a.contactExpires ? std::to_string(*a.contactExpires)
                                               : std::string(req.header("Expires").value_or("3600"));
        bool withExpires = !a.contactExpires || *a.contactExpires >= 0;
        resp.appendHeader("Contact", std::string(*c) + (withExpires ? ";expires=" + expires : ""));
      }
    }
    for (const auto& line : a.headers) {
      auto colon = line.find(':');
      resp.appendHeader(line.substr(0, colon), line.substr(colon + 2));
    }
    return resp.str();
  }

  Script script_;
  std::atomic<const Clock*> clock_{nullptr};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sip::Message> requests_;
  std::vector<Clock::time_point> times_;
  std::vector<sip::Message> responses_;
  std::map<std::string, std::optional<std::string>> answered_;  // the registrar's thread only
  std::thread thread_;
};

}  // namespace tesk::phone::testing
