#pragma once
// The I/O thread that runs every socket and timer of one user agent, and the hand-over of a result from
// that thread to a caller that blocks on a Context.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk::sip {

namespace asio = boost::asio;

class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return io_; }
  bool onThisThread() const { return std::this_thread::get_id() == id_; }

  template <typename F>
  void post(F&& fn) {
    asio::post(io_, std::forward<F>(fn));
  }

  // Runs fn on the I/O thread (at once when already there) and returns its result.
  template <typename F>
  auto call(F fn) -> decltype(fn());

  // Lets the queued work finish and joins the thread. Must not be called from the I/O thread.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::thread::id id_;
};

// A one-shot result: the first set() wins, wait() blocks until it is set or the context ends.
template <typename T>
class Promise {
 public:
  Promise() : s_(std::make_shared<State>()) {}

  void set(Result<T> r) const {
    // Notified under the lock: the waiter may free the state as soon as it sees the value.
    std::lock_guard lk(s_->mu);
    if (s_->value) return;
    s_->value.emplace(std::move(r));
    s_->cv.notify_all();
  }

  // The context's own error when it ends first.
  Result<T> wait(const Context& ctx) const {
    auto sub = ctx.onDone([s = s_, ctx] {
      std::lock_guard lk(s->mu);
      if (s->value) return;
      s->value.emplace(ctx.err());
      s->cv.notify_all();
    });
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->value.has_value(); });
    return *s_->value;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> value;
  };
  std::shared_ptr<State> s_;
};

// A queue from the I/O thread to one waiting caller.
template <typename T>
class Mailbox {
 public:
  Mailbox() : s_(std::make_shared<State>()) {}

  void push(T item) const {
    std::lock_guard lk(s_->mu);
    s_->items.push_back(std::move(item));
    s_->cv.notify_all();
  }

  // The next item, or the context's error when it ends first.
  Result<T> pop(const Context& ctx) const {
    auto sub = ctx.onDone([s = s_] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->items.empty() || ctx.done(); });
    if (s_->items.empty()) return ctx.err();
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
  };
  std::shared_ptr<State> s_;
};

// Result<void> stand-in for promises that carry only an outcome.
struct Done {};

template <typename F>
auto IoThread::call(F fn) -> decltype(fn()) {
  using T = decltype(fn());
  if (onThisThread()) return fn();
  std::optional<T> out;
  Promise<Done> finished;
  post([&out, &fn, finished] {
    out.emplace(fn());
    finished.set(Done{});
  });
  finished.wait(Context::background());
  return std::move(*out);
}

}  // namespace tesk::sip
